/*
 * Covers the path from a request to an answered page file: the table holds Brotli streams by path,
 * a lookup picks an entry and decodes it, and pages get a content security policy built from
 * script hashes. The embedded table is compared with the UI files on disk, while the rules for
 * fallbacks, types and damaged streams run on a small table made by hand.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "page/assets.hpp"
#include "support/brotli_compress.hpp"

using namespace corvenal;

namespace {


std::string read_ui(const std::string& name) {
  // Binary mode keeps the bytes unchanged, since they are compared and hashed exactly.
  std::ifstream in(std::string(CORVENAL_UI_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each key stands for one lookup rule: a folder index, a page reached without its extension, a
// name with a space and a stream that can't be decoded. The about page has a hash of its own
// besides the shared ones.
WebAssets small_table() {
  WebAssets a;
  a.files["/index.html"] = test::brotli_compress("<p>home</p>");
  a.files["/app.js"] = test::brotli_compress("app();");
  a.files["/docs/index.html"] = test::brotli_compress("<p>docs</p>");
  a.files["/about.html"] = test::brotli_compress("<p>about</p>");
  a.files["/a b.css"] = test::brotli_compress("b{}");
  a.files["/broken.js"] = "not a brotli stream";
  a.script_hashes = {"'sha256-A'", "'sha256-B'"};
  a.page_hashes["/index.html"] = {};
  a.page_hashes["/about.html"] = {"'sha256-C'"};
  return a;
}

}  // namespace

TEST(AssetsEmbedded, HoldTheFourPageFilesAsBuilt) {
  WebAssets a = embedded_assets();
  ASSERT_EQ(a.files.size(), 4u);
  for (const char* name : {"index.html", "app.js", "charts.js", "style.css"}) {
    auto body = file_for_path(a, std::string("/") + name);
    ASSERT_TRUE(body) << name;
    EXPECT_EQ(*body, read_ui(name)) << name;
    EXPECT_LT(a.files.at(std::string("/") + name).size(), body->size()) << "stored compressed";
  }
}

TEST(AssetsEmbedded, ScriptHashesFollowTheScripts) {
  WebAssets a = embedded_assets();
  ASSERT_EQ(a.script_hashes.size(), 2u);
  EXPECT_EQ(a.script_hashes[0], script_hash(read_ui("app.js")));
  EXPECT_EQ(a.script_hashes[1], script_hash(read_ui("charts.js")));
  // 8 characters for the opening quote and prefix, 44 for 32 bytes in Base64 and 1 for the closing
  // quote make 53.
  EXPECT_EQ(a.script_hashes[0].size(), 53u);
  EXPECT_EQ(a.script_hashes[0].rfind("'sha256-", 0), 0u);
  EXPECT_EQ(hashes_for_page(a, "/index.html"), a.script_hashes);
  // A known vector: SHA-256 of "abc", standard Base64.
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetsLookup, FallbacksTable) {
  WebAssets a = small_table();
  // An exact name wins; otherwise the extension or a folder's index is tried, and the home page is
  // the last resort. Percent escapes are decoded and a missing leading slash is added.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.css", "/a b.css"},
      {"/missing.js", "/index.html"},
      {"/broken.js", "/index.html"},  // a stream that does not decode counts as missing
      {"app.js", "/app.js"},
  };
  for (const auto& [request, answered] : cases) {
    auto r = serve_asset(a, request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->path, answered) << request;
  }
  // With the home page gone there is nothing left to fall back on, so the result is empty.
  a.files.erase("/index.html");
  EXPECT_FALSE(serve_asset(a, "/missing.js"));
}

TEST(AssetsLookup, ContentTypesAndPolicyHeader) {
  WebAssets a = small_table();
  auto page = serve_asset(a, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>home</p>");
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(page->csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "script-src 'self' 'sha256-A' 'sha256-B'");
  // The page's own hash comes after the shared ones in the policy.
  EXPECT_EQ(
      serve_asset(a, "/about")->csp.value_or("").find("'sha256-B' 'sha256-C'") != std::string::npos,
      true);
  auto script = serve_asset(a, "/app.js");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->csp);
  EXPECT_EQ(serve_asset(a, "/a b.css")->content_type, "text/css");
  EXPECT_FALSE(serve_asset(a, "/a b.css")->csp);
  // A missing script is answered with the page and its policy.
  auto fallback = serve_asset(a, "/nope.js");
  EXPECT_EQ(fallback->content_type, "text/html");
  EXPECT_TRUE(fallback->csp);
}

TEST(AssetsLookup, FileForPath) {
  WebAssets a = small_table();
  EXPECT_EQ(file_for_path(a, "/app.js"), "app();");
  // This lookup takes the key exactly as stored: it adds no slash and has no fallback.
  EXPECT_EQ(file_for_path(a, "app.js"), std::nullopt);
  EXPECT_EQ(file_for_path(a, "/broken.js"), std::nullopt);
  // The first 8 bytes of a longer stream decode without reaching its end, so the result must be
  // nothing rather than partial text.
  a.files["/cut.js"] = test::brotli_compress(std::string(5000, 'x')).substr(0, 8);
  EXPECT_EQ(file_for_path(a, "/cut.js"), std::nullopt);
  // A complete stream followed by extra bytes is refused as well.
  a.files["/trailing.js"] = test::brotli_compress("ok") + "junk";
  EXPECT_EQ(file_for_path(a, "/trailing.js"), std::nullopt);
  // Repeated letters compress to very little, so the decoder must grow its output far beyond the
  // input's size.
  std::string big(300000, 'q');
  a.files["/big.js"] = test::brotli_compress(big);
  EXPECT_EQ(file_for_path(a, "/big.js"), big);
}
