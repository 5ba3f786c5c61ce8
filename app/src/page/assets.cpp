/*
 * Turns a request path into a ready response from a table of compressed files. serve_asset
 * normalises the path and tries several table keys in order; file_for_path decompresses the first
 * that works, and the key that matched decides the content type and, for HTML, the policy. Nothing
 * is cached, so each request decompresses again. script_hash writes a hash in the quoted form that
 * page_policy joins into script-src.
 */
#include "page/assets.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include "corvenal/ground/url.hpp"

namespace corvenal {

std::optional<std::string> file_for_path(const WebAssets& assets, std::string_view path) {
  auto it = assets.files.find(std::string(path));
  if (it == assets.files.end()) return std::nullopt;
  const std::string& stored = it->second;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  // The buffer must not start at size 0, because doubling it would never make it grow.
  std::string out(stored.size() > 0 ? stored.size() : 1, '\0');
  size_t avail_in = stored.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
  size_t produced = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - produced;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    // The decoder advances next_in and lowers avail_in itself, so the next round resumes where
    // this one stopped. next_out is worked out anew each round because resize may move the buffer.
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // With 1000 stored bytes that unpack to 3500, the buffer goes 1000, 2000, 4000 and is cut to
      // 3500 at the end.
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early or carries bytes after its end is broken.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

std::vector<std::string> hashes_for_page(const WebAssets& assets, std::string_view path) {
  std::vector<std::string> out = assets.script_hashes;
  if (auto it = assets.page_hashes.find(std::string(path)); it != assets.page_hashes.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string page_policy(const WebAssets& assets, std::string_view path) {
  std::string policy = kContentSecurityPolicy;
  // A script-src directive replaces default-src for scripts, so 'self' has to be repeated here.
  // The hashes carry their own single quotes.
  policy += "; script-src 'self'";
  for (const auto& h : hashes_for_page(assets, path)) policy += " " + h;
  return policy;
}

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter path the subtraction would wrap and substr would
  // throw. Case matters, so ".HTML" does not match ".html".
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

std::string content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const WebAssets& assets, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path[0] == '/') {
    path.erase(0, 1);
  }
  // "/charts/" becomes "charts" and tries "/charts", "/charts.html", "/charts/index.html", then
  // "/index.html". A missing script is therefore answered with the index page as text/html, not
  // with a failure.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    auto body = file_for_path(assets, key);
    if (!body) continue;
    AssetResponse r{key, std::move(*body), content_type_for(key), std::nullopt};
    if (ends_with(key, ".html")) r.csp = page_policy(assets, key);
    return r;
  }
  return std::nullopt;
}

std::string script_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length includes the closing zero: 32 digest bytes give 44 characters, so 45 in all.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

}  // namespace corvenal
