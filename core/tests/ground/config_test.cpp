/*
 * Checks how the configuration is loaded from a JSON file, how a missing file is first written,
 * and how the runners page address is built from the loaded values. Each test works in its own
 * temporary folder, calls Config::load on a path there, and compares the result and what is left
 * on disk. The common rule is that load writes just when nothing exists at the path: whatever is
 * already there, readable or not, stays as it was. A table of file texts covers what the parser
 * accepts and the wording of its errors.
 */
#include "corvenal/ground/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvenal {
namespace {

using test::TempDir;

TEST(Config, MissingFileIsCreatedWithDefaults) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so load has to create the parent folders too.
  auto path = dir / "a/b/config.json";
  auto c = Config::load(path);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*c, Config::defaults());
  std::string text = dir.read("a/b/config.json");
  // Compared byte for byte: key order, two-space indent, whole thresholds written as 90.0, and no
  // final newline.
  const std::string expected =
      "{\n"
      "  \"beszel_url\": \"https://hub.drumal.ts.net:8443\",\n"
      "  \"semaphore_url\": \"https://hub.drumal.ts.net:9443\",\n"
      "  \"semaphore_project\": 1,\n"
      "  \"poll_seconds\": 20,\n"
      "  \"op_account\": \"drumal.1password.com\",\n"
      "  \"beszel_identity_ref\": \"op://Drumal/Beszel hub/username\",\n"
      "  \"beszel_password_ref\": \"op://Drumal/Beszel hub/password\",\n"
      "  \"semaphore_token_ref\": \"op://Drumal/Semaphore API/credential\",\n"
      "  \"forgejo_url\": \"https://git.drumal.ts.net\",\n"
      "  \"forgejo_address\": \"100.101.12.7\",\n"
      "  \"forgejo_org\": \"drumal-lab\",\n"
      "  \"forgejo_token_ref\": \"op://Forge/Forgejo runners token/credential\",\n"
      "  \"thresholds\": {\n"
      "    \"cpu_warn\": 90.0,\n"
      "    \"memory_warn\": 90.0,\n"
      "    \"disk_warn\": 80.0,\n"
      "    \"disk_critical\": 90.0,\n"
      "    \"temp_warn\": 85.0\n"
      "  }\n"
      "}";
  EXPECT_EQ(text, expected);
  // The written file reads back as the defaults and is never rewritten.
  auto again = Config::load(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Config::defaults());
}

// A first write that stops part-way (here at a file-size limit, as on a
// full disk) must leave no file: one left behind would stay unreadable for
// good, since the file is never rewritten. The load runs in a child so the
// limit touches nothing else.
TEST(Config, AFirstWriteThatFailsPartWayLeavesNoFile) {
  TempDir dir;
  const auto path = dir / "config.json";
  // Each limit is smaller than the default text, so the write breaks off at the first byte, the
  // second, or further in.
  for (rlim_t limit : {rlim_t(0), rlim_t(1), rlim_t(64), rlim_t(600)}) {
    SCOPED_TRACE(limit);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips destructors and exit handlers, so the temporary
    // folder and the test runner's state stay with the parent.
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // SIGXFSZ is ignored first because by default it kills the process; ignored, the write fails
      // with an error that load can report.
      const rlimit r{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(3);
      auto c = Config::load(path);
      // 1: failed with "path: File too large", as it must.
      const bool named = !c && c.error() == path.string() + ": File too large";
      ::_exit(c ? 0 : named ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: reported as written, 2: another text, 3: no limit";
    // The whole folder is listed, so a leftover temporary file would fail the test as well.
    EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{}) << "nothing is left behind";
  }
  // With room again, the next start writes the whole file.
  auto c = Config::load(path);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*c, Config::defaults());
  EXPECT_EQ(dir.read("config.json"), Config::defaults().to_pretty_json());
  EXPECT_EQ(test::entry_names(dir.path()), std::vector<std::string>{"config.json"});
  struct stat st {};
  // lstat does not follow links, so this proves that the entry itself is a regular file; its mode
  // lets the owner alone read and write it.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A dangling link at config.json's name is an entry like any other: the
// defaults are not written through it, and it is not replaced.
TEST(Config, AnEntryAlreadyThereIsNeverReplacedOrFollowed) {
  TempDir dir;
  const auto outside = dir / "outside";
  std::filesystem::create_directory(dir / "data");
  const auto path = dir / "data/config.json";
  std::filesystem::create_symlink(outside, path);
  // Reading through the dangling link looks like a missing file, so load goes on to create one.
  // Creation must be exclusive: a plain create would follow the link and make "outside", while an
  // exclusive one fails with "File exists".
  auto c = Config::load(path);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), path.string() + ": File exists");
  EXPECT_FALSE(std::filesystem::exists(outside)) << "the link's target was created";
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(test::entry_names(dir / "data"), std::vector<std::string>{"config.json"});
}

using namespace std::string_literals;

struct LoadCase {
  const char* name;
  std::string text;  // may hold NUL bytes
  bool ok;
  // Looked for anywhere in the message, after the path that each error starts with.
  const char* error_part;
};

class ConfigLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoad, Reads) {
  const auto& c = GetParam();
  TempDir dir;
  auto path = dir.write("config.json", c.text);
  auto r = Config::load(path);
  ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? std::string("ok") : r.error());
  if (!c.ok) {
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(r.error().rfind(path.string() + ": ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line "), std::string::npos) << r.error();
    // The JSON library's own exception prefix must not leak into the text shown to the user.
    EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    EXPECT_EQ(dir.read("config.json"), c.text) << "the file must stay untouched";
  }
}

// A known key may not repeat, even with an equal value, but repeats inside an unknown key are
// skipped with it. Keys are case-sensitive, so "Poll_Seconds" is unknown. 4294967296 is one more
// than 32 bits hold. The rows with a NUL need the s suffix, as a plain literal would end there; in
// the first of them the object takes 19 characters, so the NUL is at column 20.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoad,
    ::testing::Values(
        LoadCase{"empty object", "{}", true, ""},
        LoadCase{"final newline", "{}\n  \t\r\n", true, ""},
        LoadCase{"empty file", "", false, "line 1"},
        LoadCase{"white space only", "  \n", false, "line"},
        LoadCase{"bom", "\xEF\xBB\xBF{}", false, "line 1 column 1"},
        LoadCase{"duplicate", "{\"poll_seconds\": 20, \"poll_seconds\": 20}", false,
                 "duplicate field `poll_seconds`"},
        LoadCase{"duplicate threshold", "{\"thresholds\": {\"cpu_warn\": 1, \"cpu_warn\": 1}}",
                 false, "duplicate field `cpu_warn`"},
        LoadCase{"float interval", "{\"poll_seconds\": 5.0}", false, "invalid type"},
        LoadCase{"negative interval", "{\"poll_seconds\": -1}", false, "invalid type"},
        LoadCase{"project too large", "{\"semaphore_project\": 4294967296}", false, "u32"},
        LoadCase{"null text", "{\"beszel_url\": null}", false, "invalid type: null"},
        LoadCase{"number for text", "{\"forgejo_org\": 3}", false, "invalid type"},
        LoadCase{"string for thresholds", "{\"thresholds\": \"x\"}", false, "invalid type"},
        LoadCase{"bool threshold", "{\"thresholds\": {\"temp_warn\": true}}", false,
                 "invalid type"},
        LoadCase{"not an object", "[]", false, "invalid type"},
        LoadCase{"second value", "{} {}", false, "trailing characters"},
        LoadCase{"trailing comma", "{},", false, "trailing characters"},
        LoadCase{"comma inside", "{\"poll_seconds\": 20,}", false, "line 1"},
        LoadCase{"unknown key skipped", "{\"Poll_Seconds\": \"x\", \"other\": [1, {\"a\": null}]}",
                 true, ""},
        LoadCase{"repeated key inside an unknown key", "{\"other\": {\"a\": 1, \"a\": 2}}", true,
                 ""},
        LoadCase{"repeated key deep inside an unknown key",
                 "{\"thresholds\": {\"x\": [{\"a\": 1, \"a\": 2}]}, \"poll_seconds\": 5}", true,
                 ""},
        LoadCase{"NUL after the object", "{\"poll_seconds\": 7}\0junk"s, false,
                 "trailing characters at line 1 column 20"},
        LoadCase{"NUL alone after the object", "{}\n\0"s, false, "trailing characters"},
        LoadCase{"number overflow", "{\"cpu_warn\": 1,\n \"poll_seconds\": 1e400}", false,
                 ": number overflow parsing '1e400' at line 2"}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in these names, so "final newline"
      // becomes "final_newline". Row names must stay distinct after this change. The cast is
      // needed because isalnum is undefined for negative char values.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Config, AbsentKeysTakeDefaults) {
  TempDir dir;
  auto c = Config::load(dir.write("config.json", R"({"poll_seconds": 60, "Poll_Seconds": 1})"));
  ASSERT_TRUE(c.ok());
  Config expected = Config::defaults();
  expected.poll_seconds = 60;
  EXPECT_EQ(*c, expected);

  // One threshold given leaves the other four at their defaults, and the integer 95 is accepted
  // for a floating-point field.
  c = Config::load(dir.write("config.json", R"({"thresholds": {"disk_critical": 95}})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->thresholds, (Thresholds{90.0, 90.0, 80.0, 95.0, 85.0}));

  // Both are the largest values their types hold. Reading the second through a double would round
  // it, so it must be parsed as an integer.
  c = Config::load(dir.write(
      "config.json", R"({"semaphore_project": 4294967295, "poll_seconds": 18446744073709551615})"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->semaphore_project, 4294967295u);
  EXPECT_EQ(c->poll_seconds, UINT64_MAX);
}

TEST(Config, UnreadableFilesAreErrors) {
  TempDir dir;
  // A folder at the path exists but cannot be read as a file, so it must be an error and not be
  // taken for a missing file.
  std::filesystem::create_directories(dir / "config.json");
  auto r = Config::load(dir / "config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind((dir / "config.json").string() + ": ", 0), 0u);

  // The byte 0xFF cannot occur in UTF-8, so the text is refused, and the file keeps its bytes.
  auto bad = dir.write("bad.json", "{\"forgejo_org\": \"\xff\"}");
  r = Config::load(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(dir.read("bad.json"), "{\"forgejo_org\": \"\xff\"}");
}

TEST(Config, FolderThatCannotBeCreated) {
  TempDir dir;
  dir.write("file", "x");
  // A file stands where a folder is needed.
  auto r = Config::load(dir / "file/sub/config.json");
  ASSERT_FALSE(r.ok());
  // Unlike read errors, this one does not name the path.
  EXPECT_EQ(r.error().find(dir.path().string()), std::string::npos) << "no path: " << r.error();
}

// Scheme, host, port and fragment of an https address are kept, while its path and query are
// replaced. A non-https or unparsable address falls back to the default host. The organisation is
// escaped as a single path segment, so "a b/c" becomes "a%20b%2Fc" and its slash adds no level; an
// empty one leaves a double slash.
TEST(Config, RunnersPage) {
  struct C {
    const char* url;
    const char* org;
    const char* page;
  } cases[] = {
      {"https://git.example.org", "lab",
       "https://git.example.org/org/lab/settings/actions/runners"},
      {"HTTPS://git.example.org:3000/some/path?q=1#top", "lab",
       "https://git.example.org:3000/org/lab/settings/actions/runners#top"},
      {"http://git.example.org", "lab",
       "https://git.drumal.ts.net/org/lab/settings/actions/runners"},
      {"not a url", "lab", "https://git.drumal.ts.net/org/lab/settings/actions/runners"},
      {"https://git.example.org", "", "https://git.example.org/org//settings/actions/runners"},
      {"https://git.example.org", "a b/c",
       "https://git.example.org/org/a%20b%2Fc/settings/actions/runners"},
  };
  for (const auto& c : cases) {
    Config cfg = Config::defaults();
    cfg.forgejo_url = c.url;
    cfg.forgejo_org = c.org;
    EXPECT_EQ(runners_page_url(cfg), c.page) << c.url;
  }
}

}  // namespace
}  // namespace corvenal
