// Page figures in the program's own engine: the embedded page in a web view
// (our asset scheme and page bridge), fed ten different snapshots as
// `snapshot` events for a small and a large lab. For each delivery: the time
// from delivery to the page's render and layout, plus the card charts drawn
// in the next frame and their layout. The yardstick, measured in the same
// run: 10,000 plain divs built and laid out in a blank page of a second
// window, once before every delivery.
// Needs a display; run under Xvfb (see README).
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/ground/log.hpp"
#include "figures.hpp"
#include "lab.hpp"
#include "page/assets.hpp"
#include "page/commands.hpp"
#include "page_scripts.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/dashboard_window.hpp"
#include "platform/page_bridge.hpp"
#include "shell/app_context.hpp"
#include "webview_driver.hpp"

using namespace corvenal;

namespace {

constexpr int kRuns = 10;
constexpr double kLimit = 60;  // seconds for any one step

// The two labs; each delivery gets its own variant, from `first` on (the
// first one warms up). The page's start-up answer is variant 0 of the small lab.
// The last round delivers one and the same large snapshot again and again: a
// poll in which nothing changed (no goal; it shows what a render costs then).
struct Round {
  const char* name;
  const char* title;
  bench::LabSize size;
  int first;
  double goal;
  bool same = false;
};
constexpr Round kRounds[] = {
    {"small", "5 nodes / 20 threads / 60 runs", {5, 20, 60}, 1, 0.2},
    {"large", "40 nodes / 400 threads / 500 runs", {40, 400, 500}, 100, 1.0},
    {"unchanged", "40 nodes / 400 threads / 500 runs, unchanged", {40, 400, 500}, 200, 0, true},
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page_bench: %s\n", what.c_str());
  std::exit(1);
}

// WebKit now and then answers a fresh call with "Unsupported result type";
// the same call again is fine.
std::optional<std::string> call_again(WebKitWebView* view, const char* script, std::string* why) {
  std::optional<std::string> text;
  for (int attempt = 0; attempt < 3 && !text; ++attempt)
    text = bench::call_page(view, script, kLimit, why);
  return text;
}

// The yardstick runs in a second window, one build before every delivery,
// so that both see the same load of the machine; the dashboard's endless
// animations are paused meanwhile (they slow down everything beside them).
struct Yardstick {
  WebKitWebView* view;
  std::vector<double> times;

  double once(WebKitWebView* dashboard) {
    std::string why;
    if (dashboard && !call_again(dashboard, bench::kPauseAnimations, &why)) fail("pause: " + why);
    auto text = call_again(view, bench::kYardstick, &why);
    if (!text) fail("yardstick: " + why);
    if (dashboard && !call_again(dashboard, bench::kResumeAnimations, &why)) fail("resume: " + why);
    return std::stod(*text);
  }
};

struct Figures {
  double render = 0, fn = 0, layout = 0, frame = 0, total = 0, bytes = 0;
};

// The lab variant of a round's delivery i (0 warms up).
int variant(const Round& round, int i) { return round.same ? round.first : round.first + i; }

std::vector<std::string> round_snapshots(const Round& round) {
  std::vector<std::string> snapshots;
  for (int i = 0; i <= kRuns; ++i)
    snapshots.push_back(bench::lab_snapshot_json(round.size, variant(round, i)));
  return snapshots;
}

// Writes every snapshot of the rounds as NAME-INDEX.json (index 0 warms up)
// and start.json, for the Chromium benchmark.
int write_snapshots(const std::string& folder) {
  auto write = [&](const std::string& file, const std::string& text) {
    std::ofstream out(folder + "/" + file, std::ios::binary);
    out << text;
    if (!out) fail("couldn't write " + folder + "/" + file);
  };
  write("start.json", bench::lab_snapshot_json(kRounds[0].size, 0));
  for (const Round& round : kRounds) {
    if (round.same) continue;
    auto snapshots = round_snapshots(round);
    for (size_t i = 0; i < snapshots.size(); ++i)
      write(fmt::format("{}-{}.json", round.name, i), snapshots[i]);
  }
  return 0;
}

Figures measure(WebKitWebView* view, platform::PageBridge& bridge, const Round& round,
                Yardstick& yardstick, bool sections) {
  const std::vector<std::string> snapshots = round_snapshots(round);
  std::vector<double> render, fn, layout, frame, total;
  for (int i = 0; i <= kRuns; ++i) {
    const double y = yardstick.once(view);
    if (i > 0) yardstick.times.push_back(y);
    bench::post_script(view, bench::kStart);
    if (!bridge.emit("snapshot", snapshots[size_t(i)])) fail("the bridge refused the event");
    std::string why;
    auto text = bench::call_page(view, bench::probe(fmt::format("Poll {}:", variant(round, i))),
                                 kLimit, &why);
    if (!text) fail("delivery " + std::to_string(i) + ": " + why);
    auto r = nlohmann::json::parse(*text);
    if (!r.at("shown").get<bool>()) fail("the page did not show snapshot " + std::to_string(i));
    if (i == 0) {  // warm-up
      if (sections) bench::call_page(view, bench::kSectionRead, kLimit, &why);
      continue;
    }
    render.push_back(r.at("render").get<double>());
    fn.push_back(r.at("fn").get<double>());
    layout.push_back(r.at("layout").get<double>());
    frame.push_back(r.at("frame").get<double>());
    total.push_back(render.back() + frame.back());
  }
  if (sections) {
    std::string why;
    auto text = bench::call_page(view, bench::kSectionRead, kLimit, &why);
    if (!text) fail("sections: " + why);
    std::printf("%s, mean ms per delivery:", round.name);
    const auto times = nlohmann::json::parse(*text);
    for (auto& [name, ms] : times.items())
      std::printf(" %s %.1f", name.c_str(), ms.get<double>() / kRuns);
    std::printf("\n");
  }
  return {bench::median(render), bench::median(fn),    bench::median(layout),
          bench::median(frame),  bench::median(total), double(snapshots.back().size())};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-snapshots") return write_snapshots(argv[2]);
  if (argc != 1) fail("usage: page_bench [--write-snapshots FOLDER]");
  if (!gtk_init_check(&argc, &argv)) fail("no display (run it under xvfb-run)");
  log::configure({}, spdlog::level::warn);
  auto context = std::make_shared<const AppContext>(build_app_context_on_thread(embedded_assets()));
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  platform::register_asset_scheme(web_context,
                                  std::shared_ptr<const WebAssets>(context, &context->assets));

  // The page asks for the snapshot at start; it gets the first small one.
  const std::string start = bench::lab_snapshot_json(kRounds[0].size, 0);
  platform::PageBridge bridge(
      "dashboard", context->permissions, context->injected_scripts.front(),
      [&](const std::string& name, const json::Value&, ReplyFn reply) {
        reply(name == "snapshot" ? reply_value(start) : reply_error("not in this benchmark"));
        return true;
      });
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", bridge.manager(), nullptr));
  bridge.attach(view);
  // Drawn as the program's window draws on this machine.
  platform::set_drawing_mode(view, bridge.manager(), context->gpu_drawing);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  // The yardstick's blank page, in a window of the same size.
  auto* blank =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
  platform::set_drawing_mode(blank, nullptr, context->gpu_drawing);
  GtkWidget* blank_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(blank_window), 1400, 900);
  gtk_container_add(GTK_CONTAINER(blank_window), GTK_WIDGET(blank));
  gtk_widget_show_all(blank_window);
  if (!bench::load_and_wait(blank, "<!doctype html><html><body></body></html>", true, kLimit))
    fail("the blank page did not load");
  Yardstick yardstick{blank, {}};
  for (int i = 0; i < 3; ++i) yardstick.once(nullptr);  // warm-up

  if (!bench::load_and_wait(view, platform::asset_uri("index.html"), false, kLimit))
    fail("the page did not load");
  std::string why;
  auto ready = bench::call_page(view, bench::kFirstDrawn, kLimit, &why);
  if (!ready || *ready != "ready") fail(ready ? *ready : why);
  bench::post_script(view, bench::kFrameHook);
  const char* env = std::getenv("CORVENAL_PAGE_SECTIONS");
  const bool sections = env && std::string(env) == "1";
  if (sections) bench::post_script(view, bench::kSectionHook);

  std::vector<Figures> figures;
  for (const Round& round : kRounds)
    figures.push_back(measure(view, bridge, round, yardstick, sections));
  const double y = bench::median(yardstick.times);

  std::printf("WebKitGTK %u.%u.%u (%s), load average: %s\n", webkit_get_major_version(),
              webkit_get_minor_version(), webkit_get_micro_version(),
              context->gpu_drawing ? "a GPU render node: WebKit composites"
                                   : "no GPU render node: no compositing",
              bench::load_average().c_str());
  std::printf(
      "yardstick: 10,000 plain divs built and laid out in a blank page: %.1f ms "
      "(median of %zu)\n",
      y, yardstick.times.size());
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figures& f = figures[i];
    std::printf("%s (%.0f KB), median of %d %s:\n", kRounds[i].title, f.bytes / 1024, kRuns,
                kRounds[i].same ? "deliveries of one snapshot" : "different snapshots");
    std::printf(
        "  delivery to render + layout %.1f ms (render() %.1f, then layout %.1f), "
        "next-frame charts + layout %.1f ms\n",
        f.render, f.fn, f.layout, f.frame);
    if (kRounds[i].same)
      std::printf("  total %.1f ms = %.2fx yardstick\n", f.total, f.total / y);
    else
      std::printf("  total %.1f ms = %.2fx yardstick (goal <= %.1fx)\n", f.total, f.total / y,
                  kRounds[i].goal);
  }

  gtk_widget_destroy(window);
  gtk_widget_destroy(blank_window);
  g_object_unref(web_context);
  return 0;
}
