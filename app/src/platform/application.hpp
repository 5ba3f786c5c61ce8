// The GtkApplication: single instance keyed by the application identifier
// (a second launch hands its arguments over and ends with 0), held so that
// closing the last window keeps the program in the tray.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "corvenal/ground/result.hpp"

namespace corvenal::platform {

class Application {
 public:
  explicit Application(const std::string& identifier);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers on the session bus. Ok(true) for the running (first)
  // instance, Ok(false) for a second launch.
  Result<bool> register_instance();

  // ready: the setup step, run once the event loop runs; a failure ends
  // the process. second: the arguments of every later launch.
  void on_ready(std::function<Status<>()> ready) { ready_ = std::move(ready); }
  void on_second_instance(std::function<void(std::vector<std::string>)> second) {
    second_ = std::move(second);
  }

  // Runs the event loop (or, for a second launch, hands the arguments to
  // the running instance) and gives the exit code. Once it returns, work
  // other threads hand to the loop (run_on_main) is dropped.
  int run(int argc, char** argv);
  // Ends the event loop with an exit code (the tray's quit asks for 0).
  void quit(int code);

  GtkApplication* gtk() const { return app_; }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self);
  static void on_startup(GApplication*, gpointer self);
  static gboolean on_quit_signal(gpointer self);

  GtkApplication* app_;
  std::function<Status<>()> ready_;
  std::function<void(std::vector<std::string>)> second_;
  bool setup_done_ = false;
  bool held_ = false;
  bool remote_ = false;
  int exit_code_ = 0;
};

}  // namespace corvenal::platform
