#pragma once
// Pictures in the viewer's BMP layout, written by the tests: a 54-byte header
// (14-byte file header, 40-byte information header), 24-bit blue-green-red,
// rows bottom-up with no padding, and the RGB565 the panel must show of them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/rgb565.h"

namespace qor::test {

struct BmpPicture {
  int width;
  int height;
  std::vector<std::uint8_t> bgr_rows;  // file order

  static constexpr std::uint32_t kHeaderBytes = 54;

  // The picture whose pixel (x, y), counted from the top left, is pixel(x, y).
  static BmpPicture of(int width, int height, const std::function<Bgr(int x, int y)>& pixel) {
    BmpPicture picture{width, height, {}};
    picture.bgr_rows.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int row = height - 1; row >= 0; --row) {
      for (int x = 0; x < width; ++x) {
        const Bgr p = pixel(x, row);
        picture.bgr_rows.insert(picture.bgr_rows.end(), {p.b, p.g, p.r});
      }
    }
    return picture;
  }

  // Pixel (x, y) counted from the top left, as the viewer shows it.
  const std::uint8_t* at(int x, int y) const {
    return &bgr_rows[(static_cast<std::size_t>(height - 1 - y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)) *
                     3];
  }

  std::vector<std::uint16_t> expected_rgb565() const {
    std::vector<std::uint16_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = at(x, y);
        pixels.push_back(rgb565(Bgr{p[0], p[1], p[2]}));
      }
    }
    return pixels;
  }

  std::vector<std::uint8_t> file_bytes() const {
    const auto pixel_bytes = static_cast<std::uint32_t>(bgr_rows.size());
    // Sized once and filled in place: GCC 12 at -O2 takes an insert() at the end of the
    // full header for a copy past its end (-Warray-bounds).
    std::vector<std::uint8_t> file(kHeaderBytes + pixel_bytes, 0);
    auto put32 = [&file](std::size_t at, std::uint32_t value) {
      for (std::size_t i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, kHeaderBytes + pixel_bytes);  // file size
    put32(10, kHeaderBytes);               // offset of the pixels
    put32(14, 40);                         // information header size
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    file[26] = 1;   // planes
    file[28] = 24;  // bits per pixel
    put32(34, pixel_bytes);
    std::copy(bgr_rows.begin(), bgr_rows.end(), file.begin() + kHeaderBytes);
    return file;
  }
};

// Every pixel different in every channel; the top-left pixel is pure red
// (stored 00 00 FF, the first pixel of the file's last row).
inline BmpPicture test_picture(int width, int height, unsigned seed) {
  BmpPicture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3))};
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : picture.bgr_rows) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  std::uint8_t* top_left =
      &picture.bgr_rows[static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(width) * 3];
  top_left[0] = 0x00;
  top_left[1] = 0x00;
  top_left[2] = 0xFF;
  return picture;
}

}  // namespace qor::test
