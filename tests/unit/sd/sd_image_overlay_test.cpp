// The card image's write overlay against a plain copy of the image: writes and
// fills (erases) of every alignment, over each other, read back and written
// back; and a fill of a whole 1 GiB card held as a range, not as copies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/devices/sd_card/sd_card_image.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using qor::sim::SdCardImage;

// Offsets and counts in the table are written in multiples of this, so a case that starts and ends
// on a multiple touches whole blocks, and an added constant such as + 7 makes it start or end
// inside one.
constexpr std::uint64_t kBlock = SdCardImage::kBlock;
// Not a whole number of blocks: the last block is partial.
constexpr std::uint64_t kImageSize = 40 * kBlock + 100;

struct Operation {
  enum Kind { kWrite, kFill } kind;
  std::uint64_t offset;
  std::uint64_t count;
  // A write's bytes count up from here and wrap at 256: with value 1, byte 255 of the data is 0.
  std::uint8_t value;  // the fill's byte, or the first byte of the write's ramp
};

struct Case {
  const char* name;
  std::vector<Operation> operations;
  // Blocks that differ from the file's state, counted once however often they were touched. A fill
  // of 8 blocks starting at 2 * kBlock + 7 reaches into blocks 2 to 10, which makes 9.
  std::uint64_t dirty_blocks;
  // Blocks stored as their own copies instead of as part of a fill range. In that same fill only
  // blocks 2 and 10 are partly covered, so 2 are held and the 7 between them cost no copy.
  std::size_t held_blocks;
};

const Case kCases[] = {
    {"AlignedFill", {{Operation::kFill, 2 * kBlock, 8 * kBlock, 0x00}}, 8, 0},
    {"UnalignedFillHoldsItsEnds", {{Operation::kFill, 2 * kBlock + 7, 8 * kBlock, 0xFF}}, 9, 2},
    {"WriteThenFillOverIt",
     {{Operation::kWrite, 5 * kBlock + 3, 700, 1}, {Operation::kFill, 4 * kBlock, 4 * kBlock, 0x00}},
     4,
     0},
    {"FillThenWriteInsideIt",
     {{Operation::kFill, 0, 16 * kBlock, 0xFF}, {Operation::kWrite, 3 * kBlock + 500, 30, 9}},
     16,
     2},
    {"FillSplitsAnOlderFill",
     {{Operation::kFill, 0, 20 * kBlock, 0xFF}, {Operation::kFill, 5 * kBlock, 3 * kBlock, 0x00}},
     20,
     0},
    {"FillCoversOlderFills",
     {{Operation::kFill, 2 * kBlock, 3 * kBlock, 0x11},
      {Operation::kFill, 7 * kBlock, 3 * kBlock, 0x22},
      {Operation::kFill, 1 * kBlock, 12 * kBlock, 0x33}},
     12,
     0},
    {"BlockByBlockFillsJoin",
     {{Operation::kFill, 3 * kBlock, kBlock, 0},
      {Operation::kFill, 5 * kBlock, kBlock, 0},
      {Operation::kFill, 4 * kBlock, kBlock, 0},
      {Operation::kFill, 2 * kBlock, kBlock, 7}},
     4,
     0},
    {"FillToThePartialEnd", {{Operation::kFill, 30 * kBlock, kImageSize - 30 * kBlock, 0xA5}}, 11, 1},
    {"WriteAcrossAFillsEdge",
     {{Operation::kFill, 10 * kBlock, 5 * kBlock, 0x00}, {Operation::kWrite, 15 * kBlock - 10, 20, 40}},
     6,
     2},
};

// Performs one operation on the image and on the plain copy, so the copy stays the reference for
// later reads. Nothing here checks bounds: offset + count must not exceed kImageSize, or the
// iterators run past the copy.
void apply(const Operation& op, SdCardImage& image, std::vector<std::uint8_t>& copy) {
  if (op.kind == Operation::kFill) {
    image.fill(op.offset, op.count, op.value);
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(op.offset), op.count, op.value);
    return;
  }
  std::vector<std::uint8_t> data(op.count);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(op.value + i);
  image.write(op.offset, data.data(), data.size());
  std::copy(data.begin(), data.end(), copy.begin() + static_cast<std::ptrdiff_t>(op.offset));
}

class Overlay : public testing::TestWithParam<Case> {
 protected:
  const qor::test::ScratchDir dir_{"overlay-test"};
};

TEST_P(Overlay, ReadsAndWritesBackWhatAPlainCopyHolds) {
  const Case& c = GetParam();
  std::vector<std::uint8_t> copy(kImageSize);
  // 512 * 7 is a multiple of 256, so i * 7 alone would repeat in every block. Adding the block
  // number sets neighbours apart (block 0 starts with 0, block 1 with 1), and data taken from the
  // wrong block shows up.
  for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = static_cast<std::uint8_t>(i * 7 + i / kBlock);
  const fs::path path = dir_ / "card.img";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // image opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(copy.data()), static_cast<std::streamsize>(copy.size()));
  std::string error;
  auto image = SdCardImage::open(path.string(), error, true);
  ASSERT_NE(image, nullptr) << error;

  for (const Operation& op : c.operations) apply(op, *image, copy);
  // The counts have to be read before the write-back, which brings the dirty count to 0.
  EXPECT_EQ(image->dirty_blocks(), c.dirty_blocks);
  EXPECT_EQ(image->held_blocks(), c.held_blocks);
  std::vector<std::uint8_t> read(kImageSize);
  image->read(0, read.data(), read.size());
  EXPECT_EQ(read, copy);

  ASSERT_TRUE(image->write_back(error)) << error;
  EXPECT_EQ(image->dirty_blocks(), 0u);
  // Block 40 has only 100 bytes in the image; writing it back as a full block would lengthen the
  // file.
  EXPECT_EQ(fs::file_size(path), kImageSize) << "the write-back stays within the image";
  // Reads the file directly, so an error in the image's own read path cannot hide a wrong
  // write-back.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file(kImageSize);
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  EXPECT_EQ(file, copy);
  image->read(0, read.data(), read.size());
  EXPECT_EQ(read, copy) << "after the write-back";
}

INSTANTIATE_TEST_SUITE_P(Image, Overlay, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(OverlayMemory, ErasingAWholeGibibyteCardHoldsNoBlocks) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  auto image = SdCardImage::in_memory(kGiB);
  const std::uint8_t data[] = {1, 2, 3};
  // Leaves one held block in the middle of the card, which the fill that follows has to drop for
  // the held count to reach 0.
  image->write(kGiB / 2, data, sizeof data);
  image->fill(0, kGiB, 0x00);
  EXPECT_EQ(image->held_blocks(), 0u);
  EXPECT_EQ(image->dirty_blocks(), kGiB / kBlock);
  // Starts out non-zero so that a read that stores nothing fails the check; the OR below is 0 only
  // if the three bytes are.
  std::uint8_t back[3] = {9, 9, 9};
  image->read(kGiB / 2, back, sizeof back);
  EXPECT_EQ(back[0] | back[1] | back[2], 0);
  // One byte into the filled range turns just the last block into a copy. Reading the last two
  // bytes then gives the fill's 0 followed by the written 1.
  image->write(kGiB - 1, data, 1);
  EXPECT_EQ(image->held_blocks(), 1u);
  image->read(kGiB - 2, back, 2);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[1], 1);
}

}  // namespace
