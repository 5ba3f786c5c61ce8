/*
 * Drives the autostart entry through its whole life in a temporary folder: absent, enabled,
 * disabled, enabled again. The state is read from the file's text on each call, so the second test
 * can rewrite the file under one object and watch the answer change.
 */
#include <gtest/gtest.h>

#include "shell/autostart_xdg.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;

TEST(XdgAutostart, EnableWritesAnEntryWithTheFlagAndDisableKeepsIt) {
  test::TempDir dir;
  XdgAutostart a(dir / "autostart/corvenal.desktop", "/opt/corvenal/corvenal");
  // A missing file counts as off, not as an error.
  EXPECT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled().value(), true);
  std::string text = dir.read("autostart/corvenal.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/corvenal/corvenal\" --autostart\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);

  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled().value(), false);
  text = dir.read("autostart/corvenal.desktop");
  EXPECT_NE(text.find("X-GNOME-Autostart-enabled=false"), std::string::npos);
  EXPECT_NE(text.find("Hidden=true"), std::string::npos);
  // Enabling again has to undo both marks, since either one alone reads as off.
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled().value(), true);
}

TEST(XdgAutostart, EnabledStateReadFromTheFile) {
  test::TempDir dir;
  XdgAutostart a(dir / "c.desktop", "/x");
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nExec=/x --autostart\n", true},
      {"[Desktop Entry]\nExec=/x --autostart\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/x --autostart\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nName=x\n", false},
      {"[Other]\nExec=/x\n", false},
  };
  for (const auto& [text, on] : cases) {
    dir.write("c.desktop", text);
    EXPECT_EQ(a.is_enabled().value(), on) << text;
  }
}

TEST(XdgAutostart, ExecQuoting) {
  EXPECT_EQ(autostart_exec("/usr/bin/corvenal"), "\"/usr/bin/corvenal\" --autostart");
  EXPECT_EQ(autostart_exec("/home/a b/c"), "\"/home/a b/c\" --autostart");
  // Quoting and the desktop file's own string escaping both apply, so "$" and the quote each get
  // two backslashes, while "%" is doubled because a single one starts a field code.
  EXPECT_EQ(autostart_exec("/p/$x\"%"), "\"/p/\\\\$x\\\\\"%%\" --autostart");
}

TEST(XdgAutostart, UnwritableFolderFailsWithText) {
  test::TempDir dir;
  // A regular file stands where the entry's folder should be, so creating the entry fails whatever
  // rights the user has.
  dir.write("file", "x");
  XdgAutostart a(dir / "file/corvenal.desktop", "/x");
  auto r = a.enable();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}
