/*
 * Computes the icon pixel by pixel: one colour per level fills the whole square, and only the
 * alpha, taken from the distance to the centre, shapes the ring and disc. A second function
 * reorders the finished bytes for the tray protocol.
 */
#include "tray/tray_icon.hpp"

#include <algorithm>
#include <cmath>

namespace corvenal {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kColours[] = {
    {63, 185, 80},    // ok
    {139, 148, 158},  // unknown
    {245, 165, 36},   // warn
    {248, 81, 73},    // critical
};

constexpr uint32_t kSize = 32;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Single precision throughout: the edge alphas depend on it.
uint8_t alpha_at(uint32_t x, uint32_t y) {
  const float dx = static_cast<float>(x) + 0.5f - 16.0f;
  const float dy = static_cast<float>(y) + 0.5f - 16.0f;
  const float d = std::sqrt(dx * dx + dy * dy);
  // Each product term fades one edge: the ring is solid from 13.5 to 14.5 and gone at 12.5 and
  // 15.5. Pixel (16, 3) has d of about 12.51, so its alpha is 2.
  const float ring = clamp01(d - 12.5f) * clamp01(15.5f - d);
  const float disc = clamp01(8.5f - d);
  const float a = std::clamp(std::max(ring, disc) * 255.0f, 0.0f, 255.0f);
  return static_cast<uint8_t>(a);  // truncated, not rounded
}

}  // namespace

TrayIconImage tray_icon_image(uint8_t level) {
  const Rgb c = kColours[std::min<uint8_t>(level, 3)];
  TrayIconImage img;
  img.width = kSize;
  img.height = kSize;
  img.rgba.reserve(kSize * kSize * 4);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      img.rgba.insert(img.rgba.end(), {c.r, c.g, c.b, alpha_at(x, y)});
    }
  }
  return img;
}

std::vector<uint8_t> to_argb32_network(const TrayIconImage& image) {
  std::vector<uint8_t> out;
  out.reserve(image.rgba.size());
  // The i + 3 bound skips an incomplete last pixel.
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out.insert(out.end(), {image.rgba[i + 3], image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]});
  }
  return out;
}

}  // namespace corvenal
