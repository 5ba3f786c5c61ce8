// Update runs end to end against a local HTTPS feed with packages signed by
// the minisign command.
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/test_ca.hpp"
#include "update/update_signing.hpp"
#include "update/update_test_support.hpp"
#include "update/updates.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;
using test::Reply;

constexpr const char* kFeedPath = "/update/latest.json";
// The time of the fake clock below, 1767323045 s and 123456700 ns, as checked_at writes it.
// kEarlier stands for a check made before the run.
constexpr const char* kNow = "2026-01-02T03:04:05.123456700+00:00";
constexpr const char* kEarlier = "2025-12-31T23:59:59+00:00";

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes; the Base64
// signatures meet that. The Windows entry is there to be passed over: its address is under
// .invalid, which does not resolve.
std::string feed_json(const std::string& version, const std::string& url, const std::string& sig) {
  return "{\"version\":\"" + version +
         "\",\"notes\":\"fixes\",\"platforms\":{\"linux-x86_64\":"
         "{\"url\":\"" +
         url + "\",\"signature\":\"" + sig +
         "\"},\"windows-x86_64\":"
         "{\"url\":\"https://example.invalid/x.msi\",\"signature\":\"x\"}}}";
}

// One expected status, written as the event payload.
std::string S(UpdatePhase phase, std::string message, std::optional<std::string> version,
              std::optional<std::string> checked) {
  // Uses the same to_json as the check in run(), so the scenarios compare the content and order of
  // statuses, not the JSON form itself.
  UpdateStatus s;
  s.phase = phase;
  s.message = std::move(message);
  s.version = std::move(version);
  s.checked_at = std::move(checked);
  return "update-status " + to_json(s);
}

// The table below fills this by position, so a new field belongs at the end, with a default;
// elsewhere it would shift the values of each row.
struct Scenario {
  const char* name;
  std::string offered;  // the feed's version
  Reply feed;           // body filled in from offered unless set
  Reply package;
  std::string signature;  // feed's signature of the package
  std::optional<std::string> prior_version;
  std::optional<std::string> prior_checked;
  Status<> install_result = ok_unit();
  std::vector<std::string> statuses;
  std::string fault;  // the logged failure text; empty: none logged
  // Means that the installer is called, not that it succeeds: the row with the failing install
  // sets it as well.
  bool installs = false;
  std::string package_url_override;
  std::chrono::milliseconds check_limit = 10s;
  size_t max_package_bytes = 1u << 20;
};

class UpdateFlow : public ::testing::Test {
 protected:
  test::FakeService svc{true};
  // The updater knows the public half of key alone. other_key makes signatures that are well
  // formed but come from a stranger.
  test::TestKey key, other_key;
  std::shared_ptr<test::FakeClock> clock =
      std::make_shared<test::FakeClock>(UtcTime{1'767'323'045, 123'456'700});

  // Runs one scenario from a fresh program state.
  void run(const Scenario& sc) {
    SCOPED_TRACE(sc.name);
    svc.clear_log();
    Reply feed = sc.feed;
    std::string url =
        sc.package_url_override.empty() ? svc.base() + "/pkg" : sc.package_url_override;
    // An empty body means "offer the usual feed", also for a reply that sets a delay. A scenario
    // that needs a broken feed therefore has to give a body of its own.
    if (feed.body.empty()) feed.body = feed_json(sc.offered, url, sc.signature);
    svc.on("GET", kFeedPath, feed);
    svc.on("GET", "/pkg", sc.package);

    auto state = std::make_shared<State>(Config{});
    // The installer shares the state so that it can record whether update_gate is held at the
    // moment it is called.
    auto installer = std::make_shared<test::RecordingInstaller>(state, sc.install_result);
    UpdaterSettings settings;
    settings.endpoints = {svc.base() + kFeedPath};
    settings.pubkey = key.pubkey_setting();
    settings.platform = "linux-x86_64";
    settings.current_version = "0.4.4";
    UpdaterOptions options;
    options.ca_file = test::test_cert().cert_file;
    options.check_timeout = sc.check_limit;
    // Longer than any check limit in the table, so with the slow feed it is the check limit that
    // ends the wait: 300 ms against a reply delayed by 60 s.
    options.request_timeout = 30s;
    options.max_package_bytes = sc.max_package_bytes;
    auto desktop = std::make_shared<test::RecordingDesktop>();
    AppHandle app;
    app.state = state;
    app.clock = clock;
    app.desktop = desktop;
    app.updates =
        std::make_shared<Updates>([=] { return build_updater(settings, options, installer); });
    // Set straight on Updates, so this earlier status is not among the desktop's events; it shows
    // up in the version that the first Checking status still carries.
    if (sc.prior_version)
      app.updates->set(UpdatePhase::Error, update_text::kError, sc.prior_version);
    if (sc.prior_checked) app.updates->set_checked_at(*sc.prior_checked);

    test::LogCapture logs;
    check_and_install(app);

    EXPECT_EQ(desktop->events(), sc.statuses);
    // Each status goes out with one tray refresh, so the tray can't lag behind the window.
    EXPECT_EQ(desktop->tray_refreshes(), int(sc.statuses.size()));
    if (!sc.statuses.empty()) {
      EXPECT_EQ("update-status " + to_json(update_status(app)), sc.statuses.back());
    }
    std::string logged = logs.text();
    if (sc.fault.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // The whole log is compared: a failed run leaves exactly this one warning, and a successful
      // run leaves nothing.
      EXPECT_EQ(logged, "warning corvenal::updates: update check or installation failed: " +
                            sc.fault + "\n");
    }
    if (sc.installs) {
      ASSERT_EQ(installer->installed.size(), 1u);
      EXPECT_EQ(installer->installed[0], sc.package.body) << "only the verified bytes";
      EXPECT_TRUE(installer->gate_held[0]) << "update_gate is held for writing during install";
    } else {
      EXPECT_TRUE(installer->installed.empty()) << "nothing unverified is installed";
    }
    // Released on every path, failed installs included.
    EXPECT_TRUE(state->update_gate.try_lock());
    // The check above took the gate itself, so it is given back here. Being exclusive, it succeeds
    // only when neither a reader nor a writer is left.
    state->update_gate.unlock();
    // The run's permit is free again.
    EXPECT_TRUE(app.updates->try_begin_run());
    // try_begin_run() has just taken the permit, so it must be returned.
    app.updates->end_run();
  }
};

TEST_F(UpdateFlow, ScenariosGiveExactStatusSequences) {
  using P = UpdatePhase;
  namespace t = update_text;
  // Newer than the running 0.4.4 by number but smaller as text, so a plain string comparison would
  // miss this update.
  const std::string v = "0.4.10";
  std::string pkg(1000, '\0');
  // Gives a binary pattern with zero bytes in it, such as byte 73 (73 * 7 + 1 = 512), so a package
  // handled as a C string would be cut short.
  for (size_t i = 0; i < pkg.size(); ++i) pkg[i] = char(i * 7 + 1);
  const std::string sig = key.sign(pkg, "timestamp:1767323045\tfile:corvenal\tversion:0.4.10");
  std::string flipped = pkg;
  // One bit changes and the length stays, so the signature check is what has to notice it.
  flipped[500] ^= 0x20;
  std::string edited_sig_text = key.sign_text(pkg, "version:0.4.10");
  // The new text has the same 14 characters and the signatures are not made again. The package's
  // own signature still fits; the one over the trusted comment does not.
  edited_sig_text.replace(edited_sig_text.find("version:0.4.10"), 14, "version:0.4.11");
  const Reply with_length{200, pkg, "application/octet-stream", {}, 0ms, 0ms, false, 30};
  const Reply no_length{200, pkg, "application/octet-stream", {}, 0ms, 0ms, false, 100, true};
  const Reply empty{200, "", "application/octet-stream"};

  const auto checking = S(P::Checking, t::kChecking, std::nullopt, std::nullopt);
  // From here on the statuses carry the offered version and the time of the check: both are set
  // once the feed has been read, and a failure later in the run keeps them.
  const auto downloading = S(P::Downloading, t::downloading(v), v, kNow);
  const auto verifying = S(P::Verifying, t::kVerifying, v, kNow);
  const auto waiting = S(P::Waiting, t::kWaiting, v, kNow);
  const auto installing = S(P::Installing, t::installing(v), v, kNow);
  const auto error_after_check = S(P::Error, t::kError, v, kNow);

  std::vector<std::string> with_percent = {checking, downloading};
  // 30 bytes of 1000 at a time: 6 % is the first rise of 5 points, 96 % the
  // last (99 % and 100 % are less than 5 points above it).
  for (int p = 6; p <= 96; p += 6)
    with_percent.push_back(S(P::Downloading, t::downloading(v, p), v, kNow));
  with_percent.insert(with_percent.end(), {verifying, waiting, installing});

  // The download stops at the cap (500 of 1000 bytes) before any check.
  std::vector<std::string> capped(with_percent.begin(), with_percent.begin() + 10);
  // The first ten entries are checking, downloading and the eight figures from 6 to 48 %. 48 % is
  // 480 bytes, and the next 30 would make 510, over the cap of 500. The length of 1000 is
  // announced at the start, yet the refusal comes while the bytes arrive.
  capped.push_back(error_after_check);

  // Each row gives the inputs and then the full list of statuses, whose last entry shows how far
  // the run got. A failed check leaves checked_at as it was, and a bad package address stops after
  // Downloading. Signature errors stop after Verifying, before Waiting and Installing. An empty
  // package with a valid signature is installed, with no percentages since there is no total to
  // divide by. When no update is found, the version left from before is cleared.
  const std::vector<Scenario> scenarios = {
      {"no newer version clears an old version",
       "0.4.4",
       {},
       {},
       sig,
       "0.4.3",
       std::nullopt,
       ok_unit(),
       {S(P::Checking, t::kChecking, "0.4.3", std::nullopt),
        S(P::Current, t::up_to_date(), std::nullopt, kNow)}},
      {"an older version is no update",
       "0.4.3",
       {},
       {},
       sig,
       std::nullopt,
       kEarlier,
       ok_unit(),
       {S(P::Checking, t::kChecking, std::nullopt, kEarlier),
        S(P::Current, t::up_to_date(), std::nullopt, kNow)}},
      {"update with a length",
       v,
       {},
       with_length,
       sig,
       std::nullopt,
       std::nullopt,
       ok_unit(),
       with_percent,
       "",
       true},
      {"update without a length",
       v,
       {},
       no_length,
       sig,
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, waiting, installing},
       "",
       true},
      {"length 0",
       v,
       {},
       empty,
       key.sign("", "version:0.4.10"),
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, waiting, installing},
       "",
       true},
      {"package 404 keeps the version",
       v,
       {},
       Reply{404, "gone", "text/plain"},
       sig,
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, error_after_check},
       "Download request failed with status: 404 Not Found"},
      {"flipped package byte",
       v,
       {},
       Reply{200, flipped, "application/octet-stream", {}, 0ms, 0ms, false, 100, true},
       sig,
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, error_after_check},
       "signature: the package does not match its signature"},
      {"edited trusted comment",
       v,
       {},
       no_length,
       test::to_base64(edited_sig_text),
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, error_after_check},
       "signature: the trusted comment does not match its signature"},
      {"other key id",
       v,
       {},
       no_length,
       other_key.sign(pkg, "version:0.4.10"),
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, error_after_check},
       "signature: made with another key"},
      {"no version in the trusted comment",
       v,
       {},
       no_length,
       key.sign(pkg, "timestamp:1"),
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, error_after_check},
       "signature: the trusted comment names no version"},
      {"another version in the trusted comment",
       v,
       {},
       no_length,
       key.sign(pkg, "version:0.4.9"),
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, error_after_check},
       "signature: signed for version 0.4.9, the feed offers 0.4.10"},
      {"legacy signature form",
       v,
       {},
       no_length,
       key.sign(pkg, "version:0.4.10", true),
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, verifying, error_after_check},
       "signature: the legacy (not prehashed) form is refused"},
      {"feed slower than the check limit",
       v,
       Reply{200, "", "application/json", {}, 60s},
       no_length,
       sig,
       std::nullopt,
       kEarlier,
       ok_unit(),
       {S(P::Checking, t::kChecking, std::nullopt, kEarlier),
        S(P::Error, t::kError, std::nullopt, kEarlier)},
       "update check timed out",
       false,
       "",
       300ms},
      {"feed answers 500",
       v,
       Reply{500, "oops", "text/plain"},
       no_length,
       sig,
       std::nullopt,
       kEarlier,
       ok_unit(),
       {S(P::Checking, t::kChecking, std::nullopt, kEarlier),
        S(P::Error, t::kError, std::nullopt, kEarlier)},
       "update feed answered HTTP 500"},
      {"feed without this platform",
       v,
       Reply{200, "{\"version\":\"0.4.10\",\"platforms\":{}}"},
       no_length,
       sig,
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, S(P::Error, t::kError, std::nullopt, std::nullopt)},
       "update feed: no package for linux-x86_64"},
      {"plain http package address",
       v,
       {},
       no_length,
       sig,
       std::nullopt,
       std::nullopt,
       ok_unit(),
       {checking, downloading, error_after_check},
       "the package address must use https",
       false,
       "http://127.0.0.1:9/pkg"},
      {"failed install releases the gate",
       v,
       {},
       no_length,
       sig,
       std::nullopt,
       std::nullopt,
       Status<>(err("replace the program: Permission denied")),
       {checking, downloading, verifying, waiting, installing, error_after_check},
       "replace the program: Permission denied",
       true},
      {"package larger than the cap",
       v,
       {},
       with_length,
       sig,
       std::nullopt,
       std::nullopt,
       ok_unit(),
       capped,
       "response body too large",
       false,
       "",
       10s,
       500},
  };
  // The service, keys and clock are shared by all rows; run() replaces both replies and builds a
  // new state, installer and updater, so the order of the rows does not matter.
  for (const auto& sc : scenarios) run(sc);
}

}  // namespace
}  // namespace corvenal
