#pragma once
// Cards with BMP pictures in the viewer's layout, made by the standard Linux
// tools (mkfs.fat, mmd, mcopy), and the RGB565 image the test expects of them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qor::test {

// A picture as the file stores it: bottom-up rows of blue, green, red.
struct BmpPicture {
  int width;
  int height;
  std::vector<std::uint8_t> bgr_rows;  // file order

  // Pixel (x, y) counted from the top left, as the viewer shows it.
  const std::uint8_t* at(int x, int y) const { return &bgr_rows[static_cast<std::size_t>(((height - 1 - y) * width + x) * 3)]; }

  // The test's own conversion to RGB565.
  std::vector<std::uint16_t> expected_rgb565() const {
    std::vector<std::uint16_t> pixels;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = at(x, y);
        pixels.push_back(static_cast<std::uint16_t>(((p[2] & 0xF8) << 8) | ((p[1] & 0xFC) << 3) | (p[0] >> 3)));
      }
    }
    return pixels;
  }

  std::vector<std::uint8_t> file_bytes() const {
    const std::uint32_t size = 54 + static_cast<std::uint32_t>(bgr_rows.size());
    // Sized once and filled in place: GCC 12 at -O2 takes an insert() at the end of the
    // full 54-byte header for a copy past its end (-Warray-bounds).
    std::vector<std::uint8_t> file(size, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    file[26] = 1;
    file[28] = 24;
    put32(34, static_cast<std::uint32_t>(bgr_rows.size()));
    std::copy(bgr_rows.begin(), bgr_rows.end(), file.begin() + 54);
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
  std::uint8_t* top_left = &picture.bgr_rows[static_cast<std::size_t>((height - 1) * width * 3)];
  top_left[0] = 0x00;
  top_left[1] = 0x00;
  top_left[2] = 0xFF;
  return picture;
}

inline std::string scratch_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("qor-pictures-" + std::to_string(::getpid()) + "-" + name)).string();
}

// A FAT16 card image with each picture at its path (folders made as needed).
inline std::string make_card(const std::string& name, const std::vector<std::pair<std::string, BmpPicture>>& files) {
  const std::string image = scratch_path(name + ".img");
  std::filesystem::remove(image);
  auto run = [](const std::string& command) { EXPECT_EQ(std::system(command.c_str()), 0) << command; };
  run("mkfs.fat -C -F 16 '" + image + "' 65536 > /dev/null");
  for (const auto& [path, picture] : files) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty()) run("mmd -D s -i '" + image + "' ::" + folder + " 2> /dev/null || true");
    const std::string local = scratch_path(name + "-file.bmp");
    const auto bytes = picture.file_bytes();
    std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    run("mcopy -o -i '" + image + "' '" + local + "' ::" + path);
  }
  return image;
}

}  // namespace qor::test
