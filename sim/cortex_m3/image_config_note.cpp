#include "sim/cortex_m3/image_config_note.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qor::sim::m3 {
namespace {

constexpr std::size_t kHeaderSize = 52;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSectionNote = 7;
constexpr std::uint32_t kNoteType = 1;
constexpr char kOwner[] = "QOR";  // with its NUL: namesz 4
// The loader's bound on an image file: far above any real image.
constexpr std::uint64_t kFileLimit = 64ull << 20;

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::size_t padded(std::uint32_t size) { return (std::size_t{size} + 3) & ~std::size_t{3}; }

// "800x480" into its two numbers, each 1 to 4096.
bool parse_panel(const std::string& text, int& width, int& height) {
  const auto x = text.find('x');
  if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > 4 || text.size() - x - 1 > 4) return false;
  const std::string w = text.substr(0, x), h = text.substr(x + 1);
  if (w.find_first_not_of("0123456789") != std::string::npos || h.find_first_not_of("0123456789") != std::string::npos)
    return false;
  width = std::stoi(w);
  height = std::stoi(h);
  return width > 0 && height > 0 && width <= 4096 && height <= 4096;
}

// The descriptor's "key=value" words; unknown keys are left for newer builds.
bool parse_descriptor(const std::string& text, ImageConfig& config, std::string& error) {
  std::istringstream words(text);
  std::string word;
  bool panel = false;
  while (words >> word) {
    const auto equals = word.find('=');
    const std::string key = word.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (key == "stack") {
      config.stack = value;
    } else if (key == "link") {
      config.link = value;
    } else if (key == "touch") {
      config.touch = value;
    } else if (key == "panel") {
      if (!parse_panel(value, config.panel_width, config.panel_height)) {
        error = "configuration note: panel '" + value + "' is not WIDTHxHEIGHT";
        return false;
      }
      panel = true;
    }
  }
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"stack", config.stack},
                                   {"link", config.link},
                                   {"touch", config.touch}}) {
    if (value.empty()) {
      error = std::string("configuration note '") + text + "' names no " + key;
      return false;
    }
  }
  if (!panel) {
    error = "configuration note '" + text + "' names no panel";
    return false;
  }
  return true;
}

// Looks through one SHT_NOTE section for our note.
bool scan_notes(const std::vector<std::uint8_t>& file, std::size_t at, std::size_t end,
                std::optional<ImageConfig>& config, std::string& error) {
  while (end - at >= 12) {
    const std::uint32_t name_size = u32(file, at), desc_size = u32(file, at + 4), type = u32(file, at + 8);
    const std::size_t name_at = at + 12;
    if (padded(name_size) > end - name_at || padded(desc_size) > end - name_at - padded(name_size)) {
      error = "a note runs past the end of its section";
      return false;
    }
    const std::size_t desc_at = name_at + padded(name_size);
    if (type == kNoteType && name_size == sizeof kOwner && std::memcmp(&file[name_at], kOwner, sizeof kOwner) == 0) {
      std::string text(file.begin() + static_cast<std::ptrdiff_t>(desc_at),
                       file.begin() + static_cast<std::ptrdiff_t>(desc_at + desc_size));
      if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
      ImageConfig parsed;
      if (!parse_descriptor(text, parsed, error)) return false;
      config = parsed;
      return true;
    }
    at = desc_at + padded(desc_size);
  }
  return true;
}

}  // namespace

std::string ImageConfig::describe() const {
  return "stack " + stack + ", link " + link + ", touch " + touch + ", panel " + std::to_string(panel_width) + " x " +
         std::to_string(panel_height);
}

bool read_image_config(const std::vector<std::uint8_t>& file, std::optional<ImageConfig>& config, std::string& error) {
  config.reset();
  if (file.size() < kHeaderSize) return true;
  const std::uint32_t table = u32(file, 32);
  const std::uint16_t entry_size = u16(file, 46), count = u16(file, 48);
  if (count == 0) return true;
  if (entry_size < kSectionHeaderSize || table > file.size() ||
      std::uint64_t{count} * entry_size > file.size() - table) {
    error = "the section header table lies outside the file";
    return false;
  }
  for (std::uint16_t i = 0; i < count && !config; ++i) {
    const std::size_t header = table + std::size_t{i} * entry_size;
    if (u32(file, header + 4) != kSectionNote) continue;
    const std::uint32_t offset = u32(file, header + 16), size = u32(file, header + 20);
    if (offset > file.size() || size > file.size() - offset) {
      error = "note section " + std::to_string(i) + " lies outside the file";
      return false;
    }
    if (!scan_notes(file, offset, std::size_t{offset} + size, config, error)) return false;
  }
  return true;
}

bool read_image_config(const std::string& path, std::optional<ImageConfig>& config, std::string& error) {
  config.reset();
  // A device, an endless stream or a huge file is no image: the loader says so; only its bytes are read here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kFileLimit) {
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::uint8_t> file(static_cast<std::size_t>(st.st_size));
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  file.resize(static_cast<std::size_t>(in.gcount()));
  return read_image_config(file, config, error);
}

}  // namespace qor::sim::m3
