#include "secrets/op_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace corvenal {
namespace {

std::string os_text(int code) { return std::system_category().message(code); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends close on exec, so children started by other threads at the same
// time never inherit them (an inherited write end would hold off EOF).
bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = p[0];
  write_end.fd = p[1];
  return true;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Reads both pipes until both are closed; poll() keeps a full stderr pipe
// from blocking a tool that writes a lot before its answer.
void drain(Fd& out_fd, Fd& err_fd, ProcessOutput& result) {
  pollfd fds[2] = {{out_fd.fd, POLLIN, 0}, {err_fd.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  Fd* owners[2] = {&out_fd, &err_fd};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // closing our ends below lets the child finish
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
        fds[i].fd = -1;
        --open;
      }
    }
  }
  out_fd.reset();
  err_fd.reset();
}

}  // namespace

Result<ProcessOutput> run_captured(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return err(os_text(ENOENT));
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return err(os_text(errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.fd, 2);
  // A new session: no controlling terminal for the tool to prompt on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // glibc reports a failed exec (missing program, no permission) here.
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), environ);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return err(os_text(rc));

  ProcessOutput result;
  drain(out_r, err_r, result);

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return err(os_text(errno));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  } else {
    result.exit_code = -1;
  }
  return result;
}

std::vector<std::string> op_read_arguments(const std::string& program, const std::string& reference,
                                           const std::string& account) {
  std::vector<std::string> args{program, "read", reference};
  if (!account.empty()) {
    args.emplace_back("--account");
    args.push_back(account);
  }
  return args;
}

Result<std::string> op_read(const std::string& program, const std::string& reference,
                            const std::string& account) {
  auto ran = run_captured(op_read_arguments(program, reference, account));
  if (!ran) return err("couldn't run the 1Password CLI (op): " + ran.error());
  if (ran->exit_code != 0) return err("1Password: " + trim_white_space(utf8_lossy(ran->err)));
  return trim_white_space(utf8_lossy(ran->out));
}

}  // namespace corvenal
