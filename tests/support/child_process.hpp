// Child processes for tests of the real programs: started with extra
// environment, their output captured, every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvenal::test {

// argv[0] is looked up in PATH; env_extra ("NAME=value") replaces or adds
// to this process's environment. Standard output and error go to the given
// descriptors (-1: inherited). -1 when the process could not start.
pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                  int out_fd = -1, int err_fd = -1);

// The child's exit code (128 + signal when killed), or -1 when it has not
// ended within the limit.
int wait_child(pid_t pid, std::chrono::milliseconds limit);

struct ChildRun {
  int exit_code = -1;  // -1: did not end in time (then killed)
  std::string out, err;
};

// Runs a program to its end with its output captured.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                   std::chrono::milliseconds limit);

// A /proc file of a process that may end while it is read: what arrived
// before a read error (ESRCH), never an exception as a stream would throw.
std::string read_proc_file(const std::string& path);

// Polls the condition every 50 ms until it holds or the limit passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Starts an unlocked Secret Service (gnome-keyring) on the session bus that
// `env` names, and waits up to `limit` until it owns its name: a call before
// would have the bus start a second daemon, whose keyring is locked. Its
// control socket goes to `runtime_dir` (made when missing), never to a
// folder where another test's daemon listens. True once it owns the name.
bool start_secret_service(std::vector<std::string> env, const std::filesystem::path& runtime_dir,
                          std::chrono::seconds limit);

// A D-Bus session of its own (dbus-daemon) for one test, ended with it;
// optionally with an unlocked Secret Service (gnome-keyring) on it, whose
// keyrings live in a folder of their own (a shared one may hold a keyring
// locked with another password, and writing to it would wait for a prompt).
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(bool secret_service = false);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }  // empty: it did not start
  // "DBUS_SESSION_BUS_ADDRESS=…"
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
  // True while the bus name has an owner.
  bool has_owner(const std::string& name) const;

 private:
  bool start(bool secret_service);
  void stop();

  std::string address_;
  pid_t pid_ = -1;
  std::optional<TempDir> keyrings_;
};

}  // namespace corvenal::test
