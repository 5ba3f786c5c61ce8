// Verification of minisign signatures (Ed25519 over the BLAKE2b-512 hash of
// the file, plus a global signature that covers the trusted comment).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvenal/ground/result.hpp"

namespace corvenal::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  std::array<uint8_t, 2> algorithm{};  // "ED" (prehashed) or "Ed" (legacy)
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// The two-line public key file ("untrusted comment: ..." and the key line).
Result<PublicKey> parse_public_key_file(std::string_view text);
// The same file text encoded as Base64, as the build setting holds it.
Result<PublicKey> decode_public_key_setting(std::string_view base64_text);

// The four-line signature file.
Result<Signature> parse_signature_file(std::string_view text);

// Checks the key id, the prehashed signature of data and the global
// signature over signature and trusted comment. The legacy form is refused.
Status<> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// The version the trusted comment names: its one "version:" field among
// fields separated by tabs or spaces; none when absent or given twice.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Base64 of the signature file text (as the update feed carries it), checked
// against data; when required_version is given, the trusted comment must
// name exactly that version.
Status<> verify_package(const PublicKey& key, std::string_view signature_base64,
                        std::string_view data, std::optional<std::string_view> required_version);

}  // namespace corvenal::minisign
