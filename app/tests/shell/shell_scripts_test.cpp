// scripts/run as a user calls it: "--help" and "--version" print only the
// program's answer when the build has nothing to do, while the lines of a
// build that did work still show. The build tool is a stand-in that answers
// as CMake 3.25 with Ninja 1.11 does; the program is the real one.
// scripts/test-env says why ctest finds no test in a tree built without them.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What `cmake --build` prints when every target is up to date: the check of
// the CONFIGURE_DEPENDS globs runs on every build.
constexpr const char* kUpToDate =
    "[0/2] Re-checking globbed directories...\nninja: no work to do.\n";
constexpr const char* kRebuilt =
    "[0/2] Re-checking globbed directories...\n[1/2] Building CXX object app/main.cpp.o\n"
    "[2/2] Linking CXX executable app/corvenal\n";

// A copy of the scripts with a stand-in `cmake` (configure is silent, as
// scripts/build asks; the build prints `build_says`), no package step, and
// the real program as the build's result.
struct ScriptTree {
  explicit ScriptTree(const std::string& build_says, int build_exit = 0) {
    for (const char* script : {"run", "build"}) {
      fs::create_directories(dir / "scripts");
      fs::copy_file(fs::path(CORVENAL_SOURCE_DIR) / "scripts" / script, dir / "scripts" / script);
    }
    dir.write("scripts/deps", "#!/bin/sh\nexit 0\n");
    dir.write("bin/cmake", "#!/bin/sh\n[ \"$1\" = --build ] || exit 0\nprintf '%s' '" +
                               build_says + "'\nexit " + std::to_string(build_exit) + "\n");
    for (const char* exe : {"scripts/deps", "bin/cmake"})
      fs::permissions(dir / exe, fs::perms::owner_all);
    fs::create_directories(dir / "build/app");
    fs::create_symlink(fs::read_symlink("/proc/self/exe").parent_path() / "corvenal",
                       dir / "build/app/corvenal");
  }
  test::ChildRun run(const std::string& arg) const {
    return test::run_child({(dir / "scripts/run").string(), arg},
                           {"PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")}, 60s);
  }
  test::TempDir dir;
};

}  // namespace

TEST(ScriptsRun, AnswersAloneWhenTheBuildHadNothingToDo) {
  const std::string version = std::string("Corvenal ") + CORVENAL_VERSION + "\n";
  ScriptTree tree(kUpToDate);
  auto v = tree.run("--version");
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, version);
  auto help = tree.run("--help");
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
  EXPECT_EQ(help.out.find("ninja"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("Re-checking"), std::string::npos) << help.out;

  // A build that did work says so.
  ScriptTree rebuilt(kRebuilt);
  auto after = rebuilt.run("--version");
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out,
            "[1/2] Building CXX object app/main.cpp.o\n[2/2] Linking CXX executable app/corvenal\n" +
                version);

  // A failed build stops there, with its lines.
  ScriptTree failed("[1/2] Building CXX object app/main.cpp.o\nFAILED: app/main.cpp.o\n", 1);
  auto broken = failed.run("--version");
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "[1/2] Building CXX object app/main.cpp.o\nFAILED: app/main.cpp.o\n");
}

// ctest 3.25 in a tree without tests prints this and ends with status 0.
TEST(ScriptsTestEnv, SaysWhenTheTreeWasBuiltWithoutTests) {
  test::TempDir dir;
  dir.write("bin/ctest", "#!/bin/sh\necho 'No tests were found!!!'\nexit 0\n");
  fs::permissions(dir / "bin/ctest", fs::perms::owner_all);
  const std::string note = "is built without the tests";
  struct Case {
    const char* cache;  // CMakeCache.txt's line, none when empty
    std::vector<std::string> command;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"CORVENAL_TESTS:BOOL=OFF", {"ctest", "--test-dir", "tree"}, true},
      {"CORVENAL_TESTS:BOOL=ON", {"ctest", "--test-dir", "tree"}, false},
      {"", {"ctest", "--test-dir", "tree"}, false},
      {"CORVENAL_TESTS:BOOL=OFF", {"true"}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "tree");
    fs::create_directories(dir / "tree");
    if (*c.cache) dir.write("tree/CMakeCache.txt", std::string(c.cache) + "\n");
    std::vector<std::string> argv = {CORVENAL_SOURCE_DIR "/scripts/test-env"};
    for (const auto& word : c.command)
      argv.push_back(word == "tree" ? (dir / "tree").string() : word);
    // A test environment of its own, as from a user's shell.
    auto run = test::run_child(
        argv, {"CORVENAL_TEST_BUS=", "PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH")},
        60s);
    SCOPED_TRACE(std::string(c.cache) + " " + c.command[0]);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find(note) != std::string::npos, c.noted) << run.err;
    if (c.noted)
      EXPECT_NE(run.err.find("scripts/build all or scripts/test builds them"), std::string::npos);
  }
}
