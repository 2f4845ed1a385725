/*
 * Checks that FaviconBytes is a single 32x32, 32-bit icon file with the expected header fields,
 * colours and transparent shapes, and that ServeFavicon answers with it as image/x-icon. le reads
 * little-endian integers of a given width at an offset; pixelAt and maskBit use it to find a pixel
 * in the bitmap and its bit in the mask that follows.
 */
#include "http/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace tarnwick::http {
namespace {

// Assembles width bytes starting at offset at, least significant first; for example the bytes 0x16
// 0 0 0 read with width 4 give 22. at() throws out_of_range past the end, so a short file fails
// the test instead of being read beyond.
uint32_t le(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
  }
  return value;
}

struct Pixel {
  unsigned red, green, blue, alpha;
};

// x, y from the top-left corner; the file stores rows bottom-up in blue-green-red-alpha.
Pixel pixelAt(std::string_view icon, int x, int y) {
  // 62 is the image offset 22 plus the 40-byte bitmap header checked in FileLayout. Each row holds
  // 32 pixels of 4 bytes, and row 31 - y is read because rows are stored bottom-up; so x 0, y 31
  // is the first stored pixel, at byte 62.
  const size_t at = 62 + static_cast<size_t>(((31 - y) * 32 + x) * 4);
  // Reorders the stored blue, green, red, alpha bytes into the struct's red, green, blue, alpha.
  return {le(icon, at + 2, 1), le(icon, at + 1, 1), le(icon, at, 1), le(icon, at + 3, 1)};
}

bool maskBit(std::string_view icon, int x, int y) {
  // The mask starts after the 4096 pixel bytes. Each of its 32 rows is 4 bytes, one bit per pixel,
  // also stored bottom-up.
  const size_t row = 62 + 4096 + static_cast<size_t>((31 - y) * 4);
  // Bits run from the most significant downward: x 0 is bit 7 of the row's first byte, and x 9 is
  // bit 6 of its second.
  return (le(icon, row + static_cast<size_t>(x / 8), 1) >> (7 - x % 8)) & 1;
}

TEST(FaviconTest, FileLayout) {
  const std::string_view icon = FaviconBytes();
  // 4286 is the 22 bytes before the image plus the 4264 image bytes.
  ASSERT_EQ(icon.size(), 4286u);
  struct Field {
    const char* what;
    size_t offset, width;
    uint32_t value;
  };
  // Bitmap height 64 is twice the entry height, because the pixel rows and the mask rows are
  // counted together.
  const Field fields[] = {
      {"reserved", 0, 2, 0},        {"type icon", 2, 2, 1},       {"image count", 4, 2, 1},
      {"entry width", 6, 1, 32},    {"entry height", 7, 1, 32},   {"palette", 8, 1, 0},
      {"entry reserved", 9, 1, 0},  {"planes", 10, 2, 1},         {"bits per pixel", 12, 2, 32},
      {"image bytes", 14, 4, 4264}, {"image offset", 18, 4, 22},  {"header size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},  {"bitmap height", 30, 4, 64}, {"bitmap planes", 34, 2, 1},
      {"bitmap bits", 36, 2, 32},   {"compression", 38, 4, 0},    {"pixel bytes", 42, 4, 4096},
      {"x pixels/m", 46, 4, 8504},  {"y pixels/m", 50, 4, 8504},
  };
  for (const Field& field : fields) {
    EXPECT_EQ(le(icon, field.offset, field.width), field.value) << field.what;
  }
}

TEST(FaviconTest, Artwork) {
  const std::string_view icon = FaviconBytes();
  ASSERT_EQ(icon.size(), 4286u);
  // Every visible pixel is the one blue; the mask marks exactly the invisible ones.
  int visible = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const Pixel p = pixelAt(icon, x, y);
      // A mask bit is expected to be set exactly where alpha is 0.
      EXPECT_EQ(maskBit(icon, x, y), p.alpha == 0) << x << "," << y;
      if (p.alpha == 0) continue;
      ++visible;
      EXPECT_EQ(p.red, 0u) << x << "," << y;
      EXPECT_EQ(p.green, 68u) << x << "," << y;
      EXPECT_EQ(p.blue, 217u) << x << "," << y;
    }
  }
  EXPECT_GT(visible, 300);

  EXPECT_GE(pixelAt(icon, 6, 10).alpha, 250u) << "inside the solid block";
  EXPECT_EQ(pixelAt(icon, 15, 3).alpha, 0u) << "the notch at the top middle";
  EXPECT_EQ(pixelAt(icon, 15, 9).alpha, 0u) << "the notch's stem";
  EXPECT_GE(pixelAt(icon, 11, 9).alpha, 250u) << "beside the stem, below the bar";
  for (int x = 0; x < 32; ++x) {
    EXPECT_EQ(pixelAt(icon, x, 17).alpha, 0u) << "the gap at " << x;
  }
  // The lettering bands are faint: visible, but well below the block's opacity.
  for (const auto& [first_row, last_row] : {std::pair{19, 23}, std::pair{26, 30}}) {
    // Each band must hold more than 30 visible pixels, and none of them may reach an alpha of 160.
    int marks = 0;
    for (int y = first_row; y <= last_row; ++y) {
      for (int x = 0; x < 32; ++x) {
        const unsigned alpha = pixelAt(icon, x, y).alpha;
        if (alpha == 0) continue;
        ++marks;
        EXPECT_LT(alpha, 160u) << x << "," << y;
      }
    }
    EXPECT_GT(marks, 30) << "band at row " << first_row;
  }
}

TEST(FaviconTest, ServedAsIcon) {
  // Both GET and POST are expected to receive the icon.
  for (const char* method : {"GET", "POST"}) {
    IncomingRequest request{method, "/favicon.ico", "/favicon.ico", "", 11, {}};
    ResponseWriter writer;
    ServeFavicon(writer, request);
    EXPECT_EQ(writer.status, 200u);
    ASSERT_NE(writer.Header("Content-Type"), nullptr);
    EXPECT_EQ(*writer.Header("Content-Type"), "image/x-icon");
    EXPECT_EQ(writer.body, FaviconBytes());
    // The first six bytes are the reserved, type and image count fields listed in FileLayout.
    EXPECT_TRUE(writer.body.starts_with(std::string_view("\0\0\1\0\1\0", 6)));
  }
}

}  // namespace
}  // namespace tarnwick::http
