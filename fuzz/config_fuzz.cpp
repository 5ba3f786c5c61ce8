// config.json as the user may have written it: a refusal is a clean text;
// an accepted file written in the program's own form loads to the same
// settings.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "corvenal/ground/config.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;
namespace fs = std::filesystem;

namespace {

fs::path scratch_file() {
  // The path is in every error text: one length whatever the process id,
  // so that a run's inputs do not depend on it.
  static const fs::path dir = [] {
    std::string pid = std::to_string(::getpid());
    pid.insert(0, 10 - std::min<size_t>(pid.size(), 10), '0');
    auto d = fs::temp_directory_path() / ("corvenal-fuzz-config-" + pid);
    fs::create_directories(d);
    return d;
  }();
  return dir / "config.json";
}

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = scratch_file();
  put(file, fuzz::text(data, size));
  auto loaded = Config::load(file);
  if (!loaded) {
    const std::string& e = loaded.error();
    fuzz::check_utf8(e, "a config error is UTF-8");
    // "{path}: {description}": the description may quote the file's own
    // text, but never starts with the library's prefix.
    const std::string head = file.string() + ": ";
    fuzz::check(e.rfind(head + "[json.exception", 0) != 0 && e.rfind(head + "parse error", 0) != 0,
                "a config error shows no library prefix", e);
    return 0;
  }
  std::string written = loaded->to_pretty_json();
  put(file, written);
  auto again = Config::load(file);
  fuzz::check(again.ok(), "a written config loads", written);
  fuzz::check(*again == *loaded, "a written config keeps its settings", written);
  fuzz::check_utf8(runners_page_url(*loaded), "the runners page address is text");
  return 0;
}
