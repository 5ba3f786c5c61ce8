/*
 * Checks the chain that decides whether an offered package is accepted: reading the public key,
 * verifying a package and its trusted comment, finding the signed version, and ordering versions.
 * Keys and signatures come from the minisign command through TestKey, so the parser meets real
 * files and the tests need that command installed. Faulty inputs are mostly made from one good
 * signature or by signing with other arguments, and the exact error text tells which check refused
 * them.
 */
#include <gtest/gtest.h>

#include "update/minisign.hpp"
#include "update/update_feed.hpp"
#include "update/update_signing.hpp"
#include "update/updater.hpp"

namespace corvenal {
namespace {

using test::TestKey;

// Replaces the line'th line (0-based) of a signature file's text.
std::string with_line(const std::string& text, size_t line, const std::string& replacement) {
  // Each step jumps past one newline, so start lands on the first character of the wanted line.
  // The line's own newline is kept, so the text must have one there.
  size_t start = 0;
  for (size_t i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  size_t end = text.find('\n', start);
  return text.substr(0, start) + replacement + text.substr(end);
}

TEST(UpdateSignature, BuiltInKeyIsAMinisignPublicKey) {
  auto s = built_in_updater_settings();
  EXPECT_EQ(s.pubkey.size(), 152u);
  EXPECT_TRUE(minisign::decode_public_key_setting(s.pubkey).ok());
  ASSERT_EQ(s.endpoints.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_NE(s.endpoints[0].find("/update/latest.json"), std::string::npos);
  EXPECT_EQ(s.platform, "linux-x86_64");
  EXPECT_TRUE(s.require_signed_version);
}

TEST(UpdateSignature, VerifiesPackagesSignedByTheMinisignCommand) {
  TestKey key, other;
  auto pub = minisign::decode_public_key_setting(key.pubkey_setting());
  ASSERT_TRUE(pub.ok()) << pub.error();
  const std::string pkg = "#!/bin/sh\necho new version\n";
  const std::string good = key.sign_text(pkg, "timestamp:1\tversion:0.4.5");
  std::string flipped = pkg;
  // Turns the b of /bin into c: a single changed bit must be enough for a refusal.
  flipped[3] ^= 0x01;
  const std::string edited = with_line(good, 2, "trusted comment: timestamp:1\tversion:0.4.6");

  struct Case {
    const char* name;
    std::string sig_text;
    std::string data;
    std::optional<std::string_view> version;
    std::string fault;  // empty: accepted
  };
  // Apart from the case that asks for no version, the signed version must equal the offered one as
  // a whole: 0.4.50 begins with 0.4.5 and is still refused. AAAA is valid Base64 but decodes to 3
  // bytes, far short of a 64-byte signature.
  const Case cases[] = {
      {"good", good, pkg, "0.4.5", ""},
      {"good, version not asked", good, pkg, std::nullopt, ""},
      {"flipped package byte", good, flipped, "0.4.5",
       "signature: the package does not match its signature"},
      {"edited trusted comment", edited, pkg, "0.4.6",
       "signature: the trusted comment does not match its signature"},
      {"other key", other.sign_text(pkg, "version:0.4.5"), pkg, "0.4.5",
       "signature: made with another key"},
      {"legacy form", key.sign_text(pkg, "version:0.4.5", true), pkg, "0.4.5",
       "signature: the legacy (not prehashed) form is refused"},
      {"no version in comment", key.sign_text(pkg, "timestamp:1"), pkg, "0.4.5",
       "signature: the trusted comment names no version"},
      {"other version in comment", key.sign_text(pkg, "version:0.4.4"), pkg, "0.4.5",
       "signature: signed for version 0.4.4, the feed offers 0.4.5"},
      {"version prefix only", key.sign_text(pkg, "version:0.4.50"), pkg, "0.4.5",
       "signature: signed for version 0.4.50, the feed offers 0.4.5"},
      {"truncated file", with_line(good, 3, "AAAA"), pkg, "0.4.5",
       "signature: the global signature is not valid"},
      {"not a signature", "hello", pkg, "0.4.5",
       "signature: expected four lines with an untrusted and a trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = minisign::verify_package(*pub, test::to_base64(c.sig_text), c.data, c.version);
    if (c.fault.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.fault);
    }
  }
  // The outer text is not Base64 at all. No version is asked for, so the refusal cannot come from
  // a version mismatch.
  EXPECT_FALSE(minisign::verify_package(*pub, "%%%", pkg, std::nullopt).ok());
}

TEST(UpdateSignature, PublicKeySettingFaults) {
  TestKey key;
  const std::string pub = key.pub_text();
  // minisign writes the key id without leading zeros, so a fresh key's
  // setting is 152 characters only most of the time; it must parse either way.
  EXPECT_LE(key.pubkey_setting().size(), 152u);
  EXPECT_TRUE(minisign::decode_public_key_setting(key.pubkey_setting()).ok());
  EXPECT_TRUE(minisign::parse_public_key_file(pub).ok());
  EXPECT_FALSE(minisign::decode_public_key_setting("not base64!").ok());
  // Valid Base64, but the decoded text has a comment line and no key line.
  EXPECT_FALSE(minisign::decode_public_key_setting(test::to_base64("untrusted comment: x\n")).ok());
  // The reverse: the key line is there, but the comment line before it is cut off.
  EXPECT_FALSE(minisign::parse_public_key_file(pub.substr(pub.find('\n') + 1)).ok());
}

TEST(UpdateSignature, SignedVersionField) {
  // A field starts at the beginning or after a tab or space, so myversion: does not count. An
  // empty value or a second version field gives no version rather than a guess.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"version:1.2.3", "1.2.3"},
      {"timestamp:17\tfile:corvenal\tversion:0.4.10", "0.4.10"},
      {"timestamp:17 version:0.5.0-rc.1 hashed", "0.5.0-rc.1"},
      {"timestamp:17\tfile:corvenal", std::nullopt},
      {"version:", std::nullopt},
      {"version:1.0.0\tversion:2.0.0", std::nullopt},
      {"myversion:1.0.0", std::nullopt},
  };
  for (const auto& [comment, want] : cases)
    EXPECT_EQ(minisign::signed_version(comment), want) << comment;
}

TEST(UpdateSignature, SemanticVersionOrder) {
  // Numbers compare as numbers, so 9 comes before 10 and beta.2 before beta.11. A pre-release
  // comes before its release, and a numeric part before a word, as in alpha.1 and alpha.beta.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.4.4", "0.4.5"},
      {"0.4.9", "0.4.10"},
      {"0.4.4", "0.5.0"},
      {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.4.4", "0.4.5+build.7"},
  };
  for (const auto& [lo, hi] : ascending) {
    auto a = parse_semver(lo), b = parse_semver(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    EXPECT_LT(compare(*a, *b), 0) << lo << " < " << hi;
    // Comparing both ways round also catches a compare that gives the same sign for either order.
    EXPECT_GT(compare(*b, *a), 0) << hi << " > " << lo;
  }
  // Build metadata after the plus sign does not affect the order.
  EXPECT_EQ(compare(*parse_semver("0.4.4+a"), *parse_semver("0.4.4")), 0);
  for (const char* bad : {"", "0.4", "0.4.4.4", "v0.4.5", "01.4.4", "0.4.-1", "0.4.4-", "0.4.4-01",
                          "0.4.4+", "0.4.x", " 0.4.4"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace corvenal
