// The real program's "--help" and "--version": answered at once with exit
// code 0 and nothing started, with and without a running instance, which
// they never reach. An unknown option ends it the same way, with the usage
// on standard error and exit code 2. Other arguments keep their handling.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "shell/cli.hpp"
#include "support/child_process.hpp"
#include "support/lab_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The program is looked up beside the test's own executable, so the working directory does not
// matter.
std::string program() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "corvenal").string();
}

// A file that cannot be opened reads as empty text, so callers that need the file must check that
// it exists first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kVersion = std::string("Corvenal ") + CORVENAL_VERSION + "\n";

// The defaults are those of a successful answer, exit code 0 and nothing on standard error, so
// such cases give only the arguments and the output.
struct Asked {
  std::vector<std::string> args;  // after the program's path
  std::string out;
  int code = 0;
  std::string err;
};

std::string refused(const std::string& option) {
  return "corvenal: unknown option " + option + "\n" + usage_text();
}

std::string no_node(const std::string& word) {
  return "corvenal: --pair needs a node name, not " + word + "\n" + usage_text();
}

// Both process tests below run this list, once with no instance and once beside a running one.
// Each entry must end by itself: a plain launch would start the program and hold the run until its
// time limit.
std::vector<Asked> asked_cases() {
  return {{{"--help"}, usage_text()},
          {{"-h"}, usage_text()},
          {{"--version"}, kVersion},
          {{"--autostart", "--help"}, usage_text()},
          {{"--pair", "alpha", "--version"}, kVersion},
          {{"--bogus"}, "", 2, refused("--bogus")},
          {{"--help=1"}, "", 2, refused("--help=1")},
          {{"--pair", "alpha", "-x"}, "", 2, refused("-x")},
          {{"--pair", "--help"}, "", 2, no_node("--help")},
          {{"--autostart", "--pair", "-x"}, "", 2, no_node("-x")}};
}

std::vector<std::string> with_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// Arguments are judged from left to right, and the first that decides wins. In "--pair alpha
// --bogus", "alpha" is taken as the node, so "--bogus" is the unknown option. In "--pair --help"
// the word after "--pair" begins with "-", so it is reported as a bad node name and does not ask
// for help. A word without a dash, an empty node and a "--pair" at the end all leave the answer at
// Run.
TEST(ShellCli, WhichArgumentsAskForHelpOrTheVersion) {
  const struct {
    std::vector<std::string> args;
    CliRequest want;
    std::string option = {};  // the unknown one
  } cases[] = {
      {{"corvenal"}, CliRequest::Run},
      {{"--help"}, CliRequest::Run},  // the program's own path never counts
      {{"corvenal", "--help"}, CliRequest::Help},
      {{"corvenal", "--version"}, CliRequest::Version},
      {{"corvenal", "--autostart", "--version"}, CliRequest::Version},
      {{"corvenal", "--version", "--help"}, CliRequest::Version},
      {{"corvenal", "--pair", "alpha", "--help"}, CliRequest::Help},
      // A node name never begins with "-".
      {{"corvenal", "--pair", "--help"}, CliRequest::PairWithoutNode, "--help"},
      {{"corvenal", "--pair", "--version"}, CliRequest::PairWithoutNode, "--version"},
      {{"corvenal", "--pair", "-"}, CliRequest::PairWithoutNode, "-"},
      {{"corvenal", "--pair", "--pair"}, CliRequest::PairWithoutNode, "--pair"},
      {{"corvenal", "--help", "--pair", "-x"}, CliRequest::Help},  // the first decides
      {{"corvenal", "--pair", ""}, CliRequest::Run},
      {{"corvenal", "--pair", "localhost"}, CliRequest::Run},  // refused by the pairing page
      {{"corvenal", "--pair"}, CliRequest::Run},
      {{"corvenal", "-h"}, CliRequest::Help},
      {{"corvenal", "--autostart", "-h"}, CliRequest::Help},
      {{"corvenal", "version"}, CliRequest::Run},  // not an option
      {{"corvenal", "alpha", "--autostart"}, CliRequest::Run},
      {{"corvenal", "--pair", "-x"}, CliRequest::PairWithoutNode, "-x"},
      {{"corvenal", "--helpme"}, CliRequest::Unknown, "--helpme"},
      {{"corvenal", "--help=1"}, CliRequest::Unknown, "--help=1"},
      {{"corvenal", "--bogus"}, CliRequest::Unknown, "--bogus"},
      {{"corvenal", "--autostart=1"}, CliRequest::Unknown, "--autostart=1"},
      {{"corvenal", "-H"}, CliRequest::Unknown, "-H"},
      {{"corvenal", "-"}, CliRequest::Unknown, "-"},
      {{"corvenal", "--"}, CliRequest::Unknown, "--"},
      {{"corvenal", "--pair", "alpha", "--bogus"}, CliRequest::Unknown, "--bogus"},
      {{"corvenal", "--bogus", "--help"}, CliRequest::Unknown, "--bogus"},  // the first decides
      {{"corvenal", "--version", "--bogus"}, CliRequest::Version},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // The marker shows up in the failure message if a refusal does not fill in the option. For the
    // other answers its value is not checked.
    std::string option = "untouched";
    EXPECT_EQ(cli_request(c.args, &option), c.want) << shown;
    if (c.want == CliRequest::Unknown || c.want == CliRequest::PairWithoutNode) {
      EXPECT_EQ(option, c.option) << shown;
    }
  }
  // The wording built here is the same that the process tests expect on standard error, so the
  // function and the real program are held to one text.
  EXPECT_EQ(usage_error_text(CliRequest::Unknown, "--bogus"), refused("--bogus"));
  EXPECT_EQ(usage_error_text(CliRequest::PairWithoutNode, "--help"), no_node("--help"));
  const std::string usage = usage_text();
  EXPECT_EQ(usage.rfind("Usage: corvenal [--autostart] [--pair NODE]\n", 0), 0u) << usage;
  // The line break and two spaces in front tie each match to the start of a line in the option
  // list. Without them the usage line at the top, which also names "--autostart" and "--pair
  // NODE", could satisfy the search.
  for (const char* option :
       {"\n  --autostart ", "\n  --pair NODE ", "\n  -h, --help ", "\n  --version "})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

TEST(ShellCli, HelpVersionAndUnknownOptionsAnswerWithoutStarting) {
  test::TempDir dir;
  test::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Neither folder is created here, so finding one afterwards would mean that the program had got
  // far enough to write. The private bus does the same for the instance's name.
  const std::vector<std::string> env = {"APPDATA=" + (dir / "appdata").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "xdg").string(), bus.env()};
  for (const auto& c : asked_cases()) {
    auto run = test::run_child(with_program(c.args), env, 15s);
    EXPECT_EQ(run.exit_code, c.code) << c.args.back();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // No data folder, log or autostart entry: nothing started.
  EXPECT_FALSE(fs::exists(dir / "appdata"));
  EXPECT_FALSE(fs::exists(dir / "xdg"));
  EXPECT_FALSE(bus.has_owner(CORVENAL_IDENTIFIER));
}

TEST(ShellCli, HelpVersionAndUnknownOptionsLeaveARunningInstanceAlone) {
  test::TempDir dir;
  test::LabFixture lab;
  test::PrivateSessionBus bus(true);
  ASSERT_FALSE(bus.address().empty());
  dir.write("appdata/corvenal/config.json", lab.config_json());
  // The script's folder comes first in PATH, so the instance finds this "op" before an installed
  // one. It needs the execute permission to be found that way.
  auto op = dir.write("bin/op", test::fake_op_script());
  fs::permissions(op, fs::perms::owner_all);
  const std::vector<std::string> env = {
      "APPDATA=" + (dir / "appdata").string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
      "XDG_DATA_HOME=" + (dir / "xdg-data").string(), bus.env(),
      // Nothing listens there: the instance's update check stays on this machine.
      "CORVENAL_TEST_UPDATE_FEED=https://127.0.0.1:1/latest.json",
      "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")};
  const auto log = dir / "appdata/corvenal/corvenal.log";

  pid_t instance = test::spawn_child({program()}, env);
  ASSERT_GT(instance, 0);
  // The name on the bus marks the instance as running. Asking before it is taken would only repeat
  // the previous test.
  ASSERT_TRUE(test::wait_until([&] { return bus.has_owner(CORVENAL_IDENTIFIER); }, 60s));
  // A log that is not there yet would read as empty, and as any text begins with an empty one, the
  // comparison at the end would prove nothing.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(log); }, 30s));
  const std::string before = slurp(log);

  for (const auto& c : asked_cases()) {
    auto run = test::run_child(with_program(c.args), env, 15s);
    EXPECT_EQ(run.exit_code, c.code) << c.args.back();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // A plain second launch is handed over and logged by the instance; the
  // asks before it were not.
  EXPECT_EQ(test::run_child({program()}, env, 30s).exit_code, 0);
  // The launched process may exit before the instance has written its line, so the log is polled
  // instead of read once.
  EXPECT_TRUE(test::wait_until(
      [&] { return slurp(log).find("second launch: ") != std::string::npos; }, 30s))
      << slurp(log);
  const std::string after = slurp(log);
  // Exactly one line is the proof for the asks as well: had one of the ten been handed over, the
  // count would be higher.
  EXPECT_EQ(count(after, "second launch: "), 1u) << after;
  // The earlier text must still be the beginning of the log. A second process opening the file
  // afresh would have cut it, even if new lines followed.
  EXPECT_EQ(after.rfind(before, 0), 0u) << "the instance's log was emptied";
  EXPECT_TRUE(bus.has_owner(CORVENAL_IDENTIFIER));

  ::kill(instance, SIGTERM);
  // The instance gets time to end before the bus, the lab and the folder it uses are torn down,
  // which happens as this function returns.
  test::wait_child(instance, 10s);
}
