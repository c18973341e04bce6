// The card image as a base plus changed sectors: a snapshot holds only the
// changes, shares them until either side writes again, and the file is
// written once, at the end.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/devices/sd_card/sd_card_image.h"
#include "support/scratch_dir.h"

namespace {

using qor::sim::SdCardImage;

constexpr std::size_t kBlock = SdCardImage::kBlock;

std::vector<std::uint8_t> block_of(std::uint8_t value) { return std::vector<std::uint8_t>(kBlock, value); }

std::vector<std::uint8_t> read_block(SdCardImage& image, std::uint64_t block) {
  std::vector<std::uint8_t> out(kBlock);
  image.read(block * kBlock, out.data(), out.size());
  return out;
}

TEST(CardChanges, ASnapshotHoldsOnlyTheChangedSectorsAndKeepsThemAsTheyWere) {
  auto image = SdCardImage::in_memory(64 * kBlock);
  image->write(3 * kBlock, block_of(0x33).data(), kBlock);
  image->write(9 * kBlock + 10, block_of(0x99).data(), 4);
  image->fill(20 * kBlock, 8 * kBlock, 0xFF);
  const SdCardImage::Changes saved = image->changes();
  EXPECT_EQ(saved.blocks.size(), 2u);
  EXPECT_EQ(saved.filled.size(), 1u);

  // Later writes go into copies: the snapshot's sectors stay as saved.
  image->write(3 * kBlock, block_of(0x44).data(), kBlock);
  image->write(5 * kBlock, block_of(0x55).data(), kBlock);
  image->fill(22 * kBlock, kBlock, 0x00);
  EXPECT_EQ((*saved.blocks.at(3))[0], 0x33);

  std::string error;
  ASSERT_TRUE(image->can_restore(saved, error)) << error;
  image->restore(saved);
  EXPECT_EQ(read_block(*image, 3), block_of(0x33));
  EXPECT_EQ(read_block(*image, 5), block_of(0x00));
  EXPECT_EQ(read_block(*image, 22), block_of(0xFF));
  EXPECT_TRUE(image->changes() == saved);

  // Writing after the restore leaves the snapshot alone too.
  image->write(3 * kBlock, block_of(0x66).data(), 1);
  EXPECT_EQ((*saved.blocks.at(3))[0], 0x33);
  EXPECT_FALSE(image->changes() == saved);
  EXPECT_NE(image->changes().content_hash(), saved.content_hash());
}

TEST(CardChanges, TheFileIsWrittenOnceAtTheEndWithTheFinalSectors) {
  const qor::test::ScratchDir dir("card-changes");
  const std::string path = (dir / "card.img").string();
  std::ofstream(path, std::ios::binary) << std::string(16 * kBlock, '\0');
  std::string error;
  auto image = SdCardImage::open(path, error, true);
  ASSERT_NE(image, nullptr) << error;
  const SdCardImage::Changes clean = image->changes();
  image->write(2 * kBlock, block_of(0x22).data(), kBlock);
  const SdCardImage::Changes written = image->changes();
  image->restore(clean);
  image->write(4 * kBlock, block_of(0x44).data(), kBlock);
  image->restore(written);  // the run ends in the state with block 2 written, not block 4

  const auto file_block = [&path](std::uint64_t block) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(block * kBlock));
    std::vector<std::uint8_t> out(kBlock);
    in.read(reinterpret_cast<char*>(out.data()), kBlock);
    return out;
  };
  EXPECT_EQ(file_block(2), block_of(0x00));  // nothing reaches the file during the run
  ASSERT_TRUE(image->write_back(error)) << error;
  EXPECT_EQ(file_block(2), block_of(0x22));
  EXPECT_EQ(file_block(4), block_of(0x00));

  // The file now holds those changes: a state from before it is refused.
  EXPECT_FALSE(image->can_restore(clean, error));
  EXPECT_EQ(error, "card image " + path + " was written back after the state was saved");
}

}  // namespace
