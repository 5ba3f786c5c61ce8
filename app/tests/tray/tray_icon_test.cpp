/*
 * Pins the tray icon's pixels: 32 by 32 RGBA whose shape lives in the alpha channel alone, while
 * the health level picks one colour for the whole image. The shape is checked by sampled alpha
 * values, symmetry and pixel counts, the colour per level, and last the conversion to the ARGB
 * byte order. The tests share only the alpha helper and build their own images.
 */
#include "tray/tray_icon.hpp"

#include <gtest/gtest.h>

#include <array>

namespace corvenal {
namespace {

// Four bytes per pixel with alpha last: x=3, y=16 reads byte (16*32+3)*4+3 = 2063. Nothing checks
// the range.
uint8_t alpha(const TrayIconImage& img, uint32_t x, uint32_t y) {
  return img.rgba[(y * img.width + x) * 4 + 3];
}

TEST(TrayIcon, SizeAndLayout) {
  const auto img = tray_icon_image(0);
  EXPECT_EQ(img.width, 32u);
  EXPECT_EQ(img.height, 32u);
  ASSERT_EQ(img.rgba.size(), 4096u);
}

TEST(TrayIcon, RowSixteenAndDiagonal) {
  const auto img = tray_icon_image(1);
  const std::array<int, 12> row16 = {0, 252, 255, 2, 0, 0, 0, 0, 250, 255, 255, 255};
  for (uint32_t x = 0; x < row16.size(); ++x) EXPECT_EQ(alpha(img, x, 16), row16[x]) << "x=" << x;
  const std::array<int, 16> diag = {0, 0, 0, 0, 0, 165, 238, 0, 0, 0, 184, 255, 255, 255, 255, 255};
  for (uint32_t i = 0; i < diag.size(); ++i) EXPECT_EQ(alpha(img, i, i), diag[i]) << "i=" << i;
  EXPECT_EQ(alpha(img, 16, 16), 255);
  for (uint32_t x = 0; x < 32; ++x) EXPECT_EQ(alpha(img, x, 0), 0) << "top row x=" << x;
  EXPECT_EQ(alpha(img, 31, 0), 0);
  EXPECT_EQ(alpha(img, 0, 31), 0);
  EXPECT_EQ(alpha(img, 31, 31), 0);
}

TEST(TrayIcon, SymmetricAndSameCountsForEveryLevel) {
  for (uint8_t level = 0; level < 4; ++level) {
    const auto img = tray_icon_image(level);
    int opaque = 0, clear = 0, partial = 0;
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 32; ++x) {
        const auto a = alpha(img, x, y);
        // Mirroring maps 0 to 31 and 15 to 16, so the axis runs between two pixels. With the swap
        // of x and y below, this covers all symmetries of a square.
        EXPECT_EQ(a, alpha(img, 31 - x, y));
        EXPECT_EQ(a, alpha(img, x, 31 - y));
        EXPECT_EQ(a, alpha(img, y, x));
        (a == 255 ? opaque : a == 0 ? clear : partial)++;
      }
    }
    // The three counts add up to 1024, every pixel of the image.
    EXPECT_EQ(opaque, 260) << int(level);
    EXPECT_EQ(clear, 552) << int(level);
    EXPECT_EQ(partial, 212) << int(level);
  }
}

TEST(TrayIcon, EveryPixelCarriesTheLevelColour) {
  struct Case {
    uint8_t level, r, g, b;
  };
  for (const Case c : {Case{0, 63, 185, 80}, Case{1, 139, 148, 158}, Case{2, 245, 165, 36},
                       Case{3, 248, 81, 73}}) {
    const auto img = tray_icon_image(c.level);
    // Fully transparent pixels are included: they carry the colour too.
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
      ASSERT_EQ(img.rgba[i], c.r) << "level " << int(c.level) << " byte " << i;
      ASSERT_EQ(img.rgba[i + 1], c.g);
      ASSERT_EQ(img.rgba[i + 2], c.b);
    }
  }
}

TEST(TrayIcon, NetworkOrderArgb) {
  const auto img = tray_icon_image(2);
  const auto argb = to_argb32_network(img);
  ASSERT_EQ(argb.size(), 4096u);
  const size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(argb[centre], 255);  // alpha first
  EXPECT_EQ(argb[centre + 1], 245);
  EXPECT_EQ(argb[centre + 2], 165);
  EXPECT_EQ(argb[centre + 3], 36);
  // Red stays 245 at alpha 2, which shows that colours are not premultiplied; otherwise it would
  // be about 2.
  const size_t edge = (16 * 32 + 3) * 4;  // alpha 2
  EXPECT_EQ(argb[edge], 2);
  EXPECT_EQ(argb[edge + 1], 245);
}

}  // namespace
}  // namespace corvenal
