// The demo's lab program started on loopback and reached through the
// program's own clients: the pairing quick task gives every lab node a link
// and its QR code, the link's agent server trades it once for an access
// token, and the update feed offers nothing newer than this build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvenal/agents/pairing.hpp"
#include "corvenal/agents/wendra.hpp"
#include "corvenal/ground/config.hpp"
#include "corvenal/health/summary.hpp"
#include "corvenal/services/beszel.hpp"
#include "corvenal/services/semaphore.hpp"
#include "demo_lab_services.hpp"
#include "support/child_process.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "update/updater.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One run of build/app/demo_lab with its own bus and Secret Service.
class DemoLabProcess {
 public:
  DemoLabProcess() {
    if (bus_.address().empty() || pipe(out_) != 0) return;
    const std::string lab =
        (fs::read_symlink("/proc/self/exe").parent_path() / "demo_lab").string();
    pid_ = test::spawn_child({lab, data().string()}, {bus_.env()}, out_[1], err_file());
    close(out_[1]);
    close(err_fd_);
    // "CA=…", "FEED=…", then "ready: …". Generous: a loaded machine took
    // over 30 s to start the lab (key, certificate, keyring entries).
    const auto end = std::chrono::steady_clock::now() + 120s;
    std::string text;
    while (text.find("\nready: ") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      ssize_t n = read(out_[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    ca = value(text, "CA=");
    feed = value(text, "FEED=");
    ready = value(text, "ready: ");
    if (auto c = Config::load(data() / "config.json")) config = c.value().clone();
  }
  ~DemoLabProcess() {
    stop(SIGTERM);
    close(out_[0]);
  }
  // The lab's exit code after the signal.
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int code = test::wait_child(pid_, 20s);
    if (code == -1) {
      ::kill(pid_, SIGKILL);
      test::wait_child(pid_, 10s);
    }
    pid_ = -1;
    return code;
  }
  std::string errors() const {
    if (bus_.address().empty()) return "no private D-Bus session with a Secret Service in time";
    return dir_.read("lab.err");
  }
  // The program's data folder, as the demo sets it up.
  fs::path data() const { return dir_ / "appdata/corvenal"; }
  // The environment scripts/demo gives the program.
  std::vector<std::string> program_env() const {
    return {"APPDATA=" + (dir_ / "appdata").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "xdg").string(),
            bus_.env(),
            "CORVENAL_TEST_CA_FILE=" + ca,
            "CORVENAL_TEST_UPDATE_FEED=" + feed,
            "CORVENAL_BRIDGE_TRACE=1"};
  }
  bool started() const { return pid_ > 0 && !ca.empty() && !ready.empty(); }

  std::string ca, feed, ready;
  Config config = Config::defaults();

 private:
  static std::string value(const std::string& text, const std::string& key) {
    const std::string lines = "\n" + text;
    size_t at = lines.find("\n" + key);
    if (at == std::string::npos) return {};
    size_t begin = at + 1 + key.size();
    return lines.substr(begin, lines.find('\n', begin) - begin);
  }
  int err_file() {
    fs::create_directories(dir_.path());
    err_fd_ = ::open((dir_ / "lab.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return err_fd_;
  }

  test::TempDir dir_;
  test::PrivateSessionBus bus_{true};
  int out_[2] = {-1, -1};
  int err_fd_ = -1;
  pid_t pid_ = -1;
};

class DemoLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab_.started()) << lab_.errors();
    HttpOptions o = http_defaults();
    o.ca_file = lab_.ca;  // the lab's own certificate
    o.timeout = std::chrono::milliseconds(10000);
    set_http_defaults(o);
    http_ = http_client().value();
  }
  Result<PairReply> pair(const std::string& node) {
    SemaphoreClient semaphore(http_, lab_.config.semaphore_url, lab_.config.semaphore_project);
    return request_pairing_link(semaphore, "lab-semaphore-token", node, clock_, unfinished_);
  }

  // One poll of the lab as the program makes it: its readers, then the
  // snapshot the page and the tray are drawn from.
  Snapshot poll() {
    BeszelClient beszel(http_, lab_.config.beszel_url);
    SemaphoreClient semaphore(http_, lab_.config.semaphore_url, lab_.config.semaphore_project);
    PollInputs in;
    auto systems = beszel.systems("lab-beszel-identity", "lab-beszel-password");
    auto stats = beszel.history("lab-beszel-identity", "lab-beszel-password", 60);
    auto tasks = semaphore.last_tasks("lab-semaphore-token");
    EXPECT_TRUE(systems.ok()) << systems.error().display();
    EXPECT_TRUE(stats.ok()) << stats.error().display();
    EXPECT_TRUE(tasks.ok()) << tasks.error().display();
    if (systems) in.systems = systems.value();
    if (stats) in.stats = stats.value();
    if (tasks) in.tasks = tasks.value();
    return build_snapshot(std::move(in), lab_.config.thresholds, system_clock()->now_utc());
  }

  DemoLabProcess lab_;
  HttpClientPtr http_;
  test::FakeClock clock_;
  PairingTasks unfinished_;
};

}  // namespace

// The alert, the gauge and the tray show a node's readings; its charts must
// end at the same values, as a hub's last statistics record does.
TEST_F(DemoLab, EveryChartEndsAtItsNodesReading) {
  const Snapshot s = poll();
  size_t up = 0;
  for (const auto& node : s.nodes) {
    if (node.status != "up") continue;
    ++up;
    auto series = std::find_if(s.history.begin(), s.history.end(),
                               [&](const HistorySeries& h) { return h.id == node.id; });
    ASSERT_NE(series, s.history.end()) << node.name;
    ASSERT_FALSE(series->points.empty()) << node.name;
    const HistoryPoint& last = series->points.back();
    EXPECT_EQ(last.cpu, node.cpu) << node.name;
    EXPECT_EQ(last.memory, node.memory) << node.name;
    EXPECT_EQ(last.temp, node.temp) << node.name;
    EXPECT_EQ(last.load, node.load) << node.name;
  }
  EXPECT_EQ(up, 2u);
}

// Runs started in the past keep their times from one poll to the next, and
// every run carries its template's name, as Semaphore sends it.
TEST_F(DemoLab, RunsKeepTheirTimesAndNamesAcrossPolls) {
  const Snapshot first = poll();
  // The lab's times are whole seconds: let the clock pass one.
  const auto second_of = [] { return system_clock()->now_utc().secs; };
  const int64_t at = second_of();
  ASSERT_TRUE(test::wait_until([&] { return second_of() > at; }, 5s));
  const Snapshot second = poll();
  ASSERT_FALSE(first.recent.empty());
  // As the page gets them.
  const auto runs_json = [](const std::vector<TaskRow>& rows) {
    json::Writer w;
    w.begin_array();
    for (const auto& row : rows) write_json(w, row);
    w.end_array();
    return std::move(w).str();
  };
  EXPECT_EQ(runs_json(second.recent), runs_json(first.recent));
  for (const auto& run : second.recent) {
    EXPECT_FALSE(run.name.rfind("Template ", 0) == 0) << run.name;
    EXPECT_FALSE(run.name.empty());
  }
}

TEST_F(DemoLab, PairingGivesEveryNodeAQrCodeAndALinkGoodForOneToken) {
  for (const std::string node : {"alpha", "beta", "gamma"}) {
    auto reply = pair(node);
    ASSERT_TRUE(reply.ok()) << node << ": " << reply.error();
    EXPECT_EQ(reply->node, node);
    EXPECT_EQ(reply->url.rfind("https://localhost:", 0), 0u) << reply->url;
    EXPECT_EQ(reply->qr_svg, render_qr_svg(reply->url).value());
    ASSERT_TRUE(reply->expires.has_value());
    EXPECT_GT(reply->expires->secs, std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    EXPECT_NE(lab_.ready.find(wendra::parse_pairing_link(reply->url)->base), std::string::npos)
        << "the agent server is not among the printed addresses";

    auto token = wendra::exchange_token(*http_, reply->url, clock_);
    ASSERT_TRUE(token.ok()) << node << ": " << token.error();
    auto shell = wendra::fetch_shell(*http_, token.value());
    EXPECT_TRUE(shell.ok()) << (shell.ok() ? "" : shell.error().display());
    // The bootstrap token is good once.
    auto again = wendra::exchange_token(*http_, reply->url, clock_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Wendra refused the pairing link (HTTP 400)");
  }
}

TEST_F(DemoLab, PairingANodeOutsideTheLabFailsWithTheTasksOutput) {
  auto reply = pair("delta");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("Task #", 0), 0u) << reply.error();
  EXPECT_NE(reply.error().find(" error: "), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find("no hosts to target"), std::string::npos) << reply.error();
}

TEST_F(DemoLab, UpdateFeedOffersNothingNewer) {
  EXPECT_NE(lab_.ready.find(lab_.feed), std::string::npos);
  UpdaterSettings settings = built_in_updater_settings();
  settings.endpoints = {lab_.feed};
  UpdaterOptions options;
  options.ca_file = lab_.ca;
  auto updater = build_updater(settings, options, nullptr);
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto found = updater.value()->check();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_FALSE(found.value().has_value());
  // The same feed offers an update to an older build: the check is real.
  settings.current_version = "0.0.1";
  auto older = build_updater(settings, options, nullptr).value()->check();
  ASSERT_TRUE(older.ok()) << older.error();
  EXPECT_TRUE(older.value().has_value());
}

// The lab's services answer from the lab's own records on their request
// threads until they stop, so the records must outlive them: requests keep
// coming while the lab is taken down, and the sanitizers see any that
// reaches records already gone.
TEST(DemoLabStop, ServicesNeverOutliveTheirRecords) {
  test::trust_test_cert();
  auto lab = std::make_unique<demo::DemoLab>();
  const std::string tasks = lab->lab.semaphore.base() + "/api/project/7/tasks";
  auto client = http_client().value();
  for (int i = 0; i < 20; ++i) {
    auto started = client->send(HttpRequest{"POST",
                                            tasks,
                                            {{"Content-Type", "application/json"}},
                                            R"({"template_id":12,"params":{"limit":["alpha"]}})"});
    ASSERT_TRUE(started.ok() && started->status == 201);
  }
  std::atomic<bool> gone{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i)
    askers.emplace_back([&] {
      auto own = http_client().value();
      while (!gone) {
        auto r = own->send(HttpRequest{"GET", tasks + "/310"});
        if (r.ok() && r->status == 200) ++answered;
      }
    });
  for (int i = 0; i < 6000 && answered < 20; ++i) std::this_thread::sleep_for(5ms);
  lab.reset();
  gone = true;
  for (auto& t : askers) t.join();
  EXPECT_GE(answered.load(), 20);
}

TEST(DemoLabStop, EndsQuietlyOnEachStopSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    DemoLabProcess lab;
    ASSERT_TRUE(lab.started()) << lab.errors();
    EXPECT_EQ(lab.stop(sig), 0) << strsignal(sig);
    EXPECT_EQ(lab.errors(), "") << strsignal(sig);
    EXPECT_FALSE(fs::exists(lab.ca)) << "the lab's certificate was left behind";
  }
}

// What the demo's user sees: the real program started with "--pair alpha"
// against the lab gets its pairing reply (link and QR code) on the page.
TEST(DemoLabProgram, PairPageGetsItsReply) {
  DemoLabProcess lab;
  ASSERT_TRUE(lab.started()) << lab.errors();
  const std::string program =
      (fs::read_symlink("/proc/self/exe").parent_path() / "corvenal").string();
  pid_t pid = test::spawn_child({program, "--pair", "alpha"}, lab.program_env());
  ASSERT_GT(pid, 0);
  const auto log = lab.data() / "corvenal.log";
  auto log_text = [&] {
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(test::wait_until(
      [&] { return log_text().find("bridge: invoke pair -> ") != std::string::npos; }, 60s))
      << log_text();
  EXPECT_NE(log_text().find("bridge: invoke pair -> ok"), std::string::npos) << log_text();
  ::kill(pid, SIGTERM);
  test::wait_child(pid, 10s);
}

namespace {

// Reads from fd until `text` has arrived or the limit passed; all read so far.
std::string read_until(int fd, std::string& got, const std::string& text,
                       std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// The text between `before` and the next `after` in text; empty when absent.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  size_t at = text.find(before);
  if (at == std::string::npos) return {};
  at += before.size();
  size_t end = text.find(after, at);
  return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Processes whose environment names the given D-Bus session.
std::vector<std::string> processes_on_bus(const std::string& address) {
  const std::string wanted = "DBUS_SESSION_BUS_ADDRESS=" + address;
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = corvenal::test::read_proc_file(it->path() / "environ");
    for (size_t at = 0; at < env.size();) {
      size_t nul = env.find('\0', at);
      if (nul == std::string::npos) nul = env.size();
      if (env.compare(at, nul - at, wanted) == 0) {
        out.push_back(pid + " " + corvenal::test::read_proc_file(it->path() / "comm"));
        break;
      }
      at = nul + 1;
    }
  }
  return out;
}

}  // namespace

// The demo as scripts/demo starts it once built, on an Xvfb display of its
// own: the notification daemon that the demo's bus starts on demand (dunst)
// must reach that display and show the program's first notification. Once
// stopped, the program's log and the demo's own output are where the demo's
// last line says.
TEST(DemoStart, NotificationsShowOnTheDemosOwnDisplay) {
  test::TempDir dir;
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path demo_log = dir / "demo.log";
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = test::spawn_child(
      {CORVENAL_SOURCE_DIR "/scripts/demo-start", build.string(), demo_log.string()},
      {"DISPLAY=", "WAYLAND_DISPLAY="}, out[1]);
  close(out[1]);
  ASSERT_GT(pid, 0);
  std::string said;
  read_until(out[0], said, "Stop: Ctrl-C", 45s);
  const fs::path data = between(said, "Data folder: ", " (the program's log");
  const std::string bus = between(said, "(DBUS_SESSION_BUS_ADDRESS=", ")\n");
  ASSERT_FALSE(data.empty() || bus.empty()) << said << file_text(demo_log);
  const std::string bus_env = "DBUS_SESSION_BUS_ADDRESS=" + bus;

  // The first poll raises "alpha needs attention"; the bus then starts the
  // notification server, or fails to.
  const auto log = [&] { return file_text(data / "corvenal.log"); };
  const auto server_runs = [&] {
    auto run =
        test::run_child({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.Notifications"},
                        {bus_env}, 10s);
    return run.exit_code == 0 && run.out.find("boolean true") != std::string::npos;
  };
  EXPECT_TRUE(test::wait_until(
      [&] { return log().find("notification failed") != std::string::npos || server_runs(); }, 40s))
      << log();
  // What dunst counts: waiting, shown and in its history.
  const auto notifications = [&] {
    auto run = test::run_child({"dunstctl", "count"}, {bus_env}, 10s);
    int total = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      auto colon = line.rfind(':');
      if (colon != std::string::npos) total += std::atoi(line.c_str() + colon + 1);
    }
    return total;
  };
  EXPECT_TRUE(test::wait_until([&] { return notifications() > 0; }, 15s)) << log();
  EXPECT_EQ(log().find("notification failed"), std::string::npos) << log();
  EXPECT_EQ(file_text(demo_log).find("notification failed"), std::string::npos);

  // Ctrl-C's neighbour SIGTERM stops everything the demo started.
  const std::string logged = log();
  ASSERT_FALSE(logged.empty());
  ::kill(pid, SIGTERM);
  EXPECT_EQ(test::wait_child(pid, 15s), 0);
  read_until(out[0], said, "Demo stopped", 5s);
  close(out[0]);
  // The closing line comes in one write.
  const std::string closing = said.substr(std::min(said.find("Demo stopped"), said.size()));
  const fs::path kept = between(closing, "The program's log: ", ";");
  ASSERT_FALSE(kept.empty()) << said;
  EXPECT_EQ(kept, between(said, "the program's log is then kept as ", "\n")) << said;
  // The demo's own output, which the closing line names too, holds the lab's
  // and the bus's lines even when nothing was installed or built.
  const std::string own = file_text(demo_log);
  EXPECT_EQ(between(closing, "the demo's own output: ", "\n"), demo_log.string()) << said;
  EXPECT_NE(own.find("demo_lab: ready: "), std::string::npos) << own;
  EXPECT_NE(own.find("D-Bus session " + bus), std::string::npos) << own;
  // All the program wrote while it ran, then what it wrote on its way out.
  EXPECT_EQ(file_text(kept).rfind(logged, 0), 0u) << file_text(kept);
  std::vector<std::string> left;
  EXPECT_TRUE(test::wait_until(
      [&] {
        left = processes_on_bus(bus);
        return left.empty();
      },
      15s))
      << ::testing::PrintToString(left);
  EXPECT_FALSE(fs::exists(data));
}
