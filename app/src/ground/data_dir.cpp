/*
 * Works out the per-user data folder from the environment and, as a separate step, creates it.
 */
#include "ground/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvenal {

std::filesystem::path data_dir() {
  namespace fs = std::filesystem;
  // An empty APPDATA counts as set: the folder is then the relative "corvenal".
  if (const char* app = std::getenv("APPDATA")) return fs::path(app) / "corvenal";
  // A relative value is ignored, so "conf" falls through to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/')
    return fs::path(xdg) / "corvenal";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  return fs::path(home ? home : "/") / ".config" / "corvenal";
}

Status<> ensure_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error code is not looked at: if a parent is still missing, mkdir fails and its text is
  // returned.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(std::string(std::strerror(errno)));
  struct stat st {};
  // EEXIST only says the name is taken. lstat does not follow links, so a symbolic link to a
  // folder is refused, as a plain file is.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(std::string("the data folder is not a folder"));
  return ok_unit();
}

}  // namespace corvenal
