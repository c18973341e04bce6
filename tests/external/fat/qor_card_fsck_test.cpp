// qor-card fsck runs fsck.fat -n on the card's volume, behind a partition table
// or not, reports under the image's name, passes on fsck.fat's verdict and
// leaves no scratch copy behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "peer_tools.h"

namespace {

using namespace peer_tools;

// The trailing space lets a command and its arguments be appended directly.
const std::string kCard = std::string(QOR_CARD_TOOL) + " ";
// The MBR's partition table starts at byte 446, and an entry keeps its first sector 8 bytes in, so
// the four bytes are read at 454.
constexpr std::size_t kMbrFirstPartitionLba = 446 + 8;
constexpr std::size_t kBpbReservedSectors = 14;

// The ASSERT returns from this helper alone: the calling test records the failure and goes on.
void make_with(const std::string& image, const std::string& command, const std::string& options = "") {
  const CmdResult made = run(kCard + command + " " + quote(image) + " " + options);
  ASSERT_EQ(made.status, 0) << made.out;
}

// Reads a little-endian number of at most four bytes from the highest byte down: 00 08 00 00 gives
// 0x0800, sector 2048. The caller must keep at + bytes within the data.
std::uint32_t le(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<std::size_t>(i)];
  return v;
}

// The demo card with the first picture's chain cut short in its only FAT: the
// FAT16 entry of its third cluster (cluster 5) made the end of the chain.
void make_cut_chain(const std::string& image) {
  make_with(image, "demo");
  std::vector<std::uint8_t> d = read_host(image);
  const std::size_t volume = le(d, kMbrFirstPartitionLba, 4) * std::size_t{kSector};
  // The FAT follows the reserved sectors, whose count is in the volume's own boot sector, so the
  // volume's start has to be known first.
  const std::size_t fat = volume + le(d, volume + kBpbReservedSectors, 2) * std::size_t{kSector};
  // A FAT16 entry takes two bytes, so cluster 5 lies 10 bytes into the FAT; 0xFFFF ends the chain
  // there.
  d[fat + 5 * 2] = 0xFF;
  d[fat + 5 * 2 + 1] = 0xFF;
  write_host(image, d);
}

struct Case {
  const char* name;
  std::function<void(const std::string& image)> make;  // nullptr: no image at all
  int status;
  std::vector<std::string> says;  // "IMAGE" stands for the image's path
};

const Case kCases[] = {
    {"PartitionedDemoCard", [](const std::string& i) { make_with(i, "demo"); }, 0, {"IMAGE: 8 files, "}},
    {"VolumeOnlyCard",
     [](const std::string& i) { make_with(i, "create", "--size 8M --no-partition"); },
     0,
     {"IMAGE: 0 files, "}},
    {"CutChain",
     make_cut_chain,
     1,
     {"cluster chain length is", "IMAGE: 8 files, ", "qor-card: IMAGE: fsck.fat -n found problems (status 1)"}},
    {"NoFatVolume",
     [](const std::string& i) { write_host(i, std::vector<std::uint8_t>(1 << 20, 0)); },
     1,
     {"qor-card: IMAGE: no FAT file system"}},
    {"MissingImage", nullptr, 1, {"qor-card: IMAGE: No such file or directory"}},
};

class Fsck : public ::testing::TestWithParam<Case> {};

TEST_P(Fsck, ChecksTheVolumeUnderTheImagesName) {
  const Case& c = GetParam();
  // A scratch folder for each case, so that whatever is found in it afterwards came from this run.
  const std::string scratch = tmpdir() + "/fsck-scratch-" + c.name;
  std::filesystem::create_directories(scratch);
  const std::string image = tmpdir() + "/fsck-" + c.name + ".img";
  // MissingImage relies on this: a file left by an earlier run would stand in for the missing one.
  std::remove(image.c_str());
  if (c.make) c.make(image);

  const CmdResult r = run("TMPDIR=" + quote(scratch) + " " + kCard + "fsck " + quote(image));
  EXPECT_EQ(r.status, c.status) << r.out;
  // Taken by value, because the placeholder is replaced in place while the case table stays const.
  for (std::string says : c.says) {
    const std::size_t at = says.find("IMAGE");
    if (at != std::string::npos) says.replace(at, 5, image);
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find(scratch), std::string::npos) << "the scratch copy's name shows:\n" << r.out;
  EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "a scratch copy is left in " << scratch;
}

INSTANTIATE_TEST_SUITE_P(Cards, Fsck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// fsck.fat loops for good on some damaged volumes: the run is bounded.
TEST(FsckTimeout, AnFsckThatDoesNotFinishIsStoppedWithAClearLine) {
  const std::string image = tmpdir() + "/fsck-timeout.img";
  // Nothing removes an image of an earlier run here, hence --force.
  make_with(image, "create", "--force --size 8M --no-partition");
  const std::string bin = tmpdir() + "/fsck-timeout-bin", scratch = tmpdir() + "/fsck-timeout-tmp";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(scratch);
  write_host(bin + "/fsck.fat", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 'e', 'x',
                                 'e', 'c', ' ', 's', 'l', 'e', 'e', 'p', ' ', '6',  '0', '\n'});
  ASSERT_EQ(chmod((bin + "/fsck.fat").c_str(), 0755), 0);
  const auto start = std::chrono::steady_clock::now();
  const CmdResult r = run("PATH=" + quote(bin) + ":$PATH TMPDIR=" + quote(scratch) + " " + kCard + "fsck " +
                          quote(image) + " --timeout 0.5");
  // Far above the 0.5 s limit for slow machines, yet far below the 60 s sleep: passing means that
  // the run was cut off, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "qor-card: fsck.fat did not finish within 0.5 s and was stopped (it loops on some damaged "
            "volumes; qor-card check reads them safely; --timeout sets how long)\n");
  EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "the scratch copy is gone";
}

// A usage error gives status 2, apart from the 1 that the failing checks above expect.
TEST(FsckUsage, WantsOneImage) {
  const CmdResult r = run(kCard + "fsck");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("qor-card: fsck: expects IMAGE"), std::string::npos) << r.out;
}

}  // namespace
