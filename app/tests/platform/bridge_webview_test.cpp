// The page bridge in a real web view under the test display: our page
// calls commands and hears events; a foreign page cannot use the bridge,
// and the dashboard refuses to navigate away from our scheme.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <regex>

#include "page/assets.hpp"
#include "platform/asset_scheme.hpp"
#include "platform/dashboard_window.hpp"
#include "platform/page_bridge.hpp"
#include "platform/page_eval.hpp"
#include "shell/app_context.hpp"
#include "support/brotli_compress.hpp"
#include "support/fake_service.hpp"

using namespace corvenal;
using namespace corvenal::platform;

namespace {

// Every outcome becomes one string in window.results, whose prefix names the call it came from;
// the tests look entries up by that prefix. Rejections are caught and recorded too, so a refused
// call can be told from one that never answered.
const char* kProbeScript = R"JS(
window.results = [];
const bridge = window.__CORVENAL__;
bridge.event.listen('snapshot', (e) => results.push('event:' + JSON.stringify(e.payload)))
  .then((unlisten) => results.push('listening:' + typeof unlisten));
bridge.core.invoke('snapshot').then((v) => results.push('snapshot:' + JSON.stringify(v)));
bridge.core.invoke('pair', { node: 'a_b' }).catch((e) => results.push('pair:' + typeof e + ':' + e));
bridge.core.invoke('plugin:opener|open_url', { url: 'https://x' }).catch((e) => results.push('opener:' + e));
bridge.event.listen('window-close', () => {}).catch((e) => results.push('listen:' + e));
results.push('query:' + new URLSearchParams(location.search).get('pair'));
)JS";

std::shared_ptr<AppContext> probe_context() {
  auto ctx = std::make_shared<AppContext>(build_app_context(WebAssets{}));
  ctx->assets.files["/index.html"] = test::brotli_compress(
      "<!doctype html><meta charset=utf-8><title>probe</title><script src=probe.js></script>");
  ctx->assets.files["/probe.js"] = test::brotli_compress(kProbeScript);
  // Hashes are taken over the plain script text, while the files above hold its brotli form. The
  // probe's text must be the same in both places.
  ctx->assets.script_hashes = {script_hash(kProbeScript), script_hash("")};
  return ctx;
}

// Runs the default main context until done() holds, and returns false once the limit has passed.
// The condition is tested first, so one that already holds returns without dispatching anything.
bool spin_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE keeps the iteration from blocking, so the deadline is still checked when no event
    // arrives.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

using test::eval;

// Waits until the page's results hold an entry beginning with prefix.
std::string wait_result(WebKitWebView* view, const std::string& prefix) {
  // Stays empty when the limit passes, so a caller's comparison fails against an empty string
  // rather than hanging.
  std::string found;
  spin_until([&] {
    // The prefix lands inside a single-quoted JavaScript string, so it must hold no single quote
    // or backslash. find gives the first match, so a later entry of the same kind needs a longer
    // prefix. Before the page has set results, the fallback array yields '' and polling goes on.
    found = eval(view, "(window.results||[]).find(r => r.startsWith('" + prefix + "')) || ''");
    return !found.empty();
  });
  return found;
}

// Each test gets a fresh fixture, so calls starts empty and lists what reached the handler in that
// test alone.
class BridgeWebView : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  std::vector<std::string> calls;
  CommandHandlerFn handler = [this](const std::string& name, const json::Value& args,
                                    ReplyFn reply) {
    // Recorded before the name is looked at, so a command the handler does not know would still
    // show up in calls.
    calls.push_back(name);
    if (name == "snapshot") {
      reply(reply_value(R"({"headline":"All quiet"})"));
    } else if (name == "pair") {
      reply(reply_error("Not a node name: " + args.value("node", std::string())));
    } else {
      return false;
    }
    return true;
  };
};

}  // namespace

TEST_F(BridgeWebView, OwnPageInvokesListensAndHearsEvents) {
  DashboardWindow dashboard(nullptr, probe_context(), handler);
  ASSERT_TRUE(dashboard.open_dashboard("index.html?pair=Node-01"));
  WebKitWebView* view = dashboard.view();
  EXPECT_EQ(wait_result(view, "snapshot:"), R"(snapshot:{"headline":"All quiet"})");
  // The "string" part shows that the promise rejects with the bare error text, not with an Error
  // object.
  EXPECT_EQ(wait_result(view, "pair:"), "pair:string:Not a node name: a_b");
  EXPECT_EQ(wait_result(view, "opener:"), "opener:command plugin:opener|open_url not found");
  EXPECT_EQ(wait_result(view, "listen:"), "listen:event window-close is not allowed");
  EXPECT_EQ(wait_result(view, "query:"), "query:Node-01");
  // Also the point after which it is right to emit: the page has its listener by then, so the
  // event below is not missed.
  EXPECT_EQ(wait_result(view, "listening:"), "listening:function");
  // Only the known commands reached the handler.
  EXPECT_EQ(calls, (std::vector<std::string>{"snapshot", "pair"}));

  // Quotes, backslashes, a line separator and markup arrive as the same text.
  ASSERT_TRUE(dashboard.emit_to_dashboard(
      "snapshot", R"({"headline":"Disk \u2014 full","n":[1,2],"q":"a\"b\\c\u2028</script>"})"));
  EXPECT_FALSE(dashboard.emit_to_dashboard("other-event", "1"));
  EXPECT_EQ(
      wait_result(view, "event:"),
      "event:{\"headline\":\"Disk — full\",\"n\":[1,2],\"q\":\"a\\\"b\\\\c\u2028</script>\"}");
  // A byte that is not UTF-8 cannot go as a string argument: the event still
  // arrives, the byte replaced.
  ASSERT_TRUE(dashboard.emit_to_dashboard("snapshot", "{\"headline\":\"bad \xFF byte\"}"));
  // The plain "event:" prefix would find the first event again. The three bytes expected are
  // U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(wait_result(view, "event:{\"headline\":\"bad"),
            "event:{\"headline\":\"bad \xEF\xBF\xBD byte\"}");
  EXPECT_EQ(eval(view, "document.title"), "probe");
}

TEST_F(BridgeWebView, RealPageLoadsUnderItsPolicyAndCallsTheCommands) {
  auto ctx = std::make_shared<AppContext>(build_app_context(embedded_assets()));
  // The fixture's handler does not know update_status, so this test brings its own, recording into
  // the same calls.
  DashboardWindow dashboard(
      nullptr, ctx, [this](const std::string& name, const json::Value&, ReplyFn reply) {
        calls.push_back(name);
        if (name == "snapshot")
          reply(reply_value("null"));
        else if (name == "update_status")
          reply(reply_value(
              R"({"currentVersion":"0.4.4","phase":"idle","version":null,"message":"m","checkedAt":null})"));
        else
          return false;
        return true;
      });
  ASSERT_TRUE(dashboard.open_dashboard("index.html"));
  ASSERT_TRUE(spin_until([&] {
    return std::find(calls.begin(), calls.end(), "update_status") != calls.end();
  })) << "the page's scripts did not run";
  // Checked without a further wait: the page must have asked for snapshot by the time
  // update_status is seen.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "snapshot"), calls.end());
  EXPECT_EQ(eval(dashboard.view(), "typeof window.__CORVENAL__.core.invoke"), "function");
  // Styles from our own origin apply.
  EXPECT_EQ(eval(dashboard.view(), "document.styleSheets.length > 0 ? 'styled' : 'bare'"),
            "styled");
}

TEST_F(BridgeWebView, DashboardRefusesForeignNavigationAndNewWindows) {
  test::FakeService foreign;
  foreign.on("GET", "/x.html", test::Reply{200, "<title>foreign</title>", "text/html"});
  DashboardWindow dashboard(nullptr, probe_context(), handler);
  ASSERT_TRUE(dashboard.open_dashboard("index.html"));
  WebKitWebView* view = dashboard.view();
  // Lets the probe page finish its first call before the navigation attempts, so they start from a
  // loaded page.
  wait_result(view, "snapshot:");
  webkit_web_view_load_uri(view, (foreign.base() + "/x.html").c_str());
  // The load above comes from the program; these two come from the page itself, as a new window
  // and as a change of location.
  eval(view, "window.open('" + foreign.base() + "/x.html'); location.href = '" + foreign.base() +
                 "/x.html'; 1");
  // The condition never holds, so this simply runs the loop for a second, giving a wrongly allowed
  // navigation time to happen.
  spin_until([] { return false; }, std::chrono::seconds(1));
  // rfind with position 0 can match only at the start, so a result of 0 means the address begins
  // with the scheme.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("corvenal://", 0), 0u);
  EXPECT_EQ(eval(view, "document.title"), "probe");
  // Not even a request went out, which the title alone would not show.
  EXPECT_EQ(foreign.count("/x.html"), 0u);
}

TEST_F(BridgeWebView, ForeignPageCannotCallTheBridge) {
  test::FakeService foreign;
  foreign.on("GET", "/x.html",
             test::Reply{200,
                         "<title>foreign</title><script>window.results=[];"
                         "results.push('global:'+typeof window.__CORVENAL__);"
                         "window.webkit.messageHandlers.corvenal.postMessage(JSON.stringify("
                         "{kind:'invoke',name:'snapshot',args:{},key:''})).then("
                         "t=>results.push('answer:'+t),e=>results.push('answer:rejected'));"
                         "</script>",
                         "text/html"});
  // A bridge on a plain view without the dashboard's navigation rule.
  auto ctx = probe_context();
  PageBridge bridge(kDashboardLabel, ctx->permissions, ctx->injected_scripts[0], handler);
  // The content manager can be set only at construction, so the bridge has to exist before the
  // view.
  WebKitWebView* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", bridge.manager(), nullptr));
  // A new widget's reference is floating and no container takes it here; sinking makes it ours, to
  // be released at the end.
  g_object_ref_sink(view);
  bridge.attach(view);
  webkit_web_view_load_uri(view, (foreign.base() + "/x.html").c_str());
  EXPECT_EQ(wait_result(view, "global:"), "global:undefined");
  // The page posts to the message handler directly, without the injected global. The promise still
  // resolves, and the refusal is in the answer's text.
  EXPECT_EQ(wait_result(view, "answer:"),
            "answer:{\"ok\":false,\"error\":\"the bridge answers only the program's own page\"}");
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(bridge.emit("snapshot", "1"));  // events go to our page only
  g_object_unref(view);
}

TEST_F(BridgeWebView, ViewShowsThePageGroundUntilThePagePaints) {
  // The page's own ground colour, as its style sheet sets it.
  auto css = file_for_path(embedded_assets(), "/style.css");
  ASSERT_TRUE(css);
  std::smatch m;
  // The group takes the # and six digits, a form gdk_rgba_parse accepts, from the first --bg in
  // the sheet. The match points into *css, so css must outlive m.
  ASSERT_TRUE(std::regex_search(*css, m, std::regex(R"(--bg:\s*(#[0-9a-fA-F]{6})\s*;)")));
  GdkRGBA ground;
  ASSERT_TRUE(gdk_rgba_parse(&ground, m[1].str().c_str()));

  DashboardWindow dashboard(nullptr, probe_context(), handler);
  ASSERT_TRUE(dashboard.open_dashboard("index.html"));
  GdkRGBA shown;
  webkit_web_view_get_background_color(dashboard.view(), &shown);
  // Compared in 8-bit channels: the view keeps the colour as bytes.
  const auto bytes = [](const GdkRGBA& c) {
    // Rounded, not truncated: for #102030 red is 16/255, and a float product just under 16 must
    // still give 16. Six digits carry no alpha, so the parsed ground is opaque, 255.
    return std::vector<long>{std::lround(c.red * 255), std::lround(c.green * 255),
                             std::lround(c.blue * 255), std::lround(c.alpha * 255)};
  };
  EXPECT_EQ(bytes(shown), bytes(ground));
}

TEST_F(BridgeWebView, PagePolicyBlocksScriptsItDoesNotName) {
  // Served by our scheme: one inline script the page's policy names by its
  // hash, and three kinds of script it does not.
  const std::string named = "window.named_ran = 'yes';";
  // Reports on load, which waits for the image to fail, so its onerror has had its chance. The
  // catch lets the script go on when eval is refused. Had the named script not run, join would
  // leave its place empty: undefined,,undefined,blocked.
  const std::string probe = R"JS(
window.results = [];
let evaluated = 'blocked';
try { eval("evaluated = 'ran'"); } catch (e) {}
addEventListener('load', () => results.push(
    'done:' + [typeof window.inline_ran, window.named_ran, typeof window.handler_ran,
               evaluated].join(',')));
)JS";
  auto ctx = std::make_shared<AppContext>(build_app_context(WebAssets{}));
  ctx->assets.files["/index.html"] = test::brotli_compress(
      "<!doctype html><meta charset=utf-8><title>policy</title>"
      "<script>window.inline_ran = 'yes';</script><script>" +
      named + "</script><img src=missing.png onerror=\"window.handler_ran = 1\">" +
      "<script src=probe.js></script>");
  ctx->assets.files["/probe.js"] = test::brotli_compress(probe);
  ctx->assets.script_hashes = {script_hash(probe), script_hash("")};
  // Kept per page, apart from the hashes of script files; only the second inline script is named,
  // so the first must stay blocked.
  ctx->assets.page_hashes["/index.html"] = {script_hash(named)};

  DashboardWindow dashboard(nullptr, ctx, handler);
  ASSERT_TRUE(dashboard.open_dashboard("index.html"));
  // The page's own file ran; the unnamed inline script, the inline event
  // handler and eval did not.
  EXPECT_EQ(wait_result(dashboard.view(), "done:"), "done:undefined,yes,undefined,blocked");
}
