#include "corvenal/ground/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvenal {
namespace {

Err<std::string> system_error(int code) { return err(std::string(std::strerror(code))); }

Status<> write_and_flush(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return system_error(errno);
  return ok_unit();
}

// Puts `tmp` at `path` only where no entry of that name stands, a link
// included: nothing that appeared meanwhile is replaced.
int move_without_replacing(const char* tmp, const char* path) {
  if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
  // Some file systems do not take the flag: a hard link does the same.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(tmp, path) != 0) return errno;
  ::unlink(tmp);
  return 0;
}

}  // namespace

Status<> write_file(const std::filesystem::path& path, std::string_view bytes, Existing existing,
                    mode_t mode) {
  std::string tmp = path.string();
  int fd = -1;
  if (existing == Existing::Replace) {
    // One name, so a write cut short leaves at most one stale temporary,
    // which the next write takes away without following it.
    tmp += ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return system_error(errno);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } else {
    // A name of its own: two programs starting at once never share it.
    tmp += ".tmp-XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd >= 0 && ::fchmod(fd, mode) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return system_error(e);
    }
  }
  if (fd < 0) return system_error(errno);

  auto written = write_and_flush(fd, bytes);
  if (::close(fd) != 0 && written) written = system_error(errno);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  const int moved = existing == Existing::Replace
                        ? (::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno)
                        : move_without_replacing(tmp.c_str(), path.c_str());
  if (moved != 0) {
    ::unlink(tmp.c_str());
    return system_error(moved);
  }
  return ok_unit();
}

}  // namespace corvenal
