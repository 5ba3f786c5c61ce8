// Test helper: a minisign key pair made with the minisign command, and
// packages signed with it.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace corvenal::test {

inline std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline int run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

class TestKey {
 public:
  TestKey() {
    if (run_quiet("minisign -G -W -p '" + (dir_ / "k.pub").string() + "' -s '" +
                  (dir_ / "k.key").string() + "'") != 0)
      ADD_FAILURE() << "minisign -G failed";
  }
  std::string pub_text() const { return dir_.read("k.pub"); }
  std::string pubkey_setting() const { return to_base64(pub_text()); }

  // The signature file's text for data, with this trusted comment.
  std::string sign_text(const std::string& data, const std::string& trusted,
                        bool legacy = false) const {
    auto file = dir_.write("pkg", data);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                      (dir_ / "k.key").string() + "' -m '" + file.string() + "' -t '" + trusted +
                      "'";
    if (run_quiet(cmd) != 0) ADD_FAILURE() << "minisign -S failed";
    return dir_.read("pkg.minisig");
  }
  // Base64 of the signature file, as the feed carries it.
  std::string sign(const std::string& data, const std::string& trusted, bool legacy = false) const {
    return to_base64(sign_text(data, trusted, legacy));
  }

 private:
  TempDir dir_;
};

}  // namespace corvenal::test
