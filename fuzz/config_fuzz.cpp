// config.json as the user may have written it: a refusal is a clean text;
// an accepted file written in the program's own form loads to the same
// settings.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvenal/ground/config.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;
namespace fs = std::filesystem;

namespace {

// A temporary folder of the process's own, removed at exit. Each input runs
// inside it and loads "config.json" by that relative name: the path is in
// every error text, and TMPDIR there would make a run's coverage, and so
// its inputs, depend on the machine.
class Scratch {
 public:
  Scratch() {
    std::string dir = (fs::temp_directory_path() / "corvenal-fuzz-config-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) fuzz::fail("cannot create a temporary folder", dir);
    dir_ = dir;
    inside_ = open_dir(dir_.c_str());
    outside_ = open_dir(".");
  }
  ~Scratch() {
    ::close(inside_);
    ::close(outside_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void enter() const { change_to(inside_); }
  // Back where libFuzzer reads its inputs given by relative paths.
  void leave() const { change_to(outside_); }

 private:
  static int open_dir(const char* path) {
    int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fuzz::fail("cannot open a folder", std::string(path) + ": " + std::strerror(errno));
    return fd;
  }
  void change_to(int fd) const {
    if (::fchdir(fd) != 0) fuzz::fail("cannot change folder", std::strerror(errno));
  }

  fs::path dir_;
  int inside_ = -1;
  int outside_ = -1;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

struct Inside {
  Inside() { scratch().enter(); }
  ~Inside() { scratch().leave(); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
}

}  // namespace

// A crash writes its input relative to the working directory unless told
// where, and an input runs inside the temporary folder: name the folder
// the run started in.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = (*argv)[i];
    if (a.rfind("-artifact_prefix=", 0) == 0 || a.rfind("-exact_artifact_path=", 0) == 0) return 0;
  }
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return 0;
  static std::string flag = "-artifact_prefix=" + (here / "").string();
  static std::vector<char*> args(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argv = args.data();
  ++*argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Inside inside;
  const fs::path file = "config.json";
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
