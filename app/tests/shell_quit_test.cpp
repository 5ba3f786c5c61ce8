// The real program's way out: a SIGTERM ends the event loop like the tray's
// Quit, and the thread-count history is written before the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/lab_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

extern char** environ;

using namespace corvenal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Entries in extra win over inherited ones of the same name, so the child sees each of those
// variables once. Returns -1 when the spawn fails; otherwise the caller owns the child and must
// reap it through exit_code.
pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // Names are compared with their '=' included, so an extra "PATH=/x" replaces "PATH=/usr/bin"
    // but leaves "PATH_INFO=1" alone.
    for (const auto& x : extra)
      if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  // These arrays only borrow the strings' buffers, so env must be complete before the first
  // pointer is taken: a later push_back could move the strings.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  pid_t pid = -1;
  // The search for a[0] uses this process's PATH, not the one in e; the new PATH matters only to
  // what the child itself starts.
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
  return pid;
}

// Polls until done or the limit; every wait in this file is bounded.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The exit code; 128 + signal when killed; -1 when still running.
int exit_code(pid_t pid, std::chrono::seconds limit) {
  int code = -1;
  eventually(
      [&] {
        int status = 0;
        // WNOHANG gives 0 while the child runs, which keeps the polling going. A match also reaps
        // the child, so its code can be fetched only once.
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        // A child ended by SIGKILL (9) gives 137, which can't be mistaken for the -1 of a timeout.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

struct PrivateBus {
  std::string address;
  pid_t pid = -1;
  PrivateBus() {
    // With --fork the daemon outlives the popen shell and is no child of this process, so its pid
    // has to come from its output: address on the first line, pid on the second.
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    if (p && fgets(line, sizeof line, p)) address = line;
    if (p && fgets(line, sizeof line, p)) pid = std::atoi(line);
    if (p) pclose(p);
    // fgets keeps the line end, which would otherwise become part of the environment value.
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
      address.pop_back();
  }
  ~PrivateBus() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

}  // namespace

TEST(ShellQuit, SigtermWritesTheHistoryAndExitsWithZero) {
  test::TempDir dir;
  test::LabFixture lab;
  PrivateBus bus;
  ASSERT_FALSE(bus.address.empty());
  const auto data = dir / "appdata/corvenal";
  fs::create_directories(data);
  dir.write("appdata/corvenal/config.json", lab.config_json());
  dir.write("appdata/corvenal/.first-run-done", "");  // a log-on start opens no window
  auto op = dir.write("bin/op", test::fake_op_script());
  fs::permissions(op, fs::perms::owner_all);
  // The folder with the fake op comes first in PATH, ahead of any installed one.
  const std::vector<std::string> env = {
      "APPDATA=" + (dir / "appdata").string(),
      "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
      "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
      "CORVENAL_TEST_CA_FILE=" + test::test_cert().cert_file,
      "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")};
  // The program's own Secret Service on the private bus.
  pid_t keyring = spawn_with(
      {"sh", "-c", "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"},
      env);
  ASSERT_EQ(exit_code(keyring, 20s), 0);
  const std::string program =
      (fs::read_symlink("/proc/self/exe").parent_path() / "corvenal").string();
  pid_t pid = spawn_with({program, "--autostart"}, env);
  ASSERT_GT(pid, 0);
  auto log = [&] {
    std::ifstream in(data / "corvenal.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto history = data / "wendra-history.json";
  // The first cycle writes the history; the next write would be minutes away.
  if (!eventually([&] { return fs::exists(history); }, 40s)) {
    ::kill(pid, SIGKILL);
    exit_code(pid, 5s);
    FAIL() << "no first cycle\n" << log();
  }
  // With the first cycle's file gone, a history found after the exit must have been written on the
  // way out.
  fs::remove(history);

  ::kill(pid, SIGTERM);
  const int code = exit_code(pid, 20s);
  // Still running after 20 s: kill and reap it so nothing outlives the test. code stays -1, so the
  // check below still fails.
  if (code == -1) {
    ::kill(pid, SIGKILL);
    exit_code(pid, 5s);
  }
  EXPECT_EQ(code, 0) << "SIGTERM did not end the event loop";
  ASSERT_TRUE(fs::exists(history)) << "the way out did not write the history\n" << log();
  std::ifstream in(history);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind from position 0 can match only at the start, making this a prefix check.
  EXPECT_EQ(text.rfind(R"({"nodes":{)", 0), 0u) << text;
}
