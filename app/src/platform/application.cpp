#include "platform/application.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>

#include "corvenal/ground/log.hpp"
#include "platform/main_loop.hpp"

namespace corvenal::platform {

Application::Application(const std::string& identifier) {
  app_ = gtk_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // The session manager's end of session quits the loop like the tray's Quit.
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
}

gboolean Application::on_quit_signal(gpointer p) {
  static_cast<Application*>(p)->quit(0);
  return G_SOURCE_CONTINUE;
}

Application::~Application() { g_object_unref(app_); }

Result<bool> Application::register_instance() {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string text = error ? error->message : "the application could not be registered";
    if (error) g_error_free(error);
    return err(text);
  }
  remote_ = g_application_get_is_remote(G_APPLICATION(app_));
  return !remote_;
}

void Application::on_startup(GApplication* app, gpointer p) {
  auto* self = static_cast<Application*>(p);
  // Closing the last window must not end the program: it lives in the tray.
  if (!self->held_) {
    g_application_hold(app);
    self->held_ = true;
    // SIGTERM (and a terminal's SIGINT or SIGHUP) end the loop cleanly, so
    // the way out of main runs.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, self);
  }
}

int Application::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer p) {
  auto* self = static_cast<Application*>(p);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (!self->setup_done_ && !g_application_command_line_get_is_remote(cmdline)) {
    self->setup_done_ = true;
    if (self->ready_) {
      if (auto ok = self->ready_(); !ok) {
        log::get("corvenal")->error("error while running Corvenal: {}", ok.error());
        std::fprintf(stderr, "error while running Corvenal: %s\n", ok.error().c_str());
        self->quit(1);
        return 1;
      }
    }
    return 0;
  }
  if (self->second_) self->second_(std::move(args));
  return 0;
}

int Application::run(int argc, char** argv) {
  // Work handed to the loop by other threads after this returns is dropped.
  int status = run_main_loop([&] { return g_application_run(G_APPLICATION(app_), argc, argv); });
  if (remote_) return status;
  return exit_code_;
}

void Application::quit(int code) {
  exit_code_ = code;
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace corvenal::platform
