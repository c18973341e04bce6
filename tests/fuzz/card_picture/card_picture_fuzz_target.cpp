// Fuzz target of qor-card's picture loaders: any bytes are read as a PNG or a
// BMP file. A picture that loads has the size it claims; scaled and written in
// the firmware's BMP layout, it must load again, pixel for pixel.

#include <png.h>

#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "picture.h"

namespace {

// Larger pictures are loaded and checked, but not scaled: the loaders are what
// is under test, and scaling a big picture costs seconds.
constexpr std::size_t kMaxScaledPixels = 1 << 20;
constexpr int kMaxScaledSide = 64;

// The firmware's layout has no row padding; with widths of four pixels it is a
// standard BMP too, which the loader must read back.
void check_round_trip(const Picture& picture) {
  const int width = 4 * (1 + picture.width % (kMaxScaledSide / 4));
  const int height = 1 + picture.height % kMaxScaledSide;
  const Picture scaled = scale_picture(picture, width, height);
  if (scaled.width != width || scaled.height != height ||
      scaled.rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    __builtin_trap();
  }
  Picture again;
  std::string error;
  if (!decode_picture("encoded", encode_firmware_bmp(scaled), &again, &error)) __builtin_trap();
  if (again.width != scaled.width || again.height != scaled.height || again.rgb != scaled.rgb) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Picture picture;
  std::string error;
  if (!decode_picture("fuzz", std::vector<std::uint8_t>(data, data + size), &picture, &error)) {
    if (error.rfind("fuzz: ", 0) != 0) __builtin_trap();
    return 0;
  }
  if (picture.width <= 0 || picture.height <= 0 || picture.width > kMaxPictureSide ||
      picture.height > kMaxPictureSide ||
      picture.rgb.size() != static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3) {
    __builtin_trap();
  }
  if (static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) <= kMaxScaledPixels) {
    check_round_trip(picture);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  // PNG in the formats libpng writes: grey, grey with alpha, RGB, RGBA.
  struct Format {
    png_uint_32 format;
    int channels;
  };
  for (const Format& f :
       {Format{PNG_FORMAT_GRAY, 1}, Format{PNG_FORMAT_GA, 2}, Format{PNG_FORMAT_RGB, 3}, Format{PNG_FORMAT_RGBA, 4}}) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 7;
    image.height = 5;
    image.format = f.format;
    std::vector<std::uint8_t> pixels(7 * 5 * static_cast<std::size_t>(f.channels));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37);
    png_alloc_size_t bytes = 0;
    png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> png(bytes);
    if (png_image_write_to_memory(&image, png.data(), &bytes, 0, pixels.data(), 0, nullptr)) {
      png.resize(bytes);
      seeds.push_back(png);
    }
  }
  // BMP: the firmware's layout, then 24-bit with row padding and 32-bit top-down written by hand.
  Picture small;
  small.width = 5;
  small.height = 3;
  small.rgb.resize(5 * 3 * 3);
  for (std::size_t i = 0; i < small.rgb.size(); ++i) small.rgb[i] = static_cast<std::uint8_t>(i * 11);
  seeds.push_back(encode_firmware_bmp(small));
  auto bmp = [](int width, int height, int bits) {
    const std::size_t stride = (static_cast<std::size_t>(width) * (bits / 8) + 3) / 4 * 4;
    const std::size_t rows = static_cast<std::size_t>(height < 0 ? -height : height);
    std::vector<std::uint8_t> file(54 + stride * rows, 0);
    auto put32 = [&file](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<std::uint32_t>(file.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    file[26] = 1;
    file[28] = static_cast<std::uint8_t>(bits);
    for (std::size_t i = 54; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 13);
    return file;
  };
  seeds.push_back(bmp(3, 2, 24));
  seeds.push_back(bmp(4, -3, 32));
  return seeds;
}
