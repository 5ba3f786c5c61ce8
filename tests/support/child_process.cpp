/*
 * Starts programs with extra environment entries, collects their output through pipes and reaps
 * them before a deadline. run_child ties the pieces together: it spawns with spawn_child, drains
 * both pipes, and leaves what is still unreaped to wait_child and then SIGKILL. The bus code
 * builds on it: PrivateSessionBus starts dbus-daemon, keeps the address it prints, and hands that
 * address to later children as an environment entry. An exit code can be collected once per child,
 * so the steps that reap must not run twice for the same pid.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace corvenal::test {
namespace {

using namespace std::chrono;

// Keeps the '=', so "A=1=2" gives "A=". Without any '=', npos + 1 wraps to 0 and the name is
// empty.
std::string env_name(const std::string& kv) { return kv.substr(0, kv.find('=') + 1); }

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                  int out_fd, int err_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // Drops an inherited entry that env_extra names again, so the child does not see two values
    // for one name: "HOME=/a" with an extra "HOME=/b" leaves just the latter.
    for (const auto& x : env_extra) replaced = replaced || env_name(kv) == env_name(x);
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> a, e;
  // These pointers reach into argv and env, so neither vector may change until the spawn call has
  // returned. Both pointer arrays must end in a null.
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copy without close-on-exec, so the child keeps descriptors 1 and 2 even when
  // the originals were opened with O_CLOEXEC.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, and pid has no defined value
  // after a failure, hence the explicit -1.
  int failed = posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

int wait_child(pid_t pid, milliseconds limit) {
  // waitpid reads 0 or a negative pid as a group or as any child, so a failed spawn's -1 would
  // reap some unrelated process.
  if (pid <= 0) return -1;
  int code = -1;
  wait_until(
      [&] {
        int status = 0;
        // WNOHANG gives 0 while the child runs and -1 on an error, such as a child that was
        // already reaped. Both count as not ended, so the wait then lasts to its limit.
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        // A child ended by SIGKILL (9) gives 128 + 9 = 137.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return code;
}

ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                   milliseconds limit) {
  ChildRun run;
  int out[2], err[2];
  // Close-on-exec keeps other children from inheriting these ends; a stray copy of a write end
  // would hold back the end of file.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  pid_t pid = spawn_child(argv, env_extra, out[1], err[1]);
  // The parent must give up its write ends, or the reads below would not see end of file when the
  // child exits.
  close(out[1]);
  close(err[1]);
  if (pid <= 0) {
    close(out[0]);
    close(err[0]);
    return run;
  }
  const auto end = steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Reads until both pipes close, or the child has ended and nothing more is
  // waiting (a daemon it started may hold the pipes open).
  for (bool ended = false;;) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) break;
    // Waits in slices of at most 100 ms, so the child's exit is noticed even while something else
    // holds the pipes open. Once it has ended, a timeout of 0 just collects what is already
    // buffered.
    int ready = poll(fds, 2, ended ? 0 : int(std::min<long long>(left, 100)));
    if (ready < 0) break;
    if (ready == 0) {
      if (ended) break;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ended = true;
      }
      continue;
    }
    int open_fds = 0;
    for (int i = 0; i < 2; ++i) {
      // revents may be POLLHUP alone; the read then returns 0 and the pipe is closed. Setting fd
      // to -1 makes poll skip that entry from then on.
      if (fds[i].fd >= 0 && fds[i].revents) {
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, size_t(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
      if (fds[i].fd >= 0) ++open_fds;
    }
    if (open_fds == 0) break;
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // The pipes may close before the child exits, or the deadline may have passed without a reap. At
  // least 100 ms are granted, even when the time left is negative.
  if (run.exit_code == -1) {
    auto left = duration_cast<milliseconds>(end - steady_clock::now());
    run.exit_code = wait_child(pid, std::max(left, milliseconds(100)));
  }
  if (run.exit_code == -1) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child and discards its code, so exit_code stays -1 and the caller can tell
    // a timeout from an exit.
    wait_child(pid, seconds(10));
  }
  return run;
}

bool wait_until(const std::function<bool()>& done, milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  // The condition is tested before the clock, so it is checked at least once and once more after
  // the last sleep.
  while (!done()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

bool start_secret_service(std::vector<std::string> env, const std::filesystem::path& runtime_dir,
                          seconds limit) {
  std::error_code ec;
  std::filesystem::create_directories(runtime_dir, ec);
  // owner_all is mode 0700, the access a runtime directory is expected to have. Errors land in ec
  // and do not throw.
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all, ec);
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
  // A non-empty password: an empty one makes the daemon try to prompt. The
  // daemon command returns before the daemon owns its name.
  auto keyring = run_child(
      {"sh", "-c",
       "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1"
       " && gdbus wait --session --timeout " +
           std::to_string(limit.count()) + " org.freedesktop.secrets"},
      env, limit + seconds(5));
  // gdbus has its own timeout of `limit`; run_child gets five seconds more, so gdbus normally
  // reports the failure itself before it would be killed.
  return keyring.exit_code == 0;
}

PrivateSessionBus::PrivateSessionBus(bool secret_service) {
  // Twice at most: on a heavily loaded machine a keyring daemon has once
  // not owned its name at all (two test runs side by side).
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (start(secret_service)) return;
    // Clears the bus of the failed attempt, so the second one starts afresh; after two failures
    // address() is empty.
    stop();
    if (attempt == 1)
      std::fprintf(stderr, "the private bus's Secret Service did not start; trying once more\n");
  }
}

bool PrivateSessionBus::start(bool secret_service) {
  // With --fork the daemon detaches and the started command ends, so pclose does not wait for the
  // bus. The daemon is then no child of this process, and its pid has to come from the second line
  // printed.
  FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  char line[512];
  if (p && fgets(line, sizeof line, p)) address_ = line;
  if (p && fgets(line, sizeof line, p)) pid_ = std::atoi(line);
  if (p) pclose(p);
  // fgets keeps the line end, which would otherwise become part of the environment value.
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
    address_.pop_back();
  if (address_.empty() || !secret_service) return !address_.empty();
  keyrings_.emplace();
  return start_secret_service({env(), "XDG_DATA_HOME=" + keyrings_->path().string()},
                              keyrings_->path() / "run", seconds(45));
}

void PrivateSessionBus::stop() {
  // The keyring daemon leaves with its bus.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  // The destructor calls this again after a failed start. With pid_ reset, no signal goes to a
  // number that another process may have taken since.
  pid_ = -1;
  address_.clear();
  keyrings_.reset();
}

PrivateSessionBus::~PrivateSessionBus() { stop(); }

bool PrivateSessionBus::has_owner(const std::string& name) const {
  auto run =
      run_child({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                {env()}, seconds(10));
  // The exit code tells whether the bus answered at all; the printed boolean holds the answer
  // itself.
  return run.exit_code == 0 && run.out.find("boolean true") != std::string::npos;
}

std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  // Reads until end or error, without asking for a size first, since /proc files commonly report
  // 0. Appending by length keeps NUL bytes, such as those between the arguments in cmdline.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace corvenal::test
