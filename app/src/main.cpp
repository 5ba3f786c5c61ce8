// Corvenal: start-up in order, then the GTK event loop on the main thread.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agentlink/wendralink.hpp"
#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/config.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/log.hpp"
#include "corvenal/health/snapshot.hpp"
#include "ground/data_dir.hpp"
#include "ground/state.hpp"
#include "page/assets.hpp"
#include "page/commands.hpp"
#include "platform/application.hpp"
#include "platform/dashboard_window.hpp"
#include "platform/desktop_services.hpp"
#include "platform/secret_store.hpp"
#include "platform/tray_host.hpp"
#include "poller/poller.hpp"
#include "secrets/secrets.hpp"
#include "shell/app_context.hpp"
#include "shell/autostart_xdg.hpp"
#include "shell/cli.hpp"
#include "shell/logging.hpp"
#include "shell/shell_services.hpp"
#include "shell/shell_tray.hpp"
#include "shell/startup.hpp"
#include "update/installer.hpp"
#include "update/test_hooks.hpp"
#include "update/updates.hpp"

using namespace corvenal;

namespace {

std::string snapshot_json(const State& state) { return to_json(state.last_snapshot()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Answered before anything starts or reaches a running instance.
  std::string unknown;
  if (CliRequest asked = cli_request(args, &unknown);
      asked == CliRequest::Unknown || asked == CliRequest::PairWithoutNode) {
    const std::string text = usage_error_text(asked, unknown);
    std::fputs(text.c_str(), stderr);
    return 2;
  } else if (asked != CliRequest::Run) {
    const std::string text = asked == CliRequest::Help ? usage_text() : version_text();
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::perror("corvenal: couldn't write to standard output");
      return 1;
    }
    return 0;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "error while building Corvenal: libsodium could not start\n");
    return 1;
  }

  // A second launch only hands its arguments to the running instance: it
  // must not empty the running instance's log, so this comes first.
  platform::Application application(CORVENAL_IDENTIFIER);
  auto primary = application.register_instance();
  if (!primary) {
    std::fprintf(stderr, "error while building Corvenal: %s\n", primary.error().c_str());
    return 1;
  }
  if (!primary.value()) return application.run(argc, argv);

  // An extra trust anchor for the service connections: the demo and the
  // end-to-end test serve HTTPS with their own certificate.
  if (const char* ca = std::getenv("CORVENAL_TEST_CA_FILE"); ca && *ca) {
    HttpOptions defaults = http_defaults();
    defaults.ca_file = ca;
    set_http_defaults(defaults);
  }

  // 1-2. Data folder and logging.
  const auto dir = data_dir();
  setup_logging(dir, log_filter_from_env());
  auto logger = log::get("corvenal");

  // 3. Configuration.
  Config config = Config::defaults();
  if (auto loaded = Config::load(dir / "config.json")) {
    config = std::move(loaded).value();
  } else {
    logger->error("bad config, using defaults: {}", loaded.error());
  }

  // 4. Started at log-on?
  const bool autostart = has_autostart_flag(args);

  // 5. Plug-ins: single instance (above), launch at log-on, notifications,
  // opener; the updater comes with its managed state.
  auto exe = own_executable();
  auto launch_at_logon = std::make_shared<XdgAutostart>(
      default_autostart_entry(), exe ? exe.value().string() : std::string("corvenal"));
  auto notifier = std::make_shared<platform::LibnotifyNotifier>();
  auto opener = std::make_shared<platform::GioOpener>();

  // 6. Managed states. The demo and the end-to-end tests may point the
  // updater at their own feed on this machine.
  UpdaterSettings update_settings = built_in_updater_settings();
  UpdaterOptions update_options;
  if (auto hook =
          apply_test_update_feed(std::getenv(kTestUpdateFeedVar), update_settings, update_options);
      !hook)
    logger->warn("{}", hook.error());
  AppHandle app;
  Poller* poller = nullptr;  // lives for the process; its history is written on the way out
  auto flush_history = [&poller] {
    if (poller) poller->flush_history();
  };
  app.updates = make_updates(
      std::move(update_settings), std::move(update_options),
      [&app] { return app.desktop && app.desktop->dashboard_open(); }, flush_history);
  app.enrollment = std::make_shared<Enrollment>();
  app.state = std::make_shared<State>(config);
  app.clock = system_clock();
  SecretStoreOptions store_options;
  // Lookups start only once the desktop is up (poller, pairings), and the
  // process never unwinds `app`.
  store_options.on_wait = [&app](bool waiting) {
    app.state->set_keyring_waiting(waiting);
    if (!app.desktop) return;
    app.desktop->refresh_tray();
    app.desktop->emit("keyring", keyring_json(waiting));
  };
  app.store = std::make_shared<SecretServiceStore>(std::move(store_options));
  app.secrets = std::make_shared<SecretLookup>(app.store, app.clock);

  // 7. Command handler and setup step.
  CommandEnv env;
  std::shared_ptr<ShellServices> services;  // made once the window host exists
  env.update_status_json = [&app] { return to_json(update_status(app)); };
  env.check_for_updates = [&app] { check_for_updates(app); };
  env.snapshot_json = snapshot_json;
  env.clear_secret_failure = [secrets = app.secrets] { secrets->clear_secret_failure(); };
  env.semaphore_token = [secrets = app.secrets](const Config& c) {
    return lookup_secret_async(*secrets, c, SecretKind::SemaphoreToken);
  };
  env.pair_flow = semaphore_pair_flow(app.clock, app.state);
  env.open_service = [&services](const std::string& name) -> Status<> {
    if (!services) return err(std::string("the desktop is not ready"));
    return services->open_service(name);
  };

  // 8. Application context, built on a thread with an 8 MiB stack.
  auto context = std::make_shared<const AppContext>(build_app_context_on_thread(embedded_assets()));

  // 9. The window host and the desktop services over the application.
  CommandHandlerFn handler = [&env](const std::string& name, const json::Value& a, ReplyFn reply) {
    return command_handler(env, name, a, std::move(reply));
  };
  auto dashboard = std::make_shared<platform::DashboardWindow>(application.gtk(), context, handler);
  services = std::make_shared<ShellServices>(app, dashboard, opener, notifier);
  auto desktop = std::make_shared<platform::MainLoopDesktop>(services, dashboard);
  app.desktop = desktop;
  env.app = app;

  ShellTrayActions tray_actions(
      services, [&app] { check_for_updates(app); },
      [&application](int code) { application.quit(code); });
  std::unique_ptr<TrayHost> tray;

  SetupSteps steps;
  steps.autostart = launch_at_logon.get();
  steps.install_tray = [&]() -> Status<> {
    tray = std::make_unique<TrayHost>(tray_actions, *launch_at_logon, app.state, app.clock);
    if (auto installed = tray->install(); !installed) return installed;
    desktop->set_tray_refresher([t = tray.get()] { t->refresh(); });
    return ok_unit();
  };
  steps.start_poller = [&app, &poller] { poller = start_poller(app); };
  steps.start_update_schedule = [&app] { start_update_schedule(app); };
  steps.show_dashboard = [&services](const std::string& page) { services->show_dashboard(page); };
  steps.open_pair = [&services](const std::string& node) { services->open_pair(node); };
  application.on_ready([&] { return run_setup({dir, autostart, args}, steps); });
  application.on_second_instance([&steps, logger](std::vector<std::string> second) {
    const LaunchAction action = second_launch_action(second);
    logger->info("second launch: {}", action.kind == LaunchAction::OpenPair
                                          ? "opening the pairing page"
                                          : "showing the dashboard");
    perform(action, steps);
  });

  // 10. The event loop. Background threads (poller, pairings, enrolments,
  // updates) may still run when it ends, so the process ends without
  // unwinding them; what they hand to the loop from then on is dropped.
  // Tray Quit, SIGTERM and the session's end all leave the loop here.
  int code = application.run(argc, argv);
  flush_history();
  logger->flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
