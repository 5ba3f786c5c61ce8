/*
 * Turns a pairing link into a black-on-white SVG QR code, and separately writes a pairing reply,
 * which has room for such an SVG as text, to JSON. The two functions share no state. A link that
 * cannot be encoded comes back as an error text, so no exception from the encoder's two catch
 * clauses reaches the caller.
 */
#include <fmt/format.h>

#include <qrcodegen.hpp>

#include "corvenal/agents/pairing.hpp"
#include "corvenal/ground/json.hpp"

namespace corvenal {
namespace {

constexpr int kModule = 8;  // pixels per module
constexpr int kQuiet = 4;   // modules of light border on each side

}  // namespace

Result<std::string> render_qr_svg(std::string_view link) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<std::uint8_t> bytes(link.begin(), link.end());
  std::optional<QrCode> qr;
  try {
    // One byte segment keeps the link's bytes as they are. Any size from version 1 to 40 may be
    // picked, -1 lets the library choose the mask, and false holds the correction level at MEDIUM
    // even where a higher one would fit.
    qr.emplace(QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::MEDIUM, 1, 40, -1,
                                      false));
  } catch (const qrcodegen::data_too_long&) {
    return err(std::string("data too long"));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  const int n = qr->getSize();
  // The smallest code has 21 modules a side: (21 + 2 * 4) * 8 = 232 pixels.
  const int size = (n + 2 * kQuiet) * kModule;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"",
      size);
  auto out = std::back_inserter(svg);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!qr->getModule(x, y)) continue;
      int px = (x + kQuiet) * kModule, py = (y + kQuiet) * kModule;
      // Each dark module is a closed square: two relative strokes out, two absolute ones back.
      // Module (0, 0) gives M32 32h8v8H32V32.
      fmt::format_to(out, "M{} {}h{}v{}H{}V{}", px, py, kModule, kModule, px, py);
    }
  }
  svg += "\"/></svg>";
  return svg;
}

std::string pair_reply_json(const PairReply& r) {
  json::Writer w;
  w.begin_object()
      .key("node")
      .string(r.node)
      .key("url")
      .string(r.url)
      .key("expires")
      .optional_time(r.expires)
      .key("task_id")
      .unsigned_integer(r.task_id)
      .key("qr_svg")
      .string(r.qr_svg)
      .end_object();
  return std::move(w).str();
}

}  // namespace corvenal
