/*
 * Answers a poll cycle's request for a node's shell with either the server's reply or a status
 * text. node_shell loads the stored token; when none is usable it goes to enrollment_status, which
 * starts an attempt unless one is running or failed recently, and answers without waiting for it.
 * The attempt runs on a thread kept in tasks_ and reports back through entries_ and the credential
 * store, where a later call finds the token. mu_ guards the map and tasks_mu_ the threads;
 * start_task takes the second while its caller holds the first.
 */
#include "agentlink/wendralink.hpp"

#include "corvenal/ground/log.hpp"

namespace corvenal {
namespace {

constexpr int64_t kTokenMarginSecs = 259'200;  // three days

}  // namespace

// ---- stored tokens ----

std::string token_entry_name(const std::string& node) { return "wendra-" + node; }

std::optional<wendra::WendraToken> read_token(CredentialStore& store, const std::string& node) {
  auto text = store.read(token_entry_name(node));
  if (!text) return std::nullopt;
  return wendra::parse_token_json(*text);
}

Status<> store_token(CredentialStore& store, const std::string& node,
                     const wendra::WendraToken& token) {
  if (auto failed = write_entry(store, token_entry_name(node), wendra::token_json(token)))
    return err(std::move(*failed));
  return ok_unit();
}

// The comparison is strict: at second 1,000,000 the sum is 1,259,200, so a token expiring at that
// second is refused and one expiring a second later passes.
bool token_usable_at(const wendra::WendraToken& token, UtcTime now) {
  return add_seconds(now, kTokenMarginSecs) < token.expires;
}

Result<std::optional<wendra::WendraToken>> usable_token(CredentialStore& store, Clock& clock,
                                                        const std::string& node) {
  auto text = read_entry(store, token_entry_name(node));
  if (!text) return err(text.error());
  std::optional<wendra::WendraToken> token;
  if (*text) token = wendra::parse_token_json(**text);
  // No entry, text that does not parse and a token near its end all give an empty value, which
  // leads node_shell to enrolment; only a failed read is an error.
  if (!token || !token_usable_at(*token, clock.now_utc())) token.reset();
  return token;
}

// ---- the shell step ----

Result<wendra::Shell> node_shell(const AppHandle& app, HttpClient& client, const std::string& node,
                                 bool* asked) {
  if (asked) *asked = false;
  // A store that cannot be read (a locked keyring) is no reason to enrol anew.
  auto token = usable_token(*app.store, *app.clock, node);
  if (!token) return err(token.error());
  if (!*token) return err(enrollment_status(app, node));
  if (asked) *asked = true;
  auto shell = wendra::fetch_shell(client, **token);
  if (shell) return std::move(shell.value());
  if (shell.error().is_sign_in()) {
    // Deleted before enrollment_status can start an attempt: done afterwards, it could remove the
    // token that attempt has just stored.
    delete_entry(*app.store, token_entry_name(node));
    if (asked) *asked = false;  // linked anew: the node's answer is the linking status
    return err(enrollment_status(app, node));
  }
  return err(shell.error().display());
}

// ---- Enrollment ----

Enrollment::~Enrollment() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (!t.thread.joinable()) continue;
    // The last handle may be dropped by a task itself as it ends.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
      // process.
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

// Returns a copy, since an enrolment thread may erase or replace the entry once mu_ is released.
std::optional<Enrollment::Entry> Enrollment::entry(const std::string& node) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(node);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void Enrollment::join_all() {
  // Tasks can be added while the joins run without the lock, so it goes round until a pass finds
  // the list empty.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
    }
  }
}

size_t Enrollment::tasks_started() const {
  std::lock_guard lock(tasks_mu_);
  return started_;
}

void Enrollment::start_task(const AppHandle& app, const std::string& node) {
  std::lock_guard lock(tasks_mu_);
  // Reap the tasks that have ended.
  std::erase_if(tasks_, [](Task& t) {
    // A task still running may need mu_, which enrollment_status holds during this call, so
    // joining it would deadlock. Once the flag is set, enroll_node has returned.
    if (!t.done->load()) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task gets its own copy of the handle and drops it when it ends.
  std::thread th([app, node, done]() {
    enroll_node(app, node);
    done->store(true);
  });
  tasks_.push_back(Task{std::move(th), done});
  ++started_;
}

std::string enrollment_status(const AppHandle& app, const std::string& node) {
  Enrollment& e = *app.enrollment;
  std::lock_guard lock(e.mu_);
  const auto now = app.clock->now_mono();
  auto it = e.entries_.find(node);
  if (it != e.entries_.end()) {
    const Enrollment::Entry& entry = it->second;
    if (!entry.error) return kConnectingText;
    // After a failure at 100 s, a call at 699 s repeats its text and one at 700 s starts a new
    // attempt.
    if (now < entry.at || now - entry.at < kEnrollmentBackoff) return *entry.error;
  }
  // Marked as running before the thread starts, with mu_ held throughout: a second caller finds
  // the mark, and even a very quick task records its outcome after it.
  e.entries_[node] = Enrollment::Entry{now, std::nullopt};
  try {
    e.start_task(app, node);
  } catch (const std::exception& ex) {
    // No thread: remember it as a failed attempt so that it is retried later.
    e.entries_[node] =
        Enrollment::Entry{now, std::string("couldn't start enrollment: ") + ex.what()};
    return *e.entries_[node].error;
  }
  return kConnectingText;
}

}  // namespace corvenal
