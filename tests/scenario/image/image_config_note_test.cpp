// The configuration note reader on small ELF files made here: a good note,
// none, someone else's note, and the ways a note can be broken.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/cortex_m3/image_config_note.h"

namespace {

using qor::sim::m3::ImageConfig;
using qor::sim::m3::read_image_config;

// Writes the low byte first into bytes that must already exist, since the vector is never grown
// here: 0xFFFFFF00 at 32 puts 00 FF FF FF into bytes 32 to 35.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// An ELF header, the note section's bytes at offset 64, and two section headers
// (null, SHT_NOTE) after them. `desc_size` of 0 takes the descriptor's own size.
std::vector<std::uint8_t> elf_with_note(const std::string& owner, const std::string& descriptor,
                                        std::uint32_t desc_size = 0, std::uint32_t section_size = 0) {
  std::vector<std::uint8_t> note(12);
  // The closing zero counts in the size field, so "QOR" is stored with size 4. The padding added
  // below does not count.
  const std::string name = owner + '\0';
  const std::string desc = descriptor + '\0';
  put32(note, 0, static_cast<std::uint32_t>(name.size()));
  put32(note, 4, desc_size != 0 ? desc_size : static_cast<std::uint32_t>(desc.size()));
  put32(note, 8, 1);
  // Padding the whole vector aligns both parts, because the header before them is 12 bytes. With
  // kGood the name ends at 16, the 47 descriptor bytes end at 63, and one zero brings the note to
  // 64.
  for (const std::string& part : {name, desc}) {
    note.insert(note.end(), part.begin(), part.end());
    while (note.size() % 4 != 0) note.push_back(0);
  }
  std::vector<std::uint8_t> file(64, 0);
  // Two literals, because a hex escape takes in every hex digit after it and would swallow the E.
  const char magic[] =
      "\x7F"
      "ELF";
  std::copy(magic, magic + 4, file.begin());
  // Grown and copied rather than inserted: GCC 12 at -O2 warns falsely (-Warray-bounds) about the insert.
  file.resize(64 + note.size(), 0);
  std::copy(note.begin(), note.end(), file.begin() + 64);
  // The section headers start where the note ends: at 128 for kGood, where two headers of 40 bytes
  // bring the file to 208.
  const auto table = static_cast<std::uint32_t>(file.size());
  file.resize(file.size() + 80, 0);
  // In a 32-bit ELF header, 32 holds the table's offset, 46 the size of one section header and 48
  // their number.
  put32(file, 32, table);
  put16(file, 46, 40);
  put16(file, 48, 2);
  put32(file, table + 40 + 4, 7);  // SHT_NOTE
  put32(file, table + 40 + 16, 64);
  // A size given by the caller changes this field alone; the note's bytes stay whole.
  put32(file, table + 40 + 20, section_size != 0 ? section_size : static_cast<std::uint32_t>(note.size()));
  return file;
}

constexpr const char* kGood = "stack=ti link=fsmc16 touch=gt911 panel=480x480";

TEST(ImageConfigNote, AGoodNoteGivesTheConfiguration) {
  std::optional<ImageConfig> config;
  std::string error;
  // The key the reader does not know, future=1, must not spoil the note.
  ASSERT_TRUE(read_image_config(elf_with_note("QOR", std::string(kGood) + " future=1"), config, error)) << error;
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, (ImageConfig{"ti", "fsmc16", "gt911", 480, 480}));
  EXPECT_EQ(config->describe(), "stack ti, link fsmc16, touch gt911, panel 480 x 480");
}

TEST(ImageConfigNote, NoNoteOfOursIsNoConfigurationAndNoError) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  // As long as a 32-bit ELF header and all zero, so the table's offset and count are zero too.
  std::vector<std::uint8_t> no_sections(52, 0);
  const Case kCases[] = {{"no section headers", no_sections}, {"another owner's note", elf_with_note("GNU", kGood)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<ImageConfig> config;
    std::string error;
    EXPECT_TRUE(read_image_config(c.file, config, error)) << error;
    EXPECT_FALSE(config.has_value());
  }
}

TEST(ImageConfigNote, ABrokenNoteIsAnErrorThatSaysWhy) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* says;
  };
  std::vector<std::uint8_t> table_outside = elf_with_note("QOR", kGood);
  put32(table_outside, 32, 0xFFFFFF00);
  std::vector<std::uint8_t> section_outside = elf_with_note("QOR", kGood);
  // The note's section header is the last 40 bytes of the file, and its offset field is 16 bytes
  // in.
  put32(section_outside, section_outside.size() - 40 + 16, 0xFFFFFF00);
  // The first two cases break the same rule from both sides: a descriptor of 400 bytes in a
  // section of 64, and a section of 20 that ends 4 bytes into the descriptor.
  const Case kCases[] = {
      {"descriptor past its section", elf_with_note("QOR", kGood, 400), "runs past the end of its section"},
      {"section cut short", elf_with_note("QOR", kGood, 0, 20), "runs past the end of its section"},
      {"no panel", elf_with_note("QOR", "stack=dt link=qspi touch=gt911"), "names no panel"},
      {"no link", elf_with_note("QOR", "stack=dt touch=gt911 panel=800x480"), "names no link"},
      {"panel of no size", elf_with_note("QOR", "stack=dt link=qspi touch=gt911 panel=0x480"), "panel '0x480'"},
      {"panel not a size", elf_with_note("QOR", "stack=dt link=qspi touch=gt911 panel=wide"), "panel 'wide'"},
      {"section header table outside the file", table_outside, "section header table lies outside"},
      {"note section outside the file", section_outside, "lies outside the file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<ImageConfig> config;
    std::string error;
    EXPECT_FALSE(read_image_config(c.file, config, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
