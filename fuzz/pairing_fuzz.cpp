// A pairing task's output lines: the links found, their QR codes and the
// reply to the page (JSON that reads back, with an expiry date that reads
// again), and the short output tail shown when the task failed.
#include "corvenal/agents/pairing.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  auto lines = fuzz::split_lines(s);
  std::string tail = output_tail(lines);
  if (is_valid_utf8(s)) fuzz::check_utf8(tail, "the output tail is UTF-8");
  for (const auto& line : lines) {
    std::string stripped = strip_ansi(line);
    fuzz::check(stripped.find('\x1b') == std::string::npos, "escape sequences are removed",
                stripped);
  }
  auto links = parse_pairing_output(lines);
  for (const auto& link : links) {
    fuzz::check(link.url.rfind("https://", 0) == 0, "a link is https", link.url);
    fuzz::check(link.url.find_first_of(" \t\r\n") == std::string::npos, "a link is one word",
                link.url);
  }
  if (links.empty()) return 0;
  const PairingLink& first = links.front();
  auto found = link_for_node(links, first.node);
  fuzz::check(found.has_value() && *found == first, "the first link of a node is found",
              first.node);
  auto svg = render_qr_svg(first.url);
  if (!svg) return 0;
  fuzz::check(svg->rfind("<?xml", 0) == 0, "the QR code is SVG", *svg);
  PairReply reply{first.node, first.url, first.expires, 7, svg.value()};
  std::string written = pair_reply_json(reply);
  auto v = fuzz::check_json(written, "the pairing reply is JSON");
  if (first.expires) {
    const auto& text = v["expires"].get_ref<const std::string&>();
    auto back = parse_rfc3339(text);
    fuzz::check(back.has_value() && *back == *first.expires, "the reply's expiry reads again",
                text);
  }
  return 0;
}
