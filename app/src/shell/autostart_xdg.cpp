/*
 * Keeps the launch-at-log-on state in one desktop entry, with no copy in memory: each query parses
 * the file again. Enabling and disabling share one writer that regenerates the whole text and
 * differs only in two flags, so keys added by hand are lost on the next switch.
 */
#include "shell/autostart_xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvenal {
namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path entry, std::string program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

fs::path default_autostart_entry() {
  fs::path base;
  // A relative XDG_CONFIG_HOME is ignored, and an unset or empty HOME falls back to the account's
  // home folder in the user database.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    base = fs::path(home ? home : "/") / ".config";
  }
  return base / "autostart" / "corvenal.desktop";
}

std::string autostart_exec(const std::string& program) {
  // Quoting rules of the desktop entry Exec key: inside double quotes '"',
  // '`', '$' and '\' take a backslash; '%' doubles; then the whole value is
  // a string value, whose own escape for '\' is "\\".
  std::string quoted = "\"";
  // The order of the two passes matters: the second must also escape the backslashes added by the
  // first. A program /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b". The flag is appended
  // afterwards, outside the quotes, so it stays a separate argument.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else {
      value += c;
    }
  }
  return value + " --autostart";
}

Result<bool> XdgAutostart::is_enabled() {
  std::ifstream in(entry_);
  if (!in) {
    // A missing entry simply means switched off; other open failures are reported.
    if (errno == ENOENT) return false;
    return err("can't read " + entry_.string() + ": " + std::strerror(errno));
  }
  // An entry with neither flag counts as enabled, but one without an Exec key does not. When a key
  // repeats, its last value wins.
  bool in_entry = false, enabled = true, hidden = false, has_exec = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      // Keys in other groups, such as extra desktop actions, must not affect the result.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // Splitting at the first '=' keeps later ones inside the value.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "X-GNOME-Autostart-enabled") enabled = value != "false";
    if (key == "Hidden") hidden = value == "true";
    if (key == "Exec") has_exec = true;
  }
  return has_exec && enabled && !hidden;
}

Status<> XdgAutostart::write(bool enabled) {
  std::error_code ec;
  // The error is not examined here: if the folder is still absent, opening the temporary file
  // fails and that is returned.
  fs::create_directories(entry_.parent_path(), ec);
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Corvenal\n"
       << "Comment=Drumal at a glance: a tray icon and dashboard over Beszel and Semaphore\n"
       << "Exec=" << autostart_exec(program_) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=" << (enabled ? "true" : "false") << "\n"
       << "Hidden=" << (enabled ? "false" : "true") << "\n";
  // Written beside the entry and renamed over it, so a reader never sees half.
  fs::path tmp = entry_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text.str();
    // Flushing before the test brings out errors of buffered writes, and the enclosing block
    // closes the file before the rename.
    out.flush();
    if (!out) return err("can't write " + tmp.string() + ": " + std::strerror(errno));
  }
  fs::rename(tmp, entry_, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return err("can't write " + entry_.string() + ": " + ec.message());
  }
  return ok_unit();
}

Status<> XdgAutostart::enable() { return write(true); }
Status<> XdgAutostart::disable() { return write(false); }

}  // namespace corvenal
