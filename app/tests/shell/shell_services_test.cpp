/*
 * Drives ShellServices against fakes for the window, the browser opener and the notifier, and
 * checks what reaches each of them. A request goes either to the opener, with refusals and
 * failures turned into notifications, or to the window host, where an existing dashboard decides
 * between opening and presenting. The fakes record their calls, so the tests compare whole lists
 * and also notice calls that should not happen.
 */
#include "shell/shell_services.hpp"

#include <gtest/gtest.h>

using namespace corvenal;

namespace {

// All methods write to one list, so a test can check their order. A successful open sets exists,
// which sends the next request down the present path; a failed one leaves it false.
struct FakeWindows : WindowHost {
  bool exists = false;
  std::vector<std::string> calls;
  std::string fail;
  bool dashboard_exists() override { return exists; }
  void present_dashboard(const std::string& page) override { calls.push_back("present " + page); }
  Status<> open_dashboard(const std::string& page) override {
    calls.push_back("open " + page);
    if (!fail.empty()) return err(fail);
    exists = true;
    return ok_unit();
  }
  bool emit_to_dashboard(const std::string& e, const std::string& p) override {
    calls.push_back("emit " + e + " " + p);
    return true;
  }
};
struct FakeOpener : Opener {
  std::vector<std::string> urls;
  std::string fail;
  Status<> open_uri(const std::string& u) override {
    // Recorded before the failure is returned, so urls lists attempts, not successes.
    urls.push_back(u);
    if (!fail.empty()) return err(fail);
    return ok_unit();
  }
};
struct FakeNotifier : Notifier {
  std::vector<std::pair<std::string, std::string>> shown;
  Status<> show(const std::string& t, const std::string& b) override {
    shown.emplace_back(t, b);
    return ok_unit();
  }
};

struct Fixture {
  Config config = Config::defaults();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  // The state is built from config here, so a test changes config before this call. The fakes are
  // shared pointers and can be changed or read afterwards.
  ShellServices services() {
    AppHandle app;
    app.state = std::make_shared<State>(config);
    return ShellServices(app, windows, opener, notifier);
  }
};

}  // namespace

TEST(ShellServices, ServiceUrls) {
  Config c = Config::defaults();
  c.beszel_url = "https://b.example:8443/";
  c.semaphore_url = "https://s.example//";
  c.semaphore_project = 42;
  EXPECT_EQ(service_url(c, "beszel").value(), "https://b.example:8443/");  // exactly as configured
  EXPECT_EQ(service_url(c, "semaphore").value(), "https://s.example/project/42/history");
  EXPECT_EQ(service_url(c, "runners").value(), runners_page_url(c));
  // Names match exactly, including case and a trailing space, and the error repeats the name as
  // given.
  for (const char* bad : {"Semaphore", "forgejo", "", "beszel "})
    EXPECT_EQ(service_url(c, bad).error(), std::string("unknown service ") + bad);
}

TEST(ShellServices, OpenServiceGoesToTheBrowserOnlyForKnownNames) {
  Fixture f;
  f.config.semaphore_url = "https://s.example/";
  auto s = f.services();
  EXPECT_TRUE(s.open_service("semaphore"));
  EXPECT_EQ(s.open_service("forgejo").error(), "unknown service forgejo");
  EXPECT_EQ(f.opener->urls, std::vector<std::string>{"https://s.example/project/1/history"});
}

TEST(ShellServices, BrowserFailureAndForeignSchemesBecomeANotification) {
  Fixture f;
  auto s = f.services();
  f.opener->fail = "no handler for https";
  s.open_in_browser("https://x.example/");
  s.open_in_browser("file:///etc/passwd");
  s.open_in_browser("javascript:alert(1)");
  // Three calls but one address: the scheme is checked before the opener is asked, while all three
  // end in a notification.
  EXPECT_EQ(f.opener->urls, std::vector<std::string>{"https://x.example/"});
  ASSERT_EQ(f.notifier->shown.size(), 3u);
  EXPECT_EQ(f.notifier->shown[0], (std::pair<std::string, std::string>{"Couldn't open the browser",
                                                                       "no handler for https"}));
  EXPECT_EQ(f.notifier->shown[1].first, "Couldn't open the browser");
}

// The refusal names the address without its user name or password.
TEST(ShellServices, RefusedAddressIsShownWithoutUserInformation) {
  Fixture f;
  auto s = f.services();
  s.open_in_browser("ftp://admin:pa/ss@files.example:21/x");
  // Without "://" there is no scheme to keep, so nothing of the address is shown.
  s.open_in_browser("admin:p?w@hub.example:8443/api");
  EXPECT_TRUE(f.opener->urls.empty());
  ASSERT_EQ(f.notifier->shown.size(), 2u);
  // An "@" after the authority: what stands before it may be a password.
  EXPECT_EQ(f.notifier->shown[0].second, "only http and https addresses are opened: ftp://");
  EXPECT_EQ(f.notifier->shown[1].second, "only http and https addresses are opened: ");
}

TEST(ShellServices, ShowDashboardPresentsOrOpens) {
  Fixture f;
  auto s = f.services();
  s.show_dashboard("index.html");
  // A live window keeps its page; the page is for one that stopped.
  s.show_dashboard("index.html?pair=x");
  EXPECT_EQ(f.windows->calls,
            (std::vector<std::string>{"open index.html", "present index.html?pair=x"}));
}

TEST(ShellServices, OpenPairOpensThePairingPageOrSendsTheEvent) {
  Fixture f;
  auto s = f.services();
  s.open_pair("alpha");
  s.open_pair("beta");
  // Without a window the name travels in the page's address. A live window keeps its page, so the
  // name follows as an event after present, with a JSON string as payload, hence the quotes.
  EXPECT_EQ(f.windows->calls,
            (std::vector<std::string>{"open index.html?pair=alpha", "present index.html?pair=beta",
                                      "emit pair \"beta\""}));
}

TEST(ShellServices, RefreshNowWakesThePoller) {
  Fixture f;
  auto s = f.services();
  s.refresh_now();
  // The refresh comes before the wait, so the signal must remember it; a lost one would leave the
  // wait to run to its 30-second deadline.
  EXPECT_TRUE(s.app().state->refresh_signal.wait_until(std::chrono::steady_clock::now() +
                                                       std::chrono::seconds(30)));
}
