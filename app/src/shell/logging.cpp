/*
 * Picks one log destination at start-up and installs it together with a level that the caller
 * supplies. Preparing the file yields a descriptor or -1, and that single value decides between
 * the file sink and coloured standard error. The file sink then owns the descriptor until it is
 * destroyed.
 */
#include "shell/logging.hpp"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "corvenal/ground/log.hpp"
#include "ground/data_dir.hpp"

namespace corvenal {
namespace {

// Writes formatted records to a file descriptor it owns.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  // The base class calls this with its mutex held, so records from several threads do not mix even
  // when one needs several writes.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      // An error drops the rest of the record, since a sink has nowhere to report it. A short
      // write continues instead: 60 of 100 bytes written leaves 40 for the next round.
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Records go straight to write(), so no buffer of the program's own waits to be flushed.
  void flush_() override {}

 private:
  int fd_;
};

std::unique_ptr<spdlog::formatter> formatter() {
  return std::make_unique<spdlog::pattern_formatter>(log::kPattern, spdlog::pattern_time_type::utc);
}

int open_log_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The mode given to open() applies only to a newly created file, so fchmod also narrows one left
  // from an earlier start. Anything but a regular file, such as a device, is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<spdlog::level::level_enum> parse_log_filter(const std::string& text) {
  using L = spdlog::level::level_enum;
  static const std::pair<const char*, L> names[] = {
      {"trace", L::trace}, {"debug", L::debug},       {"info", L::info},
      {"warn", L::warn},   {"warning", L::warn},      {"error", L::err},
      {"err", L::err},     {"critical", L::critical}, {"off", L::off}};
  std::string lower;
  // Only ASCII letters are folded, independent of the locale; "WARN" matches, but text with
  // surrounding spaces does not.
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const auto& [name, level] : names)
    if (lower == name) return level;
  return std::nullopt;
}

spdlog::level::level_enum log_filter_from_env() {
  const char* v = std::getenv(kLogFilterVar);
  if (!v) return spdlog::level::info;
  return parse_log_filter(v).value_or(spdlog::level::info);
}

LogTarget setup_logging(const std::filesystem::path& data_dir, spdlog::level::level_enum level) {
  int fd = -1;
  // A failed folder leaves fd at -1, the same value a failed open gives, so both take the fallback
  // below.
  if (ensure_data_dir(data_dir)) fd = open_log_file(data_dir / kLogFile);
  spdlog::sink_ptr sink;
  LogTarget target = LogTarget::File;
  if (fd >= 0) {
    sink = std::make_shared<FdSink>(fd);
  } else {
    // An empty NO_COLOR counts as unset. Otherwise colour is forced, even when standard error is
    // not a terminal.
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::always;
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    target = LogTarget::Stderr;
  }
  if (target == LogTarget::File) {
    sink->set_formatter(formatter());
  } else {
    // The level word is the coloured range.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
  }
  log::configure({sink}, level);
  return target;
}

}  // namespace corvenal
