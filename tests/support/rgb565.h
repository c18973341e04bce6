#pragma once
// RGB565 as the display module stores it, worked out by the tests themselves
// (never by firmware code), and the frame-buffer dumps qor-sim writes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace qor::test {

struct Bgr {
  std::uint8_t b, g, r;
};

// The top five, six and five bits of red, green and blue.
constexpr std::uint16_t rgb565(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}
constexpr std::uint16_t rgb565(Bgr pixel) { return rgb565(pixel.r, pixel.g, pixel.b); }

// A `dump NAME.rgb565` file: 16-bit little-endian pixels, row by row (a
// missing file reads as no pixels, an odd last byte is dropped).
inline std::vector<std::uint16_t> read_rgb565_dump(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::uint16_t> pixels(bytes.size() / 2);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return pixels;
}

}  // namespace qor::test
