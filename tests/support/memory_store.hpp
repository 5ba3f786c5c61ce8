// An in-memory credential store for tests that need no Secret Service.
#pragma once

#include <map>
#include <mutex>

#include "corvenal/ground/credentials.hpp"

namespace corvenal::test {

class MemoryStore final : public CredentialStore {
 public:
  std::optional<std::string> write(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  // A store that cannot be read now (like a locked keyring) while set.
  Result<std::optional<std::string>> get(const std::string& name) override;
  void retry() override;
  void set_unreadable(std::optional<std::string> failure);
  int retries() const;

  std::map<std::string, std::string> entries() const;
  int writes() const;
  // How often an entry was asked for.
  int reads(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  int writes_ = 0;
  int retries_ = 0;
  std::map<std::string, int> reads_;
  std::optional<std::string> unreadable_;
};

}  // namespace corvenal::test
