// Pictures for the card: loading PNG and BMP files, scaling, and writing the
// layout the firmware's viewer reads (24-bit, bottom-up, pixels at offset 54,
// rows of exactly width x 3 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // top row first, 3 bytes per pixel
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  }
};

constexpr int kMaxPictureSide = 16384;
constexpr uint32_t kBmpPixelOffset = 54;

// Loads a PNG or an uncompressed 16/24/32-bit BMP (BI_BITFIELDS masks
// honoured); false with a reason otherwise. A file is checked for its kind and
// size first and read only as far as its header says; *unreadable (when
// given) tells such a refusal from a picture that is not valid.
bool load_picture(const std::string& path, Picture* out, std::string* error, bool* unreadable = nullptr);
// The same from the file's bytes; `name` is the file's name in messages.
bool decode_picture(const std::string& name, const std::vector<uint8_t>& data, Picture* out, std::string* error);
// Area-weighted resampling to width x height.
Picture scale_picture(const Picture& in, int width, int height);
// The file bytes of the firmware's BMP layout.
std::vector<uint8_t> encode_firmware_bmp(const Picture& pic);
// What `qor-card bmp` writes: the PNG or BMP at `path` scaled to width x height
// in the firmware's BMP layout; false with a reason naming the file otherwise.
bool convert_to_firmware_bmp(const std::string& path, int width, int height, std::vector<uint8_t>* out,
                             std::string* error, bool* unreadable = nullptr);
// Whether a file of file_size bytes that starts with these kBmpPixelOffset
// bytes is a BMP in the firmware's layout already.
bool is_firmware_bmp(const uint8_t* header, uint64_t file_size);
