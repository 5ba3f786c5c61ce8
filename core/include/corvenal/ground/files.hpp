// Files of the data folder, written so that neither a write that fails
// part-way nor a link planted in the folder can damage a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "corvenal/ground/result.hpp"

namespace corvenal {

// What to do when an entry already stands at the file's name.
enum class Existing {
  Replace,  // the new file takes its place (a link there is replaced, not followed)
  Keep,     // it stays; the write fails with "File exists"
};

// Writes `bytes` to a new temporary file beside `path`, created without
// following a link, flushes it to disk, then moves it into place. On any
// failure the temporary is removed, `path` is as it was, and the error is
// the system's text ("No space left on device"). With `Replace`, a stale
// temporary of an earlier write (a file or a link) is removed first;
// `mode` is then masked by the umask as for any new file.
Status<> write_file(const std::filesystem::path& path, std::string_view bytes, Existing existing,
                    mode_t mode);

}  // namespace corvenal
