#pragma once
// Pictures out of the simulator: RGB565 to RGB888 and PNG files (libpng).

#include <cstdint>
#include <string>
#include <vector>

namespace qor::sim {

// Each channel widened to 8 bits by bit replication (0x1F -> 0xFF, 0x10 -> 0x84).
std::vector<std::uint8_t> rgb565_to_rgb888(const std::vector<std::uint16_t>& pixels);

// Writes an 8-bit RGB PNG, replacing `path` only once it is complete; on
// failure returns false with a one-line reason.
bool write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb,
               std::string& error);

// Reads an 8-bit RGB or RGBA PNG as RGB; on failure returns false with a reason.
bool read_png(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgb, std::string& error);

}  // namespace qor::sim
