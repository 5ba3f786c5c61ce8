/*
 * Turns Base64 text into fixed-size keys and signatures and checks package bytes against them with
 * libsodium. verify_package runs the whole path: decode the text, parse its four lines, verify key
 * id, algorithm and both signatures, and only then read a version from the trusted comment. That
 * order matters, because the comment proves nothing until the global signature over it has been
 * checked. The parsers test line counts and decoded sizes before they copy into the fixed arrays.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace corvenal::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads, and keeps its outcome. A repeated
// initialisation returns 1, so only a negative result is a failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Room for the largest result: 56 characters give 56 / 4 * 3 + 3 = 45 bytes, enough for the 42
  // of a key line. The surplus is cut off once len is known.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_base642bin stops at the first foreign character and still
  // succeeds, so end must be compared with the end of the text. A trailing newline therefore fails
  // the decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on '\n' (a '\r' before it is dropped); a final empty line is not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Copies exactly N bytes without a length check; callers pass slices whose size they have already
// tested.
template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return err("public key: expected a comment line and a key line");
  auto raw = from_base64(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 0, 2 and 10
  // below.
  if (!raw || raw->size() != 42) return err("public key: the key line is not a minisign key");
  if (raw->compare(0, 2, "Ed") != 0) return err("public key: unsupported signature algorithm");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<PublicKey> decode_public_key_setting(std::string_view base64_text) {
  auto text = from_base64(base64_text);
  if (!text) return err("public key: the setting is not valid Base64");
  return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return err("signature: expected four lines with an untrusted and a trusted comment");
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 74) return err("signature: the signature line is not valid");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return err("signature: the global signature is not valid");
  Signature sig;
  std::string_view r(*raw);
  copy_to(sig.algorithm, r.substr(0, 2));
  copy_to(sig.key_id, r.substr(2, 8));
  copy_to(sig.signature, r.substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(sig.global_signature, *global);
  return sig;
}

Status<> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return err("signature: libsodium could not be initialised");
  // The key id only tells keys apart and gives a clearer error; the signature checks below are
  // what bind the data to the key.
  if (sig.key_id != key.key_id) return err("signature: made with another key");
  if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd')
    return err("signature: the legacy (not prehashed) form is refused");
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D')
    return err("signature: unsupported signature algorithm");

  // The maximum is 64 bytes, which makes this BLAKE2b-512. The signature is checked over the hash,
  // not over data itself.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes_of(data), data.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0)
    return err("signature: the package does not match its signature");

  // The signature bytes come first, then the comment without its prefix, so a comment taken from
  // another signature fails here.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), 64);
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), bytes_of(signed_part),
                                  signed_part.size(), key.key.data()) != 0)
    return err("signature: the trusted comment does not match its signature");
  return ok_unit();
}

std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  size_t i = 0;
  while (i < comment.size()) {
    size_t end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(i, end - i);
    // From "timestamp:7 version:0.4.5" this takes "0.4.5". Doubled separators only produce empty
    // fields, which do not match.
    if (field.substr(0, kField.size()) == kField) {
      if (found) return std::nullopt;  // two versions name none
      found = std::string(field.substr(kField.size()));
    }
    i = end + 1;
  }
  // Tested after the loop, so that an empty "version:" still counts as the first of two.
  if (found && found->empty()) return std::nullopt;
  return found;
}

Status<> verify_package(const PublicKey& key, std::string_view signature_base64,
                        std::string_view data, std::optional<std::string_view> required_version) {
  auto text = from_base64(signature_base64);
  if (!text) return err("signature: not valid Base64");
  auto sig = parse_signature_file(*text);
  if (!sig) return err(sig.error());
  if (auto ok = verify(key, *sig, data); !ok) return ok;
  if (required_version) {
    auto named = signed_version(sig->trusted_comment);
    if (!named) return err("signature: the trusted comment names no version");
    // Compared as text, not by precedence: "0.4.5" and "0.4.5+b" differ here.
    if (*named != *required_version)
      return err(fmt::format("signature: signed for version {}, the feed offers {}", *named,
                             *required_version));
  }
  return ok_unit();
}

}  // namespace corvenal::minisign
