#include "update/installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corvenal/ground/log.hpp"

extern char** environ;

namespace corvenal {
namespace {

std::string sys_error(const char* what, int e) {
  return std::string(what) + ": " + std::strerror(e);
}

// Waits for end of file on fd 3: the write end lives only in the old process,
// so it closes when that process has exited. The short pause lets the bus
// release the old instance's single-instance name first; otherwise the new
// program could hand its arguments to the dying one and exit. Arguments come
// as argv only.
constexpr const char* kWaitThenRun = "read -r _ <&3; exec 3<&-; sleep 1; exec \"$@\"";

}  // namespace

Status<> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600, never an existing file
  if (fd < 0) return err(sys_error("create the new program file", errno));
  auto fail = [&](const char* what) -> Status<> {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err(sys_error(what, e));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write the new program file");
    done += size_t(n);
  }
  if (::fchmod(fd, 0755) != 0) return fail("make the new program executable");
  if (::fsync(fd) != 0) return fail("flush the new program file");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return err(sys_error("close the new program file", e));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return err(sys_error("replace the program", e));
  }
  // The rename itself must reach the disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_unit();
}

std::vector<std::string> restart_arguments(bool dashboard_open) {
  if (dashboard_open) return {};
  return {"--autostart"};
}

Status<> start_after_exit(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(sys_error("start the new program", errno));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The helper gets only the read end (as fd 3); its own session keeps it
  // alive when this process goes.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string prog = program.string();
  std::vector<const char*> argv = {"/bin/sh", "-c", kWaitThenRun, "corvenal-restart", prog.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return err(sys_error("start the new program", rc));
  }
  // fds[1] stays open (close-on-exec) until this process ends.
  return ok_unit();
}

Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("find the program's executable: " + ec.message());
  return p;
}

void exit_for_restart() {
  log::get("corvenal::updates")->flush();
  ::_exit(0);
}

Status<> ExecutableInstaller::install(std::string_view bytes) {
  if (auto replaced = replace_executable(executable_, bytes); !replaced) return replaced;
  const std::vector<std::string> args = args_ ? args_() : std::vector<std::string>{};
  if (auto started = start_after_exit(executable_, args); !started) return started;
  exit_();
  return ok_unit();
}

}  // namespace corvenal
