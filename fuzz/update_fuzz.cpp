// The update feed and its minisign signature: three documents separated by
// "\n---\n" lines (the feed, the signature file's Base64 as the feed
// carries it, the package). Versions must order consistently; a package is
// accepted only with a signature by the fixed test key below.
#include "fuzz_support.hpp"
#include "update/minisign.hpp"
#include "update/update_feed.hpp"
#include "update/update_status.hpp"

using namespace corvenal;

namespace {

// A key made for these seeds with `minisign -G`; its secret key is not kept.
constexpr const char* kPublicKey =
    "untrusted comment: minisign public key 1200198CCC69440A\n"
    "RWQKRGnMjBkAEvU/xYrZscsGS/sxumNnnNoo6f9fm9WoGkEwulPZ2Zpx\n";

void versions(std::string_view a_text, std::string_view b_text) {
  auto a = parse_semver(a_text);
  auto b = parse_semver(b_text);
  if (!a || !b) return;
  int ab = compare(*a, *b), ba = compare(*b, *a);
  fuzz::check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "version order is antisymmetric",
              std::string(a_text) + " / " + std::string(b_text));
  fuzz::check(compare(*a, *a) == 0, "a version equals itself", a_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const minisign::PublicKey key = minisign::parse_public_key_file(kPublicKey).value();
  auto parts = fuzz::split_parts(fuzz::text(data, size), 3);
  std::optional<std::string> version;
  if (auto feed = json::decode_text<UpdateFeed>(parts[0])) {
    version = feed->version;
    versions(feed->version, kCurrentVersion);
    for (const auto& [name, platform] : feed->platforms) versions(platform.url, feed->version);
  }
  versions(parts[0], parts[1]);

  (void)minisign::parse_public_key_file(parts[0]);
  (void)minisign::decode_public_key_setting(parts[1]);
  if (auto sig = minisign::parse_signature_file(parts[1])) {
    (void)minisign::signed_version(sig->trusted_comment);
    (void)minisign::verify(key, *sig, parts[2]);
  }
  auto verified = minisign::verify_package(key, parts[1], parts[2], version);
  if (!verified) fuzz::check_utf8(verified.error(), "a signature failure is UTF-8");
  (void)minisign::verify_package(key, parts[1], parts[2], std::nullopt);
  return 0;
}
