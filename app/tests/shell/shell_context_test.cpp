/*
 * Pins the values the program is put together from: its settings and package data, the scripts
 * injected into the page, the drawn icon and the lists of what the page may use. The context is
 * built anew in each test that needs it, so the tests share no state and can run in any order.
 * Version, identifier and feed are written out here, so a release that changes one must change
 * these lines too.
 */
#include <gtest/gtest.h>

#include "page/bridge_script.hpp"
#include "shell/app_context.hpp"
#include "update/update_feed.hpp"

using namespace corvenal;

TEST(AppContext, SettingsAndPackage) {
  AppContext c = build_app_context_on_thread(WebAssets{});
  EXPECT_EQ(c.settings.product_name, "Corvenal");
  EXPECT_EQ(c.settings.version, "0.4.4");
  // The maker's domain reversed, then the product's lower-case name.
  EXPECT_EQ(c.settings.identifier, "dev.corvenal.corvenal");
  EXPECT_EQ(std::string(CORVENAL_IDENTIFIER), c.settings.identifier);
  EXPECT_EQ(c.settings.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_TRUE(c.settings.updater.require_signed_version);
  EXPECT_EQ(c.settings.updater.install_mode, "quiet");
  ASSERT_EQ(c.settings.updater.endpoints.size(), 1u);
  const std::string& feed = c.settings.updater.endpoints[0];
  EXPECT_EQ(feed.rfind("https://", 0), 0u);
  // The 19 is the length of "/update/latest.json", so this compares the end of the address.
  EXPECT_EQ(feed.substr(feed.size() - 19), "/update/latest.json");
  EXPECT_EQ(c.settings.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.package.version, (SemVer{0, 4, 4}));
  EXPECT_EQ(c.package.description,
            "Drumal at a glance: a tray icon and dashboard over Beszel and Semaphore");
  ASSERT_EQ(c.injected_scripts.size(), 1u);
  EXPECT_NE(c.injected_scripts[0].find("__CORVENAL__"), std::string::npos);
}

TEST(AppContext, SemverParsing) {
  // Exactly three numbers are accepted, with no leading zero, empty part or "v" in front.
  EXPECT_EQ(parse_semver("10.20.3").value(), (SemVer{10, 20, 3}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "v1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, PackageVersionIsTheVersionTheUpdaterCompares) {
  // One version type: the package's version orders against a feed's.
  AppContext c = build_app_context_on_thread(WebAssets{});
  // The ordering is that of semantic versioning: build data after "+" is ignored, so 0.4.4+build.9
  // is equal, and a pre-release comes before its release, so 0.4.4-rc.1 is older while 0.4.5-rc.1
  // is newer.
  const SemVer& own = c.package.version;
  EXPECT_EQ(compare(own, *parse_semver("0.4.4+build.9")), 0);
  EXPECT_LT(compare(own, *parse_semver("0.4.5-rc.1")), 0);
  EXPECT_GT(compare(own, *parse_semver("0.4.4-rc.1")), 0);
  EXPECT_TRUE(own.pre.empty());
}

TEST(AppContext, WindowIconIsTheRadar) {
  auto px = draw_icon(32);
  // 32 by 32 pixels at four bytes each make 4096. The size must hold before the lookups below
  // index into the buffer.
  ASSERT_EQ(px.size(), 4096u);
  // Rows follow one another from the top, so pixel (16, 16) starts at byte (16 * 32 + 16) * 4 =
  // 2112, with alpha as its fourth byte.
  auto at = [&](int x, int y) { return &px[(y * 32 + x) * 4]; };
  EXPECT_EQ(at(0, 0)[3], 0);       // rounded corner: transparent
  EXPECT_EQ(at(16, 16)[1], 0xb9);  // green centre disc
  EXPECT_EQ(at(16, 16)[3], 255);
  const uint8_t* edge = at(16, 1);  // inside the square, outside the rings: navy
  EXPECT_EQ(edge[0], 0x0f);
  EXPECT_EQ(edge[2], 0x20);
}

TEST(AppContext, PermissionsNameOnlyOurPageWindowCommandsAndEvents) {
  PagePermissions p;
  // The whole scheme has to match, since "corvenalx" merely begins like ours. A query after the
  // path does not matter.
  EXPECT_TRUE(p.is_own_page("corvenal://localhost/index.html?pair=a"));
  EXPECT_FALSE(p.is_own_page("http://127.0.0.1:8080/index.html"));
  EXPECT_FALSE(p.is_own_page("about:blank"));
  EXPECT_FALSE(p.is_own_page("corvenalx://localhost/"));
  EXPECT_TRUE(p.allows_window("dashboard"));
  EXPECT_FALSE(p.allows_window("Dashboard"));
  EXPECT_TRUE(p.allows_command("check_for_updates"));
  EXPECT_FALSE(p.allows_command("plugin:opener|open_url"));
  EXPECT_TRUE(p.allows_event("update-status"));
  EXPECT_FALSE(p.allows_event("window-close"));
}

TEST(BridgeScript, KeyIsFilledIn) {
  auto s = bridge_script_with_key("0123abcd");
  // A placeholder left in the script would mean that the page runs without the real key.
  EXPECT_EQ(s.find(kBridgeKeyPlaceholder), std::string::npos);
  EXPECT_NE(s.find("'0123abcd'"), std::string::npos);
}
