#include "sim/front/png_writer.h"

#include <png.h>

#include "host_files.h"

namespace qor::sim {

std::vector<std::uint8_t> rgb565_to_rgb888(const std::vector<std::uint16_t>& pixels) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(pixels.size() * 3);
  for (const std::uint16_t pixel : pixels) {
    const std::uint32_t wide = widen_rgb565(pixel);
    rgb.push_back(static_cast<std::uint8_t>(wide >> 16));
    rgb.push_back(static_cast<std::uint8_t>(wide >> 8));
    rgb.push_back(static_cast<std::uint8_t>(wide));
  }
  return rgb;
}

bool write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb,
               std::string& error) {
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) {
    error = path + ": picture size does not match its pixels";
    return false;
  }
  host::ReplacingFile file;
  if (!file.open(path, error)) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  // Fast compression: screenshots are taken often and are mostly flat colour.
  image.flags |= PNG_IMAGE_FLAG_FAST;
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_stdio(&image, file.file(), 0, rgb.data(), 0, nullptr)) {
    error = path + ": " + image.message;
    return false;
  }
  return file.commit(error);
}

bool read_png(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgb, std::string& error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = path + ": " + image.message;
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    error = path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return true;
}

}  // namespace qor::sim
