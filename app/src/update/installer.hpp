// Installs a verified package over the running program's executable and
// starts the new version once this process has gone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/result.hpp"

namespace corvenal {

class Installer {
 public:
  virtual ~Installer() = default;
  // Called only with verified bytes. On success the process normally ends
  // here; a failure comes back as its text.
  virtual Status<> install(std::string_view bytes) = 0;
};

// Writes bytes to a private temporary file beside target, makes it
// executable, flushes it and renames it over target (so target is either the
// old or the new program, never a mix). The folder is flushed as well.
Status<> replace_executable(const std::filesystem::path& target, std::string_view bytes);

// Starts a small detached helper that waits until this process has exited
// and then runs program with args.
Status<> start_after_exit(const std::filesystem::path& program,
                          const std::vector<std::string>& args = {});

// The new program's arguments after an installed update: a log-on start
// ("--autostart", so no window opens) unless the dashboard window was open.
std::vector<std::string> restart_arguments(bool dashboard_open);

// The running program's own executable (/proc/self/exe).
Result<std::filesystem::path> own_executable();

// Ends the process with exit code 0 at once, without the clean-up before
// exit (log records are flushed first).
[[noreturn]] void exit_for_restart();

class ExecutableInstaller final : public Installer {
 public:
  using ExitFn = std::function<void()>;
  // Asked at install time; nothing: no arguments.
  using ArgsFn = std::function<std::vector<std::string>()>;
  explicit ExecutableInstaller(
      std::filesystem::path executable, ExitFn exit_process = [] { exit_for_restart(); },
      ArgsFn restart_args = {})
      : executable_(std::move(executable)),
        exit_(std::move(exit_process)),
        args_(std::move(restart_args)) {}

  // Replace, start the helper, then exit.
  Status<> install(std::string_view bytes) override;

 private:
  std::filesystem::path executable_;
  ExitFn exit_;
  ArgsFn args_;
};

}  // namespace corvenal
