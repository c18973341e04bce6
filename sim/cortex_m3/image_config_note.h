#pragma once
// The build configuration an ARM image carries in its ELF note (owner "QOR",
// type 1): "stack=dt link=qspi touch=gt911 panel=800x480". A bare-metal
// program has none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::sim::m3 {

struct ImageConfig {
  std::string stack;  // dt or ti
  std::string link;   // qspi, fsmc8, fsmc16, spi
  std::string touch;  // the build's touch option: gt911, ..., rtp
  int panel_width = 0;
  int panel_height = 0;

  // "stack dt, link qspi, touch gt911, panel 800 x 480"
  std::string describe() const;
  bool operator==(const ImageConfig&) const = default;
};

// The configuration note of an ELF file's bytes: empty when the file has
// none; false with a one-line reason when a note is there but unreadable.
bool read_image_config(const std::vector<std::uint8_t>& file, std::optional<ImageConfig>& config, std::string& error);
// The same for a file; false also when it cannot be read.
bool read_image_config(const std::string& path, std::optional<ImageConfig>& config, std::string& error);

}  // namespace qor::sim::m3
