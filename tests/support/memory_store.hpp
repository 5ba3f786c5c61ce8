// An in-memory credential store for tests that need no Secret Service.
#pragma once

#include <map>
#include <mutex>

#include "corvenal/credentials.hpp"

namespace corvenal::test {

class MemoryStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& name) override;
  std::optional<std::string> write(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;

  std::map<std::string, std::string> entries() const;
  int writes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  int writes_ = 0;
};

}  // namespace corvenal::test
