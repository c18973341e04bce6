#pragma once
// Test cards for the picture viewer: BMP files in the firmware's layout (54-byte
// header, 24-bit blue-green-red, bottom-up rows of width x 3 bytes), written
// onto a FAT image with qor-card, and the RGB565 a pixel must arrive as.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/sd_card/sd_card.h"
#include "sim/devices/sd_card/sd_card_image.h"
#include "sim/board/qor_board.h"

namespace qor::test {

struct Bgr {
  std::uint8_t b, g, r;
};

inline std::uint16_t rgb565(Bgr p) {
  return static_cast<std::uint16_t>(((p.r >> 3) << 11) | ((p.g >> 2) << 5) | (p.b >> 3));
}

using PixelFn = std::function<Bgr(int x, int y)>;

// The file bytes of a width x height picture whose top-left pixel is (0, 0).
inline std::string bmp_bytes(int width, int height, const PixelFn& pixel) {
  std::string out(54, '\0');
  out[0] = 'B';
  out[1] = 'M';
  for (int row = height - 1; row >= 0; --row) {
    for (int x = 0; x < width; ++x) {
      const Bgr p = pixel(x, row);
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
    }
  }
  return out;
}

struct CardFile {
  std::string path;  // on the card, e.g. "/480480/2.bmp"
  std::string bytes;
};

// The folder of the card image `name` of this process.
inline std::filesystem::path card_folder(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("qor-ti-card-" + std::to_string(::getpid()) + "-" + name);
}

// A FAT card image in a fresh folder holding `files`; fails the test if qor-card does.
inline std::filesystem::path make_card(const std::string& name, const std::vector<CardFile>& files) {
  const std::filesystem::path dir = card_folder(name);
  std::filesystem::create_directories(dir);
  const std::filesystem::path image = dir / "card.img";
  std::filesystem::remove(image);
  const std::string tool = QOR_CARD_TOOL;
  EXPECT_EQ(std::system(("'" + tool + "' create '" + image.string() + "' --size 4M > /dev/null").c_str()), 0);
  int index = 0;
  for (const CardFile& f : files) {
    const std::filesystem::path host = dir / ("file" + std::to_string(index++));
    std::ofstream(host, std::ios::binary) << f.bytes;
    EXPECT_EQ(std::system(("'" + tool + "' put '" + image.string() + "' '" + host.string() + "' '" + f.path +
                           "' > /dev/null")
                              .c_str()),
              0)
        << f.path;
  }
  return image;
}

inline void insert_card(sim::QorBoard& board, const std::filesystem::path& image) {
  std::string error;
  auto card_image = sim::SdCardImage::open(image.string(), error);
  ASSERT_NE(card_image, nullptr) << error;
  auto card = sim::SdCard::create(std::move(card_image), sim::SdCardType::kSdsc2, board.clock(), board.log(), error);
  ASSERT_NE(card, nullptr) << error;
  board.insert_card(std::move(card));
}

}  // namespace qor::test
