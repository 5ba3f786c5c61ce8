// Brotli-compresses a text the way the build stores page files, for tests
// that make their own asset tables. Needs libbrotlienc (linked by the app).
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <string>

namespace corvenal::test {

inline std::string brotli_compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

}  // namespace corvenal::test
