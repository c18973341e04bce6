// The state file: what goes in comes out, and a file that is cut short,
// damaged, or from another build or image is refused whole.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/board/snapshot.h"
#include "support/scratch_dir.h"

namespace {

using qor::sim::QorBoard;
using qor::sim::Snapshot;

const std::string kBuild = "0123abcd";
// The name that a board without a loaded image puts in its snapshot. saved_board() does not set
// it, so decoding with this value checks what the save itself recorded.
const std::string kImage = "host build";

// The board is destroyed on return, so the tests work on a snapshot that has outlived the models
// it was taken from.
Snapshot saved_board() {
  QorBoard board;
  board.bus().write(0x4002'1018, 1u << 14, 4);  // USART1 on
  board.bus().write(0x4001'3808, 0x45, 4);
  std::string error;
  EXPECT_TRUE(board.insert_card_image(qor::sim::SdCardImage::in_memory(1 << 20), std::nullopt, error)) << error;
  const std::uint8_t sector[512] = {0xEB, 0x3C, 0x90};
  // One whole sector is written, at block 7, so the snapshot holds exactly one changed block of
  // the card. The bytes after the first three are zero.
  board.sd_card()->image().write(512 * 7, sector, sizeof sector);
  Snapshot snapshot;
  EXPECT_TRUE(board.save_listed(snapshot, error)) << error;
  // A fixed build name lets the tests compare exact error texts without knowing the id of the
  // running executable.
  snapshot.build = kBuild;
  return snapshot;
}

TEST(SnapshotFile, DecodingGivesBackWhatWasEncoded) {
  const Snapshot saved = saved_board();
  Snapshot read;
  std::string error;
  ASSERT_TRUE(qor::sim::decode_snapshot(qor::sim::encode_snapshot(saved), kBuild, kImage, read, error)) << error;
  EXPECT_EQ(read.hash, saved.hash);
  EXPECT_EQ(read.state, saved.state);
  EXPECT_EQ(read.clock, saved.clock);
  EXPECT_EQ(read.field_ends, saved.field_ends);
  // The model names are held through a pointer, so the lists themselves are compared and not their
  // addresses.
  EXPECT_EQ(*read.models, *saved.models);
  EXPECT_TRUE(read.card == saved.card);
  EXPECT_EQ(read.card.blocks.size(), 1u);
  // Computing the hash again from the decoded contents shows that it belongs to them and was not
  // merely copied out of the file.
  EXPECT_EQ(qor::sim::compute_state_hash(read), saved.hash);
}

TEST(SnapshotFile, ATruncatedFileIsRefused) {
  const std::vector<std::uint8_t> bytes = qor::sim::encode_snapshot(saved_board());
  for (const std::size_t keep : {std::size_t{0}, std::size_t{5}, std::size_t{19}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    Snapshot read;
    // A marker value that decoding would overwrite. Finding it unchanged afterwards shows that a
    // refused file leaves the caller's snapshot alone.
    read.hash = 99;
    std::string error;
    EXPECT_FALSE(qor::sim::decode_snapshot(std::span(bytes.data(), keep), kBuild, kImage, read, error));
    // With no bytes at all there is no file header to recognise, so that length alone may give the
    // other message.
    EXPECT_TRUE(error.starts_with("truncated") || (keep == 0 && error == "not a QOR state file")) << error;
    EXPECT_EQ(read.hash, 99u);  // nothing half-loaded
  }
}

TEST(SnapshotFile, AFlippedByteAnywhereIsRefused) {
  const std::vector<std::uint8_t> good = qor::sim::encode_snapshot(saved_board());
  for (const std::size_t at :
       {std::size_t{3}, std::size_t{9}, std::size_t{30}, good.size() / 3, good.size() - 600, good.size() - 2}) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> bytes = good;
    // XOR with a value that is not zero always changes the byte, so no case can pass by writing
    // back what was already there.
    bytes[at] ^= 0x10;
    Snapshot read;
    std::string error;
    EXPECT_FALSE(qor::sim::decode_snapshot(bytes, kBuild, kImage, read, error));
    // Only the presence of a message is checked, because its text depends on which part of the
    // file was hit.
    EXPECT_FALSE(error.empty());
  }
}

TEST(SnapshotFile, AnotherBuildsOrImagesStateIsRefusedNamingBoth) {
  const std::vector<std::uint8_t> bytes = qor::sim::encode_snapshot(saved_board());
  Snapshot read;
  std::string error;
  // Only one of the two names is wrong in each call, so each message can be tied to its own check.
  EXPECT_FALSE(qor::sim::decode_snapshot(bytes, "ffff0000", kImage, read, error));
  EXPECT_EQ(error, "saved by build 0123abcd; this is build ffff0000");
  EXPECT_FALSE(qor::sim::decode_snapshot(bytes, kBuild, "1122334455667788", read, error));
  EXPECT_EQ(error, "saved running image host build; this run has image 1122334455667788");
}

TEST(SnapshotFile, WrittenAndReadBackThroughAFile) {
  const qor::test::ScratchDir dir("snapshot-file");
  const std::string path = (dir / "board.state").string();
  const Snapshot saved = saved_board();
  std::string error;
  ASSERT_TRUE(qor::sim::write_snapshot_file(path, saved, error)) << error;
  Snapshot read;
  ASSERT_TRUE(qor::sim::read_snapshot_file(path, kBuild, kImage, read, error)) << error;
  EXPECT_EQ(read.hash, saved.hash);

  // The temporary stream is closed at the end of the statement, so the extra byte is in the file
  // before it is read again.
  std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
  EXPECT_FALSE(qor::sim::read_snapshot_file(path, kBuild, kImage, read, error));
  EXPECT_EQ(error, "state file " + path + " is refused: damaged: 1 bytes after its end");
  EXPECT_FALSE(qor::sim::read_snapshot_file(path + ".none", kBuild, kImage, read, error));
  EXPECT_EQ(error, "cannot open state file " + path + ".none: No such file or directory");
}

TEST(SnapshotFile, TheBuildIdIsTheExecutables) {
  const std::string& id = qor::sim::executable_build_id();
  EXPECT_GE(id.size(), 16u);
  // Equal addresses show that both calls return the same object, so a caller may keep the
  // reference.
  EXPECT_EQ(&id, &qor::sim::executable_build_id());
}

}  // namespace
