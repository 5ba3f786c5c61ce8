// The real program's way out: a SIGTERM ends the event loop like the tray's
// Quit, and the thread-count history is written before the process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"
#include "support/lab_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ShellQuit, SigtermWritesTheHistoryAndExitsWithZero) {
  test::TempDir dir;
  test::LabFixture lab;
  // The program's own Secret Service on the private bus.
  test::PrivateSessionBus bus(true);
  ASSERT_FALSE(bus.address().empty());
  const auto data = dir / "appdata/corvenal";
  fs::create_directories(data);
  dir.write("appdata/corvenal/config.json", lab.config_json());
  dir.write("appdata/corvenal/.first-run-done", "");  // a log-on start opens no window
  auto op = dir.write("bin/op", test::fake_op_script());
  fs::permissions(op, fs::perms::owner_all);
  const std::vector<std::string> env = {
      "APPDATA=" + (dir / "appdata").string(),
      "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
      "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
      bus.env(),
      "CORVENAL_TEST_CA_FILE=" + test::test_cert().cert_file,
      "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")};
  const std::string program =
      (fs::read_symlink("/proc/self/exe").parent_path() / "corvenal").string();
  pid_t pid = test::spawn_child({program, "--autostart"}, env);
  ASSERT_GT(pid, 0);
  auto log = [&] {
    std::ifstream in(data / "corvenal.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto history = data / "wendra-history.json";
  // The first cycle writes the history; the next write would be minutes away.
  if (!test::wait_until([&] { return fs::exists(history); }, 40s)) {
    ::kill(pid, SIGKILL);
    test::wait_child(pid, 5s);
    FAIL() << "no first cycle\n" << log();
  }
  fs::remove(history);

  ::kill(pid, SIGTERM);
  const int code = test::wait_child(pid, 20s);
  if (code == -1) {
    ::kill(pid, SIGKILL);
    test::wait_child(pid, 5s);
  }
  EXPECT_EQ(code, 0) << "SIGTERM did not end the event loop";
  ASSERT_TRUE(fs::exists(history)) << "the way out did not write the history\n" << log();
  std::ifstream in(history);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind(R"({"nodes":{)", 0), 0u) << text;
}
