// The real program with links planted in its data folder, beforehand, at
// the name of every file it writes there: each link's target outside the
// folder stays as it was (or is not created), and the history is still
// saved as a regular file of the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "program_run.hpp"

using namespace corvenal;
using namespace corvenal::test;
using namespace std::chrono_literals;

namespace {

// Every file the program writes in its data folder. config.json is written
// only when missing; it is planted as a link to a copy of the lab's own
// settings, which the program may read through the link. A dangling
// config.json would send the program to the built-in addresses, off this
// machine: the core's config tests cover that link.
const char* const kWritten[] = {".first-run-done", "corvenal.log", "wendra-history.json",
                                "wendra-history.json.tmp", "config.json"};

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

TEST(ShellDataFiles, NothingIsWrittenThroughALinkPlantedInTheDataFolder) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling links" : "links to files outside the folder");
    ProgramRun run;
    const fs::path outside = run.dir / "outside";
    fs::create_directories(outside);
    const std::string config = slurp(run.data / "config.json");
    std::map<std::string, std::string> before;  // target's name -> its text
    for (const char* name : kWritten) {
      const fs::path entry = run.data / name;
      if (std::string(name) == "config.json" && dangling) continue;
      fs::remove(entry);
      if (!dangling) {
        before[name] = std::string(name) == "config.json" ? config : "outside: " + std::string(name);
        std::ofstream(outside / name, std::ios::binary) << before[name];
      }
      fs::create_symlink(outside / name, entry);
    }

    ASSERT_NO_FATAL_FAILURE(run.start());
    const fs::path history = run.data / "wendra-history.json";
    // The first poll saves the history.
    EXPECT_TRUE(wait_for([&] { return is_regular(history); }, 60s))
        << "wendra-history.json is not a regular file of the folder";
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(wait_exit(run.pid, 20s), 0);
    run.pid = -1;

    EXPECT_TRUE(is_regular(history));
    EXPECT_NE(slurp(history).find("{\"nodes\":{"), std::string::npos) << slurp(history);
    for (const char* name : kWritten) {
      SCOPED_TRACE(name);
      if (dangling) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / name))) << "created through a link";
      } else {
        EXPECT_EQ(slurp(outside / name), before[name]) << "written through a link";
      }
    }
    // The links the program does not replace stay where they were; the
    // temporary's is gone.
    for (const char* name : {".first-run-done", "corvenal.log"})
      EXPECT_TRUE(is_link(run.data / name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.data / "wendra-history.json.tmp")));
  }
}
