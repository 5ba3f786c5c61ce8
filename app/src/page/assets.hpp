// The embedded page files (Brotli streams made at build time), their
// lookup, and the headers they are served with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvenal {

struct WebAssets {
  // Path ("/index.html") to one complete Brotli stream.
  std::map<std::string, std::string> files;
  // "'sha256-…'" of "/app.js", then of "/charts.js".
  std::vector<std::string> script_hashes;
  // Inline-script hashes per HTML page ("/index.html": none).
  std::map<std::string, std::vector<std::string>> page_hashes;
};

// The four page files built into the program.
WebAssets embedded_assets();

// The decompressed file, or nothing (unknown path, broken stream).
std::optional<std::string> file_for_path(const WebAssets& assets, std::string_view path);

// The script hashes, then the page's own inline-script hashes.
std::vector<std::string> hashes_for_page(const WebAssets& assets, std::string_view path);

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The policy with the script-src directive of a page added.
std::string page_policy(const WebAssets& assets, std::string_view path);

// "text/html", "text/javascript", "text/css", by the path's ending.
std::string content_type_for(std::string_view path);

struct AssetResponse {
  std::string path;  // the table path that answered
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // for .html files only
};

// Answers the path of a request (without its query) with the fallbacks:
// the path, path + ".html", path + "/index.html", then "index.html".
std::optional<AssetResponse> serve_asset(const WebAssets& assets, std::string_view request_path);

// "'sha256-" + standard Base64 of the SHA-256 of the bytes + "'".
std::string script_hash(std::string_view bytes);

}  // namespace corvenal
