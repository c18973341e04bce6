// Pictures dropped onto the window, put on the card in the slot: the same bytes
// as qor-card bmp makes, in place of the old file, and clear refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ff.h"
#include "image_disk.h"
#include "picture.h"
#include "sim/front/picture_drop.h"
#include "sim/front/png_writer.h"
#include "support/card_image.h"
#include "support/scratch_dir.h"

namespace qor::sim {
namespace {

class PictureDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A picture of another size than the panel's, so that it is scaled.
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 50; ++x)
        rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 8), 0x40});
    }
    std::string error;
    ASSERT_TRUE(write_png(path("drop.png"), 50, 30, rgb, error)) << error;
  }
  void TearDown() override { image_disk::close(); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A card of `size` bytes, formatted as qor-card create does, with `folders` on it.
  void blank_card(const std::string& image, std::uint64_t size, const std::vector<std::string>& folders = {}) const {
    ASSERT_EQ(qor::test::write_card_image(image, size, {}, folders), "");
  }
  void qor_card(const std::string& args) const {
    const std::string command = std::string(QOR_CARD_PATH) + " " + args + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The file on the card image, and the first cluster of its chain.
  std::vector<std::uint8_t> card_file(const std::string& image, const std::string& name, DWORD& first_cluster) {
    std::string error;
    EXPECT_TRUE(image_disk::open(image, false, &error)) << error;
    FATFS fs{};
    EXPECT_EQ(f_mount(&fs, "0:", 1), FR_OK);
    FIL file;
    std::vector<std::uint8_t> bytes;
    if (f_open(&file, ("0:" + name).c_str(), FA_READ) == FR_OK) {
      bytes.resize(f_size(&file));
      UINT got = 0;
      EXPECT_EQ(f_read(&file, bytes.data(), static_cast<UINT>(bytes.size()), &got), FR_OK);
      first_cluster = file.sclust;
      f_close(&file);
    }
    f_mount(nullptr, "0:", 0);
    image_disk::close();
    return bytes;
  }

  // Puts drop.png as the slot's picture on the card image file, written back;
  // `expected` is what qor-card bmp makes of it.
  void drop_onto(const std::string& card, const PictureSlot& slot, std::vector<std::uint8_t>& expected) {
    std::string error;
    auto image = SdCardImage::open(card, error);
    ASSERT_NE(image, nullptr) << error;
    ASSERT_TRUE(put_picture(*image, slot, path("drop.png"), error)) << error;
    ASSERT_TRUE(image->write_back(error)) << error;
    ASSERT_TRUE(convert_to_firmware_bmp(path("drop.png"), slot.width, slot.height, &expected, &error)) << error;
  }

  qor::test::ScratchDir dir_{"picture-drop"};
};

TEST(PictureSlots, TheDemosPictureStepsForEachStack) {
  struct Case {
    const char* stack{};
    int width{}, height{};
    PictureSlot first, second;
  };
  const Case cases[] = {
      {"dt", 800, 480, {3, "/800480/1.bmp", 800, 480}, {4, "/800480/2.bmp", 800, 480}},
      {"ti", 480, 480, {3, "/480480/1.bmp", 480, 480}, {4, "/200200/1.bmp", 200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack);
    const auto slots = picture_slots(c.stack, c.width, c.height);
    for (const auto& [got, want] : {std::pair{slots[0], c.first}, std::pair{slots[1], c.second}}) {
      EXPECT_EQ(got.step, want.step);
      EXPECT_EQ(got.path, want.path);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
    }
  }
}

// On the demo card the picture replaces 1.bmp in its own clusters: the
// firmware, which keeps the directory as it last read it, finds it where it was.
TEST_F(PictureDrop, ReplacesTheStepsPictureInPlaceAsQorCardConvertsIt) {
  const std::string card = path("card.img");
  qor_card("demo " + card);
  DWORD before = 0, after = 0;
  ASSERT_FALSE(card_file(card, "/800480/1.bmp", before).empty());
  const std::vector<std::uint8_t> second = card_file(card, "/800480/2.bmp", before);
  card_file(card, "/800480/1.bmp", before);

  std::vector<std::uint8_t> expected;
  ASSERT_NO_FATAL_FAILURE(drop_onto(card, picture_slots("dt", 800, 480)[0], expected));
  EXPECT_TRUE(card_file(card, "/800480/1.bmp", after) == expected);
  EXPECT_EQ(after, before) << "the file moved to other clusters";
  DWORD unused = 0;
  EXPECT_TRUE(card_file(card, "/800480/2.bmp", unused) == second) << "the other picture changed";
}

TEST_F(PictureDrop, MakesAMissingFileInAFolderThatIsThere) {
  const std::string card = path("card.img");
  blank_card(card, std::uint64_t{16} << 20, {"/480480"});
  std::vector<std::uint8_t> expected;
  ASSERT_NO_FATAL_FAILURE(drop_onto(card, picture_slots("ti", 480, 480)[0], expected));
  DWORD cluster = 0;
  EXPECT_TRUE(card_file(card, "/480480/1.bmp", cluster) == expected);
}

// The drop writes as qor-card put does: a picture the card has no room for
// leaves no partial file and no lost cluster behind.
TEST_F(PictureDrop, APictureThatDoesNotFitLeavesTheCardClean) {
  const std::string card = path("small.img");
  blank_card(card, std::uint64_t{1} << 20, {"/800480"});
  std::string error;
  {
    auto image = SdCardImage::open(card, error, true);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_FALSE(put_picture(*image, picture_slots("dt", 800, 480)[0], path("drop.png"), error));
    EXPECT_EQ(error, "cannot put " + path("drop.png") + " on the card: /800480/1.bmp: the card is full");
    ASSERT_TRUE(image->write_back(error)) << error;
  }
  qor_card("check " + card);
  DWORD cluster = 0;
  EXPECT_TRUE(card_file(card, "/800480/1.bmp", cluster).empty()) << "the partial file is still there";
}

TEST_F(PictureDrop, RefusalsNameTheirCause) {
  const std::string formatted = path("formatted.img");
  blank_card(formatted, std::uint64_t{16} << 20);
  {
    std::ofstream text(path("notes.txt"));
    text << "not a picture\n";
  }
  struct Case {
    const char* name;
    std::string file;
    std::string card;  // empty: a blank card without a volume
    std::string error;
  };
  const Case cases[] = {
      {"not a picture", path("notes.txt"), formatted, path("notes.txt") + ": neither a PNG nor a BMP file"},
      {"no such file", path("missing.png"), formatted, path("missing.png") + ": No such file or directory"},
      {"no volume", path("drop.png"), "",
       "cannot put " + path("drop.png") + " on the card: the card has no FAT volume"},
      {"no folder", path("drop.png"), formatted,
       "cannot put " + path("drop.png") +
           " on the card: the card has no folder /800480, and the running firmware would not see one made now "
           "(make it with qor-card mkdir before the run)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto image = c.card.empty() ? SdCardImage::in_memory(std::uint64_t{4} << 20) : SdCardImage::open(c.card, error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_FALSE(put_picture(*image, picture_slots("dt", 800, 480)[0], c.file, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(image->dirty_blocks(), 0u) << "a refused picture changed the card";
  }
}

}  // namespace
}  // namespace qor::sim
