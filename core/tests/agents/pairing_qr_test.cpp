/*
 * Compares the SVG drawn for a link, module by module, with a symbol that the qrcodegen library
 * encodes from the same bytes, then checks the JSON reply that carries such an SVG. The drawing
 * tests rely on exact text, so a change in attribute order, spacing or path form fails them even
 * if the picture looks the same.
 */
#include <gtest/gtest.h>

#include <qrcodegen.hpp>
#include <regex>

#include "corvenal/agents/pairing.hpp"

using namespace corvenal;

namespace {

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(PairingQr, SymbolSizeAndLayout) {
  const std::string link =
      "https://alpha.corvenal.test:8443/wendra/"
      "pair#token=0123456789abcdef0123456789abcdef0123456789abcdef";
  // The length decides the version expected below: at level M, version 5 holds 84 bytes and
  // version 6 holds 106.
  ASSERT_GE(link.size(), 95u);
  auto svg = render_qr_svg(link);
  ASSERT_TRUE(svg.ok()) << svg.error();

  // The same content at level M without boosting, for comparison.
  auto qr = qrcodegen::QrCode::encodeSegments(
      {qrcodegen::QrSegment::makeBytes(std::vector<uint8_t>(link.begin(), link.end()))},
      qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  EXPECT_EQ(qr.getVersion(), 6);  // 97 bytes at level M
  const int n = qr.getSize();
  // Each module is 8 units wide, and the 64 is a quiet zone of four modules on both sides. Version
  // 6 has 41 modules, so the width is 41 * 8 + 64 = 392.
  const int px = n * 8 + 64;
  const std::string size = std::to_string(px);

  const std::string head =
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
      size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
      "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" +
      size + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // This must stop the test on a mismatch, because the path data is cut out below by the length of
  // this head.
  ASSERT_EQ(svg->substr(0, head.size()), head);
  ASSERT_EQ(svg->substr(svg->size() - 9), "\"/></svg>");
  EXPECT_EQ(count_of(*svg, "<rect"), 1u);
  EXPECT_EQ(count_of(*svg, "<path"), 1u);

  // One group per dark module, in row order, starting at the top-left corner.
  std::string d = svg->substr(head.size(), svg->size() - 9 - head.size());
  EXPECT_EQ(d.substr(0, 17), "M32 32h8v8H32V32M");
  std::string expected;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qr.getModule(x, y)) {
        // Each square starts at its top-left corner, goes right and down by 8, then returns with
        // absolute H and V to the same corner. The 32 is the quiet zone on one side.
        int X = 32 + 8 * x, Y = 32 + 8 * y;
        expected += "M" + std::to_string(X) + " " + std::to_string(Y) + "h8v8H" +
                    std::to_string(X) + "V" + std::to_string(Y);
      }
  EXPECT_EQ(d, expected);
}

TEST(PairingQr, AlwaysDarkModuleSitsBelowTheTopLeftFinder) {
  // The dark module is at column 8, row 4 * version + 9: swapped rows and
  // columns would put it elsewhere.
  auto svg = render_qr_svg("https://x.test/pair#t");
  ASSERT_TRUE(svg.ok());
  // Version 2 for 21 bytes at level M: row 17 -> y = 32 + 8 * 17 = 168; x = 32 + 64 = 96.
  EXPECT_NE(svg->find("M96 168h8v8H96V168"), std::string::npos);
  EXPECT_NE(svg->find("width=\"264\""), std::string::npos);  // (25 + 8) * 8
}

TEST(PairingQr, TooLong) {
  // Version 40 holds 2953 bytes even at the lowest correction level, so 3000 can't fit at any
  // level. The failure must come back as an error value, not as an exception.
  auto svg = render_qr_svg(std::string(3000, 'a'));
  ASSERT_FALSE(svg.ok());
  EXPECT_EQ(svg.error(), "data too long");
}

TEST(PairingQr, ReplyJson) {
  // The quotes inside the SVG must be escaped in the JSON, and a missing expiry is written as null
  // instead of being left out.
  PairReply r{"alpha", "https://a/pair#t", std::nullopt, 42, "<svg a=\"b\"/>"};
  EXPECT_EQ(
      pair_reply_json(r),
      R"({"node":"alpha","url":"https://a/pair#t","expires":null,"task_id":42,"qr_svg":"<svg a=\"b\"/>"})");
  const int64_t secs = parse_rfc3339("2025-03-01T10:00:00Z")->secs;
  struct Case {
    // The fraction is printed with 0, 3, 6 or 9 digits, whichever is the fewest that loses
    // nothing: 500000000 gives .500 and 123456000 gives .123456.
    uint32_t nanos;
    const char* text;
  } cases[] = {{0, "2025-03-01T10:00:00Z"},
               {500000000, "2025-03-01T10:00:00.500Z"},
               {1, "2025-03-01T10:00:00.000000001Z"},
               {123456000, "2025-03-01T10:00:00.123456Z"}};
  for (const auto& c : cases) {
    r.expires = UtcTime{secs, c.nanos};
    // The search text includes the next key, so extra characters after the time would fail the
    // match.
    EXPECT_NE(pair_reply_json(r).find(std::string("\"expires\":\"") + c.text + "\",\"task_id\""),
              std::string::npos)
        << c.text;
  }
}
