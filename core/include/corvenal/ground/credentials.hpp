// The credential store, behind an interface: the desktop build uses the
// Secret Service, tests an in-memory store. Entries live under the service
// "corvenal", one per entry name (user name).
#pragma once

#include <optional>
#include <string>

#include "corvenal/ground/result.hpp"

namespace corvenal {

inline constexpr const char* kCredentialService = "corvenal";
// Entries hold at most 2560 bytes of UTF-16 (1280 code units).
inline constexpr size_t kMaxEntryUtf16Units = 1280;
// The most UTF-8 bytes such an entry takes (three per BMP character).
inline constexpr size_t kMaxEntryUtf8Bytes = 3 * kMaxEntryUtf16Units;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text, or nothing when missing; a store that cannot be read
  // now (a locked keyring) is a failure with its text, not a missing entry.
  virtual Result<std::optional<std::string>> get(const std::string& name) = 0;
  // The stored text, or nothing when missing or unreadable.
  std::optional<std::string> read(const std::string& name) {
    auto r = get(name);
    if (!r) return std::nullopt;
    return std::move(r).value();
  }
  // Nothing on success, else the store's description of the failure.
  virtual std::optional<std::string> write(const std::string& name, const std::string& value) = 0;
  // Every failure, a missing entry included, is ignored.
  virtual void remove(const std::string& name) = 0;
  // The person asked to try again (Sync): a store that stopped asking (an
  // unlock prompt that was dismissed) asks again on its next use.
  virtual void retry() {}
};

// Shared checks every store applies before writing: the size limit and the
// entry name. Nothing when fine, else the failure text.
std::optional<std::string> check_entry(const std::string& name, const std::string& value);
// A valid UTF-8 value fits the size limit (what a read takes at most).
bool entry_fits(const std::string& value);

Result<std::optional<std::string>> read_entry(CredentialStore& store, const std::string& name);
std::optional<std::string> write_entry(CredentialStore& store, const std::string& name,
                                       const std::string& value);
void delete_entry(CredentialStore& store, const std::string& name);

}  // namespace corvenal
