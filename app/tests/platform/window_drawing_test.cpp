// How the dashboard's view draws: without a GPU render node it draws
// without compositing and its page moves the endless animations in steps.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include "page/commands.hpp"
#include "page/render_mode.hpp"
#include "platform/dashboard_window.hpp"
#include "platform/main_loop_wait.hpp"
#include "shell/app_context.hpp"
#include "support/brotli_compress.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;
using namespace corvenal::platform;
using namespace std::chrono_literals;

namespace {

// Checks how the lack of a GPU render node changes drawing, in two steps. First has_render_node is
// asked about real temporary folders holding different entry names. Then a real DashboardWindow is
// opened once per mode, with a tiny page whose script sends its root's class through the bridge.
// The command handler stores that class, and the test spins the main loop until it has arrived
// before it compares class, WebKit policy and log.
TEST(WindowDrawing, ARenderNodeMeansAGpu) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;  // files made in the folder; none: no folder
    bool gpu;
  };
  const std::vector<Case> cases = {
      {"no folder", {}, false},
      {"empty folder", {""}, false},
      {"a display card only", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a second render node", {"renderD129"}, true},
      {"a name that only starts alike", {"render"}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto dri = dir.path() / "dri";
    // An entry of "" makes the list non-empty, so the folder is created, while the *e test below
    // makes no file for it. That is what separates "empty folder" from "no folder".
    if (!c.entries.empty()) std::filesystem::create_directory(dri);
    for (const char* e : c.entries)
      if (*e) std::ofstream(dri / e) << "";
    EXPECT_EQ(has_render_node(dri), c.gpu) << c.name;
  }
}

using test::spin_until;

TEST(WindowDrawing, WithoutAGpuTheViewDoesNotCompositeAndThePageSteps) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The page reports its root's classes as its scripts first see them.
  const std::string probe =
      "window.__CORVENAL__.core.invoke('pair', { node: document.documentElement.className || '-' "
      "});";
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "with a GPU" : "without a GPU");
    // A new capture for each mode: the notice logged in the first round must not count in the GPU
    // round, which expects none.
    test::LogCapture log;
    auto ctx = std::make_shared<AppContext>(build_app_context(WebAssets{}));
    // Set before the window is built from this context, so the window has the mode from its start.
    ctx->gpu_drawing = gpu;
    ctx->assets.files["/index.html"] =
        test::brotli_compress("<!doctype html><title>probe</title><script src=probe.js></script>");
    ctx->assets.files["/probe.js"] = test::brotli_compress(probe);
    // The hashes are taken from the plain script text, not from the compressed bytes stored above.
    ctx->assets.script_hashes = {script_hash(probe), script_hash("")};
    std::string root;
    bool heard = false;
    DashboardWindow dashboard(nullptr, ctx,
                              [&](const std::string& name, const json::Value& args, ReplyFn reply) {
                                if (name != "pair") return false;
                                // The page sends "-" for a root without a class, so "?" can only
                                // mean that the node argument was absent.
                                root = args.value("node", std::string("?"));
                                heard = true;
                                reply(reply_value("null"));
                                return true;
                              });
    ASSERT_TRUE(dashboard.open_dashboard("index.html"));
    ASSERT_TRUE(spin_until([&] { return heard; }));
    auto policy = webkit_settings_get_hardware_acceleration_policy(
        webkit_web_view_get_settings(dashboard.view()));
    if (gpu) {
      EXPECT_EQ(root, "-");
      EXPECT_NE(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      EXPECT_EQ(log.count("no GPU render node"), 0u);
    } else {
      EXPECT_EQ(root, kSteppedMotionClass);
      EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      EXPECT_EQ(log.count("no GPU render node: the dashboard draws without compositing"), 1u)
          << log.text();
    }
  }
}

}  // namespace
