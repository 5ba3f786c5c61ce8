/*
 * Separates deciding what a launch shows from doing it: the arguments are reduced to a
 * LaunchAction, which perform then maps to a callback. First-time setup runs before the tray, the
 * poller and the update schedule, and the chosen page comes last. Callbacks left empty are
 * skipped, but a tray that fails to install stops the sequence and its error is returned.
 */
#include "shell/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvenal/ground/log.hpp"

namespace corvenal {

bool has_autostart_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--autostart") return true;
  return false;
}

// The first "--pair" decides, even when nothing follows it. The next word is returned as it
// stands, including one that begins with a dash.
std::optional<std::string> pair_argument(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--pair") continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::string pair_page(const std::string& node) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "index.html?pair=";
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text. "a b"
  // becomes "a%20b", and a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : node) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

LaunchAction setup_action(const std::vector<std::string>& args, bool first_run, bool autostart) {
  // A pairing request wins over both flags. Without one, only an autostart that is not the first
  // run stays quiet.
  if (auto node = pair_argument(args)) return {LaunchAction::OpenPair, *node};
  if (first_run || !autostart) return {LaunchAction::ShowDashboard, {}};
  return {};
}

LaunchAction second_launch_action(const std::vector<std::string>& args) {
  if (auto node = pair_argument(args)) return {LaunchAction::OpenPair, *node};
  return {LaunchAction::ShowDashboard, {}};
}

bool is_first_run(const std::filesystem::path& data_dir) {
  // Any entry at the name counts, a link too: its target is never looked at.
  struct stat st {};
  // Any lstat failure counts as a first run, not only a missing marker.
  return ::lstat((data_dir / kFirstRunMarker).c_str(), &st) != 0;
}

void perform(const LaunchAction& action, const SetupSteps& steps) {
  switch (action.kind) {
    case LaunchAction::OpenPair:
      if (steps.open_pair) steps.open_pair(action.node);
      break;
    case LaunchAction::ShowDashboard:
      if (steps.show_dashboard) steps.show_dashboard(kDashboardPage);
      break;
    case LaunchAction::Nothing:
      break;
  }
}

Status<> run_setup(const SetupEnv& env, const SetupSteps& steps) {
  // Read before the marker is created and kept, because the launch action at the end still needs
  // the answer.
  const bool first_run = is_first_run(env.data_dir);
  if (first_run) {
    if (steps.autostart) {
      // A failure here is only logged, and the marker is still attempted; once it exists, later
      // starts do not try to enable autostart again.
      if (auto on = steps.autostart->enable(); !on)
        log::get("corvenal")->warn("couldn't enable launch at startup: {}", on.error());
    }
    // A marker that cannot be written makes the next start a first run
    // again. Made only where nothing stands, never through a link.
    const int fd = ::open((env.data_dir / kFirstRunMarker).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only the marker's existence matters, so it stays empty.
    if (fd >= 0) ::close(fd);
  }
  if (steps.install_tray) {
    if (auto tray = steps.install_tray(); !tray) return tray;
  }
  if (steps.start_poller) steps.start_poller();
  if (steps.start_update_schedule) steps.start_update_schedule();
  perform(setup_action(env.args, first_run, env.autostart), steps);
  return ok_unit();
}

}  // namespace corvenal
