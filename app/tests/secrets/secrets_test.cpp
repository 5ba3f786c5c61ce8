// Secret lookup against a real (private) Secret Service and a fake `op`
// script that records how it was started.
#include "secrets/secrets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corvenal/ground/log.hpp"
#include "platform/secret_store.hpp"
#include "support/fake_clock.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"

namespace corvenal {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::MemoryStore;
using test::TempDir;

// Drives secret lookups along their whole path: the credential store first, then the fake op, then
// back into the store, with a failure remembered for 300 seconds on a clock the tests move by
// hand. The fixture takes a lock across processes, empties the four entries and installs the
// script. A test sets the script's reply with answer() and counts its runs with calls(), which
// tells a stored or remembered result from a fresh one. The tests at the end need no bus: they use
// in-memory or throwing stores, or none.
constexpr SecretKind kAllKinds[] = {SecretKind::BeszelIdentity, SecretKind::BeszelPassword,
                                    SecretKind::SemaphoreToken, SecretKind::ForgejoToken};

// The fake tool: records its arguments (one line, each in brackets), its
// stdin and session, notices a second copy running at once, then answers
// from the files out, err, code (and waits `delay` seconds when present).
const char* kFakeOp = R"SH(#!/bin/sh
d="${0%/*}"
mkdir "$d/running" 2>/dev/null || echo overlap >> "$d/overlap"
line=""
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> "$d/calls"
readlink /proc/self/fd/0 > "$d/stdin"
read -r pid comm state ppid pgrp sid rest < /proc/$$/stat
echo "$pid $sid" > "$d/session"
[ -f "$d/delay" ] && sleep "$(cat "$d/delay")"
[ -f "$d/err" ] && cat "$d/err" >&2
[ -f "$d/out" ] && cat "$d/out"
code=0
[ -f "$d/code" ] && code=$(cat "$d/code")
rmdir "$d/running"
exit "$code"
)SH";

// The lookups use the four fixed entry names, shared by every test program
// on the bus: one test at a time across processes.
class InterProcessLock {
 public:
  InterProcessLock() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(run ? run : "/tmp") + "/corvenal-secrets-test.lock";
    // Close-on-exec matters here: a flock belongs to the open file, so a child that inherited the
    // descriptor would keep the lock after this process closed it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits until the other test process lets go. The kernel drops the lock when the descriptor
    // closes, also when a test process crashes.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~InterProcessLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Sends every log record to a string while it lives.
struct LogCapture {
  std::ostringstream text;
  LogCapture() {
    // The sink keeps a reference to `text`, which therefore has to outlive it.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    // Uses the program's own pattern, so tests can match the level and logger name in front of a
    // message.
    sink->set_pattern(log::kPattern);
    log::configure({sink}, spdlog::level::info);
  }
  // Configures logging without the sink before `text` is destroyed; a later record would otherwise
  // be written to a dead stream.
  ~LogCapture() { log::configure({}, spdlog::level::info); }
};

class SecretLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never touch the user's own keyring: scripts/test-env runs a private one.
    if (!std::getenv("CORVENAL_TEST_BUS")) FAIL() << "run inside scripts/test-env";
    // Taken before the store is touched, since another test process may be using the same entries.
    lock_ = std::make_unique<InterProcessLock>();
    // Entries left by an aborted run would be found in the store and keep op from being asked.
    for (auto k : kAllKinds) store->remove(entry_name(k));
    op_path = dir.write("bin/op", kFakeOp);
    ::chmod(op_path.c_str(), 0755);
    config.op_account = "";
    config.beszel_identity_ref = "op://Drumal/Beszel hub/username";
    config.beszel_password_ref = "op://Drumal/Beszel hub/password";
    config.semaphore_token_ref = "op://Drumal/Semaphore API/credential";
    config.forgejo_token_ref = "op://Forge/Forgejo runners token/credential";
    // Built last because it takes the path of the script written above. It shares `store` and
    // `clock` with the test, which can change both under it.
    secrets = std::make_unique<SecretLookup>(store, clock, op_path.string());
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed. A null lock_ means SetUp stopped before taking
    // the lock, and then the keyring is left alone. Otherwise the entries are removed while the
    // lock is still held, as it goes only with the fixture.
    if (lock_)
      for (auto k : kAllKinds) store->remove(entry_name(k));
  }

  void answer(const std::string& out, const std::string& err = "", int code = 0) {
    // Writes all three files each time, so an error text or exit code from an earlier answer
    // doesn't linger. The delay file is separate and stays as it is.
    dir.write("bin/out", out);
    dir.write("bin/err", err);
    dir.write("bin/code", std::to_string(code));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(dir.read("bin/calls"));
    // The script appends one line per run, so the number of lines is the number of times op was
    // started.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  Result<std::string> get(SecretKind kind) { return secrets->get_secret(config, kind); }

  TempDir dir;
  std::filesystem::path op_path;
  std::shared_ptr<SecretServiceStore> store = std::make_shared<SecretServiceStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Config config;
  std::unique_ptr<SecretLookup> secrets;

 private:
  std::unique_ptr<InterProcessLock> lock_;
};

TEST_F(SecretLookupTest, OpValueIsTrimmedStoredAndThenReadFromTheStore) {
  // The tail mixes a space, a no-break space (the two bytes C2 A0) and CR LF, so trimming only
  // ASCII white space would leave bytes behind.
  answer("  tok-123 \xC2\xA0\r\n");
  auto v = get(SecretKind::ForgejoToken);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "tok-123");
  EXPECT_EQ(store->read("forgejo-token"), "tok-123");
  EXPECT_EQ(calls(),
            std::vector<std::string>{"[read][op://Forge/Forgejo runners token/credential]"});

  // op would now give another value; getting the old one with still a single call shows that the
  // store answered.
  answer("something else\n");
  EXPECT_EQ(get(SecretKind::ForgejoToken).value(), "tok-123");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SecretLookupTest, StoredValueIsReturnedExactlyEvenWhileAFailureIsCached) {
  // write() gives nullopt on success and an error text otherwise. The spaces and the newline are
  // there on purpose: trimming applies to op's output, not to stored values.
  ASSERT_EQ(store->write("beszel-password", "  pass word \n"), std::nullopt);
  answer("", "boom", 1);
  // Puts a failure in the cache. It holds back runs of op but not reads of the store, so the
  // stored password below still comes through.
  ASSERT_FALSE(get(SecretKind::ForgejoToken).ok());
  ASSERT_EQ(calls().size(), 1u);

  auto v = get(SecretKind::BeszelPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "  pass word \n");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SecretLookupTest, FailureIsSharedByAllKindsForThreeHundredSeconds) {
  answer("", "  [ERROR] 2026/12/17 \"Forgejo runners token\" isn't an item\n", 1);
  auto first = get(SecretKind::ForgejoToken);
  ASSERT_FALSE(first.ok());
  // The message is op's stderr, trimmed at both ends, behind a fixed prefix.
  EXPECT_EQ(first.error(), "1Password: [ERROR] 2026/12/17 \"Forgejo runners token\" isn't an item");

  // op would succeed from here on, so an error at 299 seconds can only be the remembered one,
  // although another kind is asked for.
  answer("ident\n");
  clock->advance(299s);
  auto cached = get(SecretKind::BeszelIdentity);
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.error(), first.error());
  EXPECT_EQ(calls().size(), 1u);
  // A remembered failure leaves the store untouched.
  EXPECT_EQ(store->read("beszel-identity"), std::nullopt);

  // The limit itself counts as expired: 299 s still repeats the failure, 300 s runs op again.
  clock->advance(1s);  // 300 s after the failure
  auto fresh = get(SecretKind::BeszelIdentity);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(*fresh, "ident");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(SecretLookupTest, SuccessEmptiesTheFailureCache) {
  answer("", "locked", 1);
  ASSERT_FALSE(get(SecretKind::SemaphoreToken).ok());
  clock->advance(300s);
  answer("sem\n");
  ASSERT_TRUE(get(SecretKind::SemaphoreToken).ok());
  // A later miss runs op at once rather than repeating the old failure.
  answer("fj\n");
  EXPECT_EQ(get(SecretKind::ForgejoToken).value(), "fj");
  // One failed run, one for the semaphore token and one for the forgejo token.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(SecretLookupTest, ClearSecretFailureLetsTheNextLookupRunOp) {
  answer("", "not signed in", 1);
  ASSERT_EQ(get(SecretKind::BeszelIdentity).error(), "1Password: not signed in");
  // The clock stands still in this test, so without this call the next lookup would repeat "not
  // signed in".
  secrets->clear_secret_failure();
  answer("admin@example.org\n");
  EXPECT_EQ(get(SecretKind::BeszelIdentity).value(), "admin@example.org");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(SecretLookupTest, ArgumentsAreAVectorWithTheAccountOnlyWhenSet) {
  struct Case {
    std::string account;
    std::string reference;
    std::string expected;
  };
  // The brackets in the record show where each argument ends, so "Beszel hub" with its space is
  // seen to arrive as part of one argument.
  const std::vector<Case> cases = {
      {"", "op://Drumal/Beszel hub/username", "[read][op://Drumal/Beszel hub/username]"},
      {"drumal.1password.com", "op://Drumal/Beszel hub/username",
       "[read][op://Drumal/Beszel hub/username][--account][drumal.1password.com]"},
      // Shell syntax stays text: no shell ever sees the reference.
      {"", "op://v/$(touch pwned); `touch pwned2` 'q\" *",
       "[read][op://v/$(touch pwned); `touch pwned2` 'q\" *]"},
  };
  answer("v\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case starts with an empty record and no stored entry; otherwise the value stored by the
    // case before would answer and op would not run.
    dir.write("bin/calls", "");
    store->remove("beszel-identity");
    config.op_account = c.account;
    config.beszel_identity_ref = c.reference;
    ASSERT_TRUE(get(SecretKind::BeszelIdentity).ok());
    EXPECT_EQ(calls(), std::vector<std::string>{c.expected});
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bin/pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bin/pwned2"));
}

TEST_F(SecretLookupTest, OpRunsWithoutTerminalOrInput) {
  answer("v\n");
  ASSERT_TRUE(get(SecretKind::SemaphoreToken).ok());
  // The script records where its standard input points; /dev/null gives end of file at once, so op
  // can't wait for typed input.
  EXPECT_EQ(dir.read("bin/stdin"), "/dev/null\n");
  std::istringstream session(dir.read("bin/session"));
  std::string pid, sid;
  session >> pid >> sid;
  EXPECT_FALSE(pid.empty());
  // A process whose session id equals its own pid leads a new session, which starts without a
  // controlling terminal, so op has none to prompt on.
  EXPECT_EQ(pid, sid);  // the tool leads a session of its own
}

TEST_F(SecretLookupTest, OpThatCannotStartIsReportedAndCached) {
  dir.write("bin/not-executable", "#!/bin/sh\necho x\n");
  struct Case {
    std::string program;
    std::string expected;
  };
  // A missing path, a bare name that PATH doesn't hold, and a file without the execute bit: the
  // first two report "No such file", the last "Permission denied".
  const std::vector<Case> cases = {
      {(dir / "bin/missing-op").string(),
       "couldn't run the 1Password CLI (op): No such file or directory"},
      {"corvenal-test-no-such-tool",
       "couldn't run the 1Password CLI (op): No such file or directory"},
      {(dir / "bin/not-executable").string(),
       "couldn't run the 1Password CLI (op): Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // A new lookup for each case, as a shared one would repeat the first case's remembered
    // failure.
    SecretLookup lookup(store, clock, c.program);
    auto r = lookup.get_secret(config, SecretKind::ForgejoToken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
  // Cached like any other failure: the tool appearing meanwhile is not run.
  SecretLookup lookup(store, clock, (dir / "bin/late-op").string());
  ASSERT_FALSE(lookup.get_secret(config, SecretKind::ForgejoToken).ok());
  // copy_file carries the permission bits over, so the tool really could be started now.
  std::filesystem::copy_file(op_path, dir / "bin/late-op");
  answer("v\n");
  EXPECT_EQ(lookup.get_secret(config, SecretKind::BeszelIdentity).error(),
            "couldn't run the 1Password CLI (op): No such file or directory");
  // The copy sits in the same bin folder and would have written to the same record.
  EXPECT_TRUE(calls().empty());
}

TEST_F(SecretLookupTest, EmptyOutputIsAValueAndIsStored) {
  // Trimming leaves an empty string. The store then holds an entry with an empty value, which is
  // not the same as no entry, so the second lookup finds it and op runs just once.
  answer("\n");
  auto v = get(SecretKind::SemaphoreToken);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "");
  EXPECT_EQ(store->read("semaphore-token"), "");
  EXPECT_EQ(get(SecretKind::SemaphoreToken).value(), "");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SecretLookupTest, InvalidUtf8IsReplacedInValuesAndMessages) {
  // FF can't begin a character and becomes one U+FFFD (EF BF BD). E2 82 is the start of a
  // three-byte character cut short, and the two bytes together become one.
  answer("\xFFok\xE2\x82\n");
  EXPECT_EQ(get(SecretKind::ForgejoToken).value(), "\xEF\xBF\xBDok\xEF\xBF\xBD");
  // C0 is not valid anywhere in UTF-8 and AF can't stand alone, so this pair becomes two
  // replacements. Another kind is asked for because the forgejo token is in the store by now.
  answer("", "bad \xC0\xAF end\n", 2);
  EXPECT_EQ(get(SecretKind::BeszelPassword).error(), "1Password: bad \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(SecretLookupTest, ChattyToolDoesNotBlock) {
  // Far more than a pipe holds, on stderr before the answer on stdout.
  answer("value\n", std::string(4 << 20, 'w'), 0);
  auto v = get(SecretKind::ForgejoToken);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "value");
}

TEST_F(SecretLookupTest, ValueTooLongToStoreIsReturnedAndWarnedWithoutTheSecret) {
  LogCapture logged;

  // One 'Z' and 1280 'q' make 1281 units, a length the store refuses. The distinct first letter
  // gives the log check below a piece of the secret to search for.
  const std::string secret = "Z" + std::string(1280, 'q');  // 1281 UTF-16 units
  answer(secret + "\n");
  auto v = get(SecretKind::ForgejoToken);
  ASSERT_TRUE(v.ok()) << v.error();
  // A failed write costs only the caching: the caller still gets the value, and the log gets a
  // warning.
  EXPECT_EQ(*v, secret);
  EXPECT_EQ(store->read("forgejo-token"), std::nullopt);
  const auto text = logged.text.str();
  EXPECT_NE(text.find(" warning corvenal::secrets: couldn't cache forgejo-token: "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Zqqqq"), std::string::npos);

  EXPECT_EQ(get(SecretKind::ForgejoToken).value(), secret);
  // Nothing was stored and a success is not remembered elsewhere, so the second lookup had to run
  // op again.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(SecretLookupTest, FailuresAreLoggedWhenTheyAppearOrChangeAndTheRecovery) {
  LogCapture logged;
  auto count = [&](const std::string& needle) {
    // Works on a copy of the log so far, so each count covers everything since the capture began.
    const std::string t = logged.text.str();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  };
  // A failure is logged when its text differs from the last one logged. "not signed in" comes up
  // three times here, from two runs of op and one remembered answer, and gives one line.
  answer("", "not signed in", 1);
  ASSERT_FALSE(get(SecretKind::BeszelIdentity).ok());
  ASSERT_FALSE(get(SecretKind::SemaphoreToken).ok());  // answered from memory
  clock->advance(300s);
  ASSERT_FALSE(get(SecretKind::BeszelIdentity).ok());  // op again, the same text
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(count(" warning corvenal::secrets: secret lookup failed: 1Password: not signed in"), 1u)
      << logged.text.str();

  // The new text is logged although no success came in between.
  answer("", "account locked", 1);
  clock->advance(300s);
  ASSERT_FALSE(get(SecretKind::BeszelIdentity).ok());
  EXPECT_EQ(count(" warning corvenal::secrets: secret lookup failed: 1Password: account locked"),
            1u);

  answer("the-secret-value\n");
  clock->advance(300s);
  ASSERT_TRUE(get(SecretKind::BeszelIdentity).ok());
  answer("another-secret\n");
  // A second success in a row adds no further recovery line, so the count below stays at 1.
  ASSERT_TRUE(get(SecretKind::ForgejoToken).ok());
  EXPECT_EQ(count(" info corvenal::secrets: secret lookup works again"), 1u) << logged.text.str();
  // The log may say that lookups work again, but must not contain the values they returned.
  EXPECT_EQ(logged.text.str().find("secret-value"), std::string::npos);
  EXPECT_EQ(logged.text.str().find("another-secret"), std::string::npos);
}

// An entry written by another program (secret-tool) with the same service
// and user is found, replaced and deleted; 1Password is not asked.
TEST_F(SecretLookupTest, EntryStoredWithSecretToolIsUsed) {
  // The attributes `service` and `user` are what the store looks up; the label is just for
  // display. printf %s adds no newline, so the stored value is exactly "hub pass".
  const std::string cmd =
      "printf %s 'hub pass' | secret-tool store --label='Beszel password' "
      "service corvenal user beszel-password";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A value of its own for op, so a fallback would show in the result as well as in the call
  // record.
  answer("from-op\n");
  auto v = get(SecretKind::BeszelPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v, "hub pass");
  EXPECT_TRUE(calls().empty()) << "fell back to 1Password";
}

TEST_F(SecretLookupTest, ConcurrentLookupsNeverRunOpAtOnce) {
  answer("v\n");
  // Each run lasts at least 0.2 seconds, so runs that weren't kept apart would overlap. The script
  // notices this with mkdir, which fails when the folder exists: a second copy then writes the
  // overlap file.
  dir.write("bin/delay", "0.2");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates; each thread writes its own
  // element, and the results are read after the joins.
  std::vector<std::string> results(4);
  for (size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = lookup_secret_async(*secrets, config, kAllKinds[i]);
      results[i] = r.ok() ? *r : "failed: " + r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results, std::vector<std::string>(4, "v"));
  // Four different kinds can't answer for one another from the store, so each needs its own run.
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(dir / "bin/overlap"));
}

TEST_F(SecretLookupTest, LookupThatWaitedTakesTheFreshFailure) {
  answer("", "rate limited", 1);
  // Keeps the first run going long enough for the other lookup to queue up behind it. Either may
  // come first, which is why both are expected to give the same text.
  dir.write("bin/delay", "0.2");
  auto a = std::async(std::launch::async, [&] { return get(SecretKind::BeszelIdentity); });
  auto b = std::async(std::launch::async, [&] { return get(SecretKind::BeszelPassword); });
  EXPECT_EQ(a.get().error(), "1Password: rate limited");
  EXPECT_EQ(b.get().error(), "1Password: rate limited");
  // The lookup that waited has to look at the failure cache once its turn comes; checking only
  // before the wait would start op a second time.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SecretLookupTest, ForgetSecretDeletesOnlyTheEntry) {
  secrets->forget_secret(SecretKind::ForgejoToken);  // missing: nothing happens
  EXPECT_EQ(store->read("forgejo-token"), std::nullopt);

  ASSERT_EQ(store->write("forgejo-token", "old"), std::nullopt);
  ASSERT_EQ(store->write("semaphore-token", "keep"), std::nullopt);
  // Leaves a remembered failure behind, to show that forget_secret doesn't clear it the way
  // clear_secret_failure does.
  answer("", "offline", 1);
  ASSERT_FALSE(get(SecretKind::BeszelIdentity).ok());
  secrets->forget_secret(SecretKind::ForgejoToken);
  EXPECT_EQ(store->read("forgejo-token"), std::nullopt);
  EXPECT_EQ(store->read("semaphore-token"), "keep");
  // The failure cache is left alone.
  EXPECT_EQ(get(SecretKind::ForgejoToken).error(), "1Password: offline");
  // The entry is gone, so the lookup gets past the store, but the remembered failure answers
  // before op is started.
  EXPECT_EQ(calls().size(), 1u);
}

// A store that breaks in an unexpected way.
class ThrowingStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string&) override {
    // Thrown from the first step of a lookup, so op is not reached and the program name given in
    // the test below doesn't matter.
    throw std::runtime_error("store exploded");
  }
  std::optional<std::string> write(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void remove(const std::string&) override {}
};

TEST(SecretLookupAsync, AnUnexpectedFailureBecomesTheFailureText) {
  SecretLookup lookup(std::make_shared<ThrowingStore>(), std::make_shared<FakeClock>(),
                      "corvenal-test-no-such-tool");
  auto r = lookup_secret_async(lookup, Config{}, SecretKind::SemaphoreToken);
  ASSERT_FALSE(r.ok());
  // The exception's text comes back behind a fixed prefix as an ordinary failed result; the caller
  // doesn't have to catch anything.
  EXPECT_EQ(r.error(), "secret lookup failed: store exploded");
}

// A store that cannot be read (a locked keyring) fails the lookup with its
// text; 1Password is not asked, as its answer could not be kept. Sync
// (clear_secret_failure) lets the store ask again.
TEST(SecretLookupLocked, UnreadableStoreIsTheFailureAndSyncRetriesIt) {
  auto store = std::make_shared<MemoryStore>();
  TempDir dir;
  const auto op = dir / "op";
  // Leaves a `calls` file next to itself when run, so the absence of that file shows that op was
  // not started.
  dir.write("op", "#!/bin/sh\necho called >> \"${0%/*}/calls\"\necho from-op\n");
  std::filesystem::permissions(op, std::filesystem::perms::owner_all);
  SecretLookup lookup(store, std::make_shared<FakeClock>(), op.string());
  store->set_unreadable("the keyring is locked: unlock it, then Sync");
  auto r = lookup_secret_async(lookup, Config{}, SecretKind::SemaphoreToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the keyring is locked: unlock it, then Sync");
  EXPECT_FALSE(std::filesystem::exists(dir / "calls")) << "1Password was asked";
  // The failed lookup must not write to the store either.
  EXPECT_TRUE(store->entries().empty());

  lookup.clear_secret_failure();
  // Clearing the failure is also passed on to the store, which counts it as one retry.
  EXPECT_EQ(store->retries(), 1);
  store->set_unreadable(std::nullopt);
  // Differs from the script's "from-op", so the result shows that the store answered.
  store->write("semaphore-token", "stored");
  EXPECT_EQ(lookup_secret_async(lookup, Config{}, SecretKind::SemaphoreToken).value(), "stored");
}

// Lookups run on the caller's thread: no thread per lookup (each one cost
// memory that stayed).
TEST(SecretLookupLocked, LookupStartsNoThread) {
  auto store = std::make_shared<MemoryStore>();
  store->write("forgejo-token", "t");
  struct ThreadCheckStore final : public CredentialStore {
    std::shared_ptr<MemoryStore> inner;
    std::thread::id seen;
    Result<std::optional<std::string>> get(const std::string& n) override {
      // Notes which thread the lookup reads the store on; the real work is passed on to the inner
      // store.
      seen = std::this_thread::get_id();
      return inner->get(n);
    }
    std::optional<std::string> write(const std::string& n, const std::string& v) override {
      return inner->write(n, v);
    }
    void remove(const std::string& n) override { inner->remove(n); }
  };
  auto checked = std::make_shared<ThreadCheckStore>();
  checked->inner = store;
  // No tool exists at this path, so "t" can only come from the store.
  SecretLookup on_checked(checked, std::make_shared<FakeClock>(), "/nonexistent/op");
  EXPECT_EQ(lookup_secret_async(on_checked, Config{}, SecretKind::ForgejoToken).value(), "t");
  // Had the lookup been handed to another thread, the noted id would differ from the test's own.
  EXPECT_EQ(checked->seen, std::this_thread::get_id());
}

TEST(SecretKinds, EntryNamesAndReferences) {
  Config c;
  c.beszel_identity_ref = "a";
  c.beszel_password_ref = "b";
  c.semaphore_token_ref = "c";
  c.forgejo_token_ref = "d";
  // Both lists are matched to kAllKinds by position, so a change of order there has to be made
  // here too. The names are the keys of entries already in users' keyrings: after a rename the
  // lookup would miss them and ask op again.
  const char* names[] = {"beszel-identity", "beszel-password", "semaphore-token", "forgejo-token"};
  const char* refs[] = {"a", "b", "c", "d"};
  for (size_t i = 0; i < 4; ++i) {
    // Compares the characters; plain equality would compare the two pointers.
    EXPECT_STREQ(entry_name(kAllKinds[i]), names[i]);
    EXPECT_EQ(reference_of(c, kAllKinds[i]), refs[i]);
  }
}

}  // namespace
}  // namespace corvenal
