/*
 * Checks how a log level is read from text or the environment, and where setup_logging sends
 * lines: to corvenal.log in the given folder, or to standard error when that file can't be used.
 * The tests share process-wide state, namely environment variables and the logger behind log::get,
 * so a test that logs calls setup_logging first. Those that touch files do so in a temporary
 * folder of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corvenal/ground/log.hpp"
#include "shell/logging.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;
namespace fs = std::filesystem;

TEST(Logging, FilterTable) {
  using L = spdlog::level::level_enum;
  EXPECT_EQ(parse_log_filter("debug"), L::debug);
  EXPECT_EQ(parse_log_filter("WARN"), L::warn);
  EXPECT_EQ(parse_log_filter("error"), L::err);
  EXPECT_EQ(parse_log_filter("off"), L::off);
  // Only a whole level name counts: a list, a leading space or a number is refused, not read in
  // part.
  for (const char* bad : {"", "verbose", "info,foo", " info", "3"})
    EXPECT_EQ(parse_log_filter(bad), std::nullopt) << bad;

  ::unsetenv(kLogFilterVar);
  EXPECT_EQ(log_filter_from_env(), L::info);
  ::setenv(kLogFilterVar, "loud", 1);
  EXPECT_EQ(log_filter_from_env(), L::info);
  ::setenv(kLogFilterVar, "trace", 1);
  EXPECT_EQ(log_filter_from_env(), L::trace);
  ::unsetenv(kLogFilterVar);
}

TEST(Logging, FileIsEmptiedPrivateAndWithoutColour) {
  test::TempDir dir;
  auto data = dir / "data";
  fs::create_directories(data);
  {
    std::ofstream old(data / "corvenal.log");
    old << "from the last run\n";
  }
  ::chmod((data / "corvenal.log").c_str(), 0644);
  // The old file has a line in it and mode 0644, so setup must both empty it and tighten its mode;
  // a mode given at creation would not change an existing file.
  ASSERT_EQ(setup_logging(data, spdlog::level::info), LogTarget::File);
  log::get("corvenal")->error("bad config, using defaults: {}", "broken");
  log::get("corvenal")->debug("not shown at info");
  // The logger is still in use here, so the error line must have reached the file without a
  // shutdown.
  std::string text = dir.read("data/corvenal.log");
  EXPECT_EQ(text.find("from the last run"), std::string::npos);
  EXPECT_NE(text.find(" error corvenal: bad config, using defaults: broken\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data / "corvenal.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logging, CreatesTheDataFolder) {
  test::TempDir dir;
  ASSERT_EQ(setup_logging(dir / "a/b/corvenal", spdlog::level::info), LogTarget::File);
  EXPECT_TRUE(fs::exists(dir / "a/b/corvenal/corvenal.log"));
}

TEST(Logging, SymbolicLinkOrUnmakeableFolderFallsBackToStderr) {
  test::TempDir dir;
  auto victim = dir.write("victim.txt", "keep me");
  fs::create_directories(dir / "data");
  // Emptying the log through this link would wipe the target's "keep me".
  fs::create_symlink(victim, dir / "data/corvenal.log");
  EXPECT_EQ(setup_logging(dir / "data", spdlog::level::info), LogTarget::Stderr);
  EXPECT_EQ(dir.read("victim.txt"), "keep me");

  dir.write("plain-file", "x");
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root.
  EXPECT_EQ(setup_logging(dir / "plain-file" / "corvenal", spdlog::level::info), LogTarget::Stderr);
}

TEST(Logging, StderrHonoursNoColor) {
  test::TempDir dir;
  dir.write("plain-file", "x");
  ::setenv("NO_COLOR", "1", 1);
  testing::internal::CaptureStderr();
  setup_logging(dir / "plain-file" / "corvenal", spdlog::level::info);
  log::get("corvenal")->warn("plain");
  std::string plain = testing::internal::GetCapturedStderr();
  ::unsetenv("NO_COLOR");
  // Captured output goes to a file, not a terminal, and colour is still expected: NO_COLOR alone
  // makes the difference between the two runs.
  testing::internal::CaptureStderr();
  setup_logging(dir / "plain-file" / "corvenal", spdlog::level::info);
  log::get("corvenal")->warn("coloured");
  std::string coloured = testing::internal::GetCapturedStderr();
  EXPECT_NE(plain.find("warning corvenal: plain"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos) << coloured;
}
