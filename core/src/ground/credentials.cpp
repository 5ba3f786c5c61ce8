#include "corvenal/ground/credentials.hpp"

namespace corvenal {
namespace {

// UTF-16 code units of a UTF-8 text (4-byte sequences take two).
size_t utf16_units(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

}  // namespace

std::optional<std::string> check_entry(const std::string& name, const std::string& value) {
  if (name.empty()) return std::string("the entry name is empty");
  if (utf16_units(value) > kMaxEntryUtf16Units)
    return std::string("the value is larger than the credential store's 2560-byte limit");
  return std::nullopt;
}

bool entry_fits(const std::string& value) {
  // Bytes first: a long text is refused without counting it.
  return value.size() <= kMaxEntryUtf8Bytes && utf16_units(value) <= kMaxEntryUtf16Units;
}

Result<std::optional<std::string>> read_entry(CredentialStore& store, const std::string& name) {
  return store.get(name);
}

std::optional<std::string> write_entry(CredentialStore& store, const std::string& name,
                                       const std::string& value) {
  if (auto bad = check_entry(name, value)) return bad;
  return store.write(name, value);
}

void delete_entry(CredentialStore& store, const std::string& name) { store.remove(name); }

}  // namespace corvenal
