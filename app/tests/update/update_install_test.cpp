// Installing over a stand-in executable in a temporary folder, and the
// restart that starts the new program only after the old process is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "update/installer.hpp"

namespace corvenal {
namespace {

namespace fs = std::filesystem;

const std::string kOld = "#!/bin/sh\necho old > \"$(dirname \"$0\")/ran\"\n";
// Writes when it started and whether it inherited anything on fd 3.
const std::string kNew =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "date +%s%N > \"$d/started.tmp\"\n"
    "if [ -e /proc/$$/fd/3 ]; then echo leaked; else echo clean; fi > \"$d/fd3\"\n"
    "echo new > \"$d/ran\"\n"
    "mv \"$d/started.tmp\" \"$d/started\"\n";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(UpdateInstall, ReplacesTheExecutableAtomically) {
  test::TempDir dir;
  auto exe = dir.write("corvenal", kOld);
  fs::permissions(exe, fs::perms(0755));
  struct stat before {};
  ASSERT_EQ(::stat(exe.c_str(), &before), 0);
  // A process still running the old program keeps reading the old file.
  int held = ::open(exe.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);

  ASSERT_TRUE(replace_executable(exe, kNew).ok());

  EXPECT_EQ(dir.read("corvenal"), kNew);
  struct stat after {};
  ASSERT_EQ(::stat(exe.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino)
      << "a new file renamed over the old, not rewritten in place";
  EXPECT_EQ(after.st_mode & 0777, 0755u);
  std::string old_seen(kOld.size(), '\0');
  EXPECT_EQ(::pread(held, old_seen.data(), old_seen.size(), 0), ssize_t(kOld.size()));
  EXPECT_EQ(old_seen, kOld);
  ::close(held);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"corvenal"}) << "no temporary file left";
}

TEST(UpdateInstall, FailuresLeaveNothingBehind) {
  test::TempDir dir;
  // Renaming a file over a folder fails after the new file was written.
  fs::create_directories(dir / "corvenal" / "inside");
  auto r = replace_executable(dir / "corvenal", kNew);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("replace the program: ", 0), 0u) << r.error();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"corvenal"});

  r = replace_executable(dir / "missing" / "corvenal", kNew);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("create the new program file: ", 0), 0u) << r.error();

  // The installer reports the failure and neither starts nor exits.
  bool exited = false;
  ExecutableInstaller installer(dir / "missing" / "corvenal", [&] { exited = true; });
  EXPECT_FALSE(installer.install(kNew).ok());
  EXPECT_FALSE(exited);
}

TEST(UpdateInstall, NewProgramStartsOnlyAfterTheOldProcessExited) {
  test::TempDir dir;
  auto exe = dir.write("corvenal", kOld);
  fs::permissions(exe, fs::perms(0755));
  const auto exited_file = dir / "exited";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The old program: install, linger a while, note the time, exit 0.
    ExecutableInstaller installer(exe, [&] {
      ::usleep(300'000);
      std::ofstream(exited_file) << now_ns();
      ::_exit(0);
    });
    auto r = installer.install(kNew);
    ::_exit(r.ok() ? 4 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (int i = 0; i < 1200 && !fs::exists(dir / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(dir / "started")) << "the new program was not started";
  EXPECT_EQ(dir.read("ran"), "new\n");
  EXPECT_EQ(dir.read("fd3"), "clean\n") << "the wait pipe must not reach the new program";
  const int64_t exited_at = std::stoll(dir.read("exited"));
  const int64_t started_at = std::stoll(dir.read("started"));
  EXPECT_GE(started_at, exited_at)
      << "started " << (exited_at - started_at) / 1000000 << " ms before the old process exited";
}

// After an installed update the new program starts as a log-on start, so it
// opens no window, unless the dashboard was open.
TEST(UpdateInstall, RestartArgumentsFollowTheWindow) {
  EXPECT_EQ(restart_arguments(false), std::vector<std::string>{"--autostart"});
  EXPECT_EQ(restart_arguments(true), std::vector<std::string>{});
}

TEST(UpdateInstall, TheNewProgramGetsTheRestartArguments) {
  const std::string kArgs =
      "#!/bin/sh\n"
      "d=$(dirname \"$0\")\n"
      "printf '[%s]' \"$@\" > \"$d/args.tmp\"\n"
      "echo $# >> \"$d/args.tmp\"\n"
      "mv \"$d/args.tmp\" \"$d/args\"\n";
  for (bool window_open : {false, true}) {
    SCOPED_TRACE(window_open ? "window open" : "no window");
    test::TempDir dir;
    auto exe = dir.write("corvenal", kOld);
    fs::permissions(exe, fs::perms(0755));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ExecutableInstaller installer(
          exe, [] { ::_exit(0); }, [window_open] { return restart_arguments(window_open); });
      auto r = installer.install(kArgs);
      ::_exit(r.ok() ? 4 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int i = 0; i < 1200 && !fs::exists(dir / "args"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(dir / "args")) << "the new program was not started";
    EXPECT_EQ(dir.read("args"), window_open ? "[]0\n" : "[--autostart]1\n");
  }
}

}  // namespace
}  // namespace corvenal
