// The tray icon, drawn in code: a ring and a central disc in the health
// level's colour on a transparent background, with soft one-pixel edges.
#pragma once

#include <cstdint>
#include <vector>

namespace corvenal {

struct TrayIconImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // Rows top to bottom, pixels left to right, bytes R, G, B, A; straight
  // (not premultiplied) alpha.
  std::vector<uint8_t> rgba;

  bool operator==(const TrayIconImage&) const = default;
};

// The 32 x 32 image for a level number: 0 ok, 1 unknown, 2 warn, 3 critical.
// A number above 3 draws the critical colour.
TrayIconImage tray_icon_image(uint8_t level);

// The same pixels as ARGB32 words in network byte order (A, R, G, B per
// pixel), the form the freedesktop tray protocol carries.
std::vector<uint8_t> to_argb32_network(const TrayIconImage& image);

}  // namespace corvenal
