/*
 * Keeps credentials in a map and counts the calls made on it, with mu_ held around each access to
 * that shared state.
 */
#include "support/memory_store.hpp"

namespace corvenal::test {

// A complaint from check_entry is returned before anything is stored or counted; nullopt means the
// value was stored.
std::optional<std::string> MemoryStore::write(const std::string& name, const std::string& value) {
  if (auto bad = check_entry(name, value)) return bad;
  std::lock_guard lock(mu_);
  entries_[name] = value;
  ++writes_;
  return std::nullopt;
}
void MemoryStore::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  entries_.erase(name);
}
std::map<std::string, std::string> MemoryStore::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}
int MemoryStore::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

// The read is counted first, so failed and missing lookups count too. A missing entry is a success
// holding nullopt, not an error.
Result<std::optional<std::string>> MemoryStore::get(const std::string& name) {
  std::lock_guard lock(mu_);
  ++reads_[name];
  if (unreadable_) return err(*unreadable_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
// Only counts; the store stays unreadable until set_unreadable(nullopt).
void MemoryStore::retry() {
  std::lock_guard lock(mu_);
  ++retries_;
}
void MemoryStore::set_unreadable(std::optional<std::string> failure) {
  std::lock_guard lock(mu_);
  unreadable_ = std::move(failure);
}
int MemoryStore::reads(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = reads_.find(name);
  return it == reads_.end() ? 0 : it->second;
}
int MemoryStore::retries() const {
  std::lock_guard lock(mu_);
  return retries_;
}

}  // namespace corvenal::test
