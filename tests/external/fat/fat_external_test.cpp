// Interoperability with mkfs.fat, fsck.fat and mtools.
#include <gtest/gtest.h>

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ff.h"
#include "image_disk.h"
#include "peer_tools.h"

namespace {

using namespace peer_tools;

// MBR with one partition of the given type from kPartitionStart to the end.
void write_mbr(const std::string& path, uint32_t total_sectors, uint8_t type) {
  // Opening for both reading and writing keeps the existing contents, so only the first sector is
  // replaced. It also means the file must exist already, which make_peer_image sees to.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t mbr[kSector] = {};
  // The first partition entry starts at byte 446. The other three stay zero and so count as
  // unused, and the entry's cylinder/head/sector fields stay zero too: only the sector numbers
  // written below describe the partition.
  uint8_t* pte = mbr + 446;
  pte[4] = type;
  // total_sectors must be larger than kPartitionStart, or the unsigned subtraction wraps round to
  // a huge count.
  const uint32_t start = kPartitionStart, count = total_sectors - kPartitionStart;
  for (int i = 0; i < 4; i++) {
    // Both numbers are stored lowest byte first whatever the host's byte order; a start of 63
    // would become 3F 00 00 00.
    pte[8 + i] = (uint8_t)(start >> (8 * i));
    pte[12 + i] = (uint8_t)(count >> (8 * i));
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  f.write((const char*)mbr, sizeof mbr);
}

Image make_peer_image(const std::string& name, int fat, uint32_t mib, bool partitioned) {
  // The second field is where the volume begins, in bytes and not sectors; the cast widens the
  // product before the multiplication.
  Image img{tmpdir() + "/" + name + ".img", partitioned ? (uint64_t)kPartitionStart * kSector : 0};
  std::remove(img.path.c_str());
  const uint32_t total = mib * 1024 * 1024 / kSector;
  { std::ofstream f(img.path, std::ios::binary); }
  // Growing the empty file gives an image that reads as zeros throughout, so nothing from an
  // earlier run is left in it.
  EXPECT_EQ(truncate(img.path.c_str(), (off_t)total * kSector), 0);
  const uint32_t vol_sectors = partitioned ? total - kPartitionStart : total;
  // FAT32 on a small card needs one-sector clusters to get enough of them.
  const std::string cluster = fat == 32 ? " -s 1" : "";
  // mkfs.fat takes the offset in sectors but the volume size in 1 KiB blocks, hence the division
  // by two: 8192 sectors are passed as 4096. With an odd sector count the last sector stays
  // outside the file system. The fixed serial number keeps it from varying between runs.
  std::string cmd = "mkfs.fat -i 1234ABCD -F " + std::to_string(fat) + cluster;
  if (partitioned) cmd += " --offset " + std::to_string(kPartitionStart);
  cmd += " " + quote(img.path) + " " + std::to_string(vol_sectors / 2);
  const CmdResult r = run(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  // The type byte has to agree with the FAT width: 0x0C is FAT32 addressed by sector number, 0x06
  // FAT16 and 0x01 FAT12.
  if (partitioned) write_mbr(img.path, total, fat == 32 ? 0x0C : fat == 16 ? 0x06 : 0x01);
  return img;
}

// Files the peer tools put on a card (UTF-8 names on the host).
struct PeerFile {
  // Absolute, with a leading slash; SetUp relies on that when it splits off the folders.
  std::string path;
  size_t size;
};
// The order matters: a file's content seed is its position counted from 1, and the tests recompute
// contents from it. The nested file.bin is fourth, so it is bytes(70000, 4); inserting an entry
// shifts the seeds of those after it.
const PeerFile kPeerFiles[] = {
    {"/README.TXT", 100},
    {"/a file with a long name.data", 5000},
    {"/empty.bin", 0},
    {"/Mixed Case Folder/nested/deeper/file.bin", 70000},
    {"/Mixed Case Folder/UPPER.TXT", 1},
    {"/图片/中文文件名.bmp", 33333},
    {"/图片/名字很长的中文文件名称测试一下.txt", 512},
};

// An empty vector comes back both for an empty file and for a failed open, so callers have to look
// at *res to tell them apart.
std::vector<uint8_t> fat_read(const std::string& gbk_path, FRESULT* res) {
  FIL f;
  std::vector<uint8_t> out;
  *res = f_open(&f, gbk_path.c_str(), FA_READ);
  if (*res != FR_OK) return out;
  out.resize(f_size(&f));
  UINT br = 0;
  *res = f_read(&f, out.data(), (UINT)out.size(), &br);
  // Cutting to the count actually read makes a short read show up as a size difference instead of
  // as trailing zeros.
  out.resize(br);
  f_close(&f);
  return out;
}

FRESULT fat_write(const std::string& gbk_path, const std::vector<uint8_t>& d) {
  FIL f;
  FRESULT r = f_open(&f, gbk_path.c_str(), FA_WRITE | FA_CREATE_ALWAYS);
  if (r != FR_OK) return r;
  UINT bw = 0;
  r = f_write(&f, d.data(), (UINT)d.size(), &bw);
  // FatFs reports a full volume as FR_OK with fewer bytes written, so the short count is turned
  // into an error here.
  if (r == FR_OK && bw != d.size()) r = FR_DENIED;
  // The file is closed even after a failed write, and the result of closing counts because that is
  // when cached data and the directory entry are written out. The earlier error wins if both fail.
  const FRESULT c = f_close(&f);
  return r != FR_OK ? r : c;
}

std::set<std::string> fat_names(const std::string& gbk_dir) {
  std::set<std::string> names;
  DIR d;
  EXPECT_EQ(f_opendir(&d, gbk_dir.c_str()), FR_OK) << gbk_dir;
  // Room for the longest long name in GBK: 255 characters of two bytes and the terminator make
  // 511.
  char lfn[512];
  for (;;) {
    FILINFO fi{};
    fi.lfname = lfn;
    fi.lfsize = sizeof lfn;
    // FatFs marks the end of a folder with an empty fname. A read error ends the loop as well and
    // shows only as names absent from the set.
    if (f_readdir(&d, &fi) != FR_OK || !fi.fname[0]) break;
    // The long-name buffer is empty when an entry has just a short name, so fname stands in for
    // it.
    names.insert(lfn[0] ? lfn : fi.fname);
  }
  f_closedir(&d);
  return names;
}

struct PeerCase {
  // Used both as the test's name suffix and in the image's file name, so it must be unique and
  // made of letters and digits.
  const char* name;
  int fat;
  uint32_t mib;
  bool partitioned;
};
const PeerCase kPeerCases[] = {
    {"Fat12", 12, 4, false},  {"Fat12Partitioned", 12, 4, true},
    {"Fat16", 16, 32, false}, {"Fat16Partitioned", 16, 32, true},
    {"Fat32", 32, 64, false}, {"Fat32Partitioned", 32, 64, true},
};

class PeerImages : public ::testing::TestWithParam<PeerCase> {
 protected:
  Image img_;
  // Runs before each test, so the test that changes the card never affects the one that reads it.
  // A failed ASSERT in here keeps the test body from running.
  void SetUp() override {
    const PeerCase& c = GetParam();
    img_ = make_peer_image(c.name, c.fat, c.mib, c.partitioned);
    int seed = 1;
    for (const PeerFile& f : kPeerFiles) {
      const std::string host = tmpdir() + "/src" + std::to_string(seed);
      // The host file name was built from the same seed just above; the increment takes effect for
      // the next file.
      write_host(host, bytes(f.size, seed++));
      // Make the folders one level at a time, then copy.
      std::string dir;
      // Starts past the leading slash and cuts at each later one: "/Mixed Case Folder/UPPER.TXT"
      // yields just "/Mixed Case Folder". Looking at single bytes works for the Chinese names too,
      // since no byte of a multi-byte UTF-8 character equals '/'.
      for (size_t i = 1; i < f.path.size(); i++) {
        if (f.path[i] != '/') continue;
        dir = f.path.substr(0, i);
        // The result is ignored on purpose, because a folder shared with an earlier file exists
        // already. If a folder is really missing, the mcopy below fails.
        run(std::string(kEnv) + "mmd -D s -i " + quote(img_.m()) + " " + quote("::" + dir));
      }
      const CmdResult r =
          run(std::string(kEnv) + "mcopy -o -i " + quote(img_.m()) + " " + quote(host) + " " + quote("::" + f.path));
      ASSERT_EQ(r.status, 0) << f.path << "\n" << r.out;
    }
  }
};

TEST_P(PeerImages, ReadBackByteExactThroughOurModule) {
  FatFile card(img_);
  const PeerCase& c = GetParam();
  // FatFs derives the type from the number of clusters, so this also checks that both sides draw
  // the same conclusion from the volume's geometry.
  EXPECT_EQ(card.fs().fs_type, c.fat == 12 ? FS_FAT12 : c.fat == 16 ? FS_FAT16 : FS_FAT32);
  int seed = 1;
  for (const PeerFile& f : kPeerFiles) {
    SCOPED_TRACE(f.path);
    FRESULT r;
    const auto got = fat_read(utf8_to_gbk(f.path), &r);
    EXPECT_EQ(r, FR_OK);
    // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of bytes.
    EXPECT_TRUE(got == bytes(f.size, seed)) << "content differs";
    seed++;
  }
  // The whole set is compared, so an extra, lost or wrongly converted name fails as well.
  EXPECT_EQ(fat_names(utf8_to_gbk("/图片")),
            (std::set<std::string>{utf8_to_gbk("中文文件名.bmp"), utf8_to_gbk("名字很长的中文文件名称测试一下.txt")}));
  EXPECT_EQ(fat_names("/Mixed Case Folder"), (std::set<std::string>{"nested", "UPPER.TXT"}));
  // Case-insensitive lookup of a long name written by the peer
  FILINFO fi{};
  // The zeroed FILINFO matters: its null lfname tells FatFs that there is no buffer for a long
  // name.
  EXPECT_EQ(f_stat("/MIXED CASE FOLDER/NESTED/Deeper/FILE.BIN", &fi), FR_OK);
  EXPECT_EQ(fi.fsize, 70000u);
}

// Everything our module writes on a peer-made card (two FAT copies) passes
// fsck.fat and reads back with mtools.
TEST_P(PeerImages, OurChangesPassFsckAndReadBackWithMtools) {
  {
    // The enclosing block ends the card object's life before fsck.fat and mtools open the same
    // image.
    FatFile card(img_, true);
    ASSERT_EQ(f_mkdir("/new folder"), FR_OK);
    ASSERT_EQ(f_mkdir(utf8_to_gbk("/new folder/子目录").c_str()), FR_OK);
    ASSERT_EQ(fat_write("/new folder/written by qor.bin", bytes(100000, 77)), FR_OK);
    ASSERT_EQ(fat_write(utf8_to_gbk("/new folder/子目录/测试.txt"), bytes(1234, 78)), FR_OK);
    ASSERT_EQ(fat_write("/SHORT.TXT", bytes(10, 79)), FR_OK);
    ASSERT_EQ(f_rename("/README.TXT", "/new folder/readme moved.txt"), FR_OK);
    // Moving a folder to another parent is more than moving its entry: the ".." inside it has to
    // point to the new parent too.
    ASSERT_EQ(f_rename("/Mixed Case Folder/nested", "/new folder/nested moved"), FR_OK);
    // This file owns no clusters, while the next one has a cluster chain to free as well as
    // long-name entries.
    ASSERT_EQ(f_unlink("/empty.bin"), FR_OK);
    ASSERT_EQ(f_unlink("/a file with a long name.data"), FR_OK);
    // Shrink one file, grow another past its end.
    FIL f;
    ASSERT_EQ(f_open(&f, utf8_to_gbk("/图片/中文文件名.bmp").c_str(), FA_READ | FA_WRITE), FR_OK);
    // f_truncate cuts at the current position, so the seek decides the new length.
    ASSERT_EQ(f_lseek(&f, 1000), FR_OK);
    ASSERT_EQ(f_truncate(&f), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_open(&f, "/SHORT.TXT", FA_WRITE), FR_OK);
    // Seeking past the end of a file open for writing extends it, without any f_write: 10 bytes
    // become 20000, and the table below expects the 19990 new ones to be zero.
    ASSERT_EQ(f_lseek(&f, 20000), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
  }
  expect_fsck_clean(img_);
  // Contents are rebuilt from the seeds used when writing. For files that came from the peer tools
  // that is their position in kPeerFiles: README.TXT is 1, the nested file 4 and the bitmap 6.
  const std::map<std::string, std::vector<uint8_t>> want = {
      {"/new folder/written by qor.bin", bytes(100000, 77)},
      {"/new folder/子目录/测试.txt", bytes(1234, 78)},
      {"/new folder/readme moved.txt", bytes(100, 1)},
      {"/new folder/nested moved/deeper/file.bin", bytes(70000, 4)},
      {"/图片/中文文件名.bmp",
       [] {
         auto v = bytes(33333, 6);
         v.resize(1000);
         return v;
       }()},
      {"/SHORT.TXT",
       [] {
         auto v = bytes(10, 79);
         v.resize(20000, 0);
         return v;
       }()},
  };
  for (const auto& [path, data] : want) {
    SCOPED_TRACE(path);
    const std::string out = tmpdir() + "/back";
    // Without this, the copy from the previous round could be mistaken for the result of this one.
    std::remove(out.c_str());
    const CmdResult r =
        run(std::string(kEnv) + "mcopy -n -i " + quote(img_.m()) + " " + quote("::" + path) + " " + quote(out));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_host(out) == data) << "content differs";
  }
  // README.TXT was renamed, not deleted, so its absence shows that the old entry went away with
  // the move.
  for (const char* gone : {"/empty.bin", "/a file with a long name.data", "/README.TXT"}) {
    EXPECT_NE(run(std::string(kEnv) + "mdir -i " + quote(img_.m()) + " " + quote(std::string("::") + gone)).status, 0)
        << gone;
  }
  const CmdResult ls = run(std::string(kEnv) + "mdir -i " + quote(img_.m()) + " " + quote("::/new folder"));
  EXPECT_NE(ls.out.find("子目录"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("nested moved"), std::string::npos) << ls.out;
}

INSTANTIATE_TEST_SUITE_P(Tools, PeerImages, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Cards formatted by our f_mkfs and by qor-card pass fsck.fat and mtools.
struct OwnCase {
  const char* name;
  const char* args;  // qor-card create options
  // Has to match args: 0 with --no-partition, otherwise 63 sectors of 512 bytes, 32256. The checks
  // with fsck.fat and mtools look for the volume there.
  uint64_t offset;   // volume offset in bytes
};
// Auto64M and Fat32Big name no FAT type and so leave the choice to the tool.
const OwnCase kOwnCases[] = {
    {"Auto64M", "--size 64M", 63 * 512},
    {"Fat12", "--size 2M --fat 12", 63 * 512},
    {"Fat16", "--size 20M --fat 16", 63 * 512},
    {"Fat32", "--size 100M --fat 32", 63 * 512},
    {"Fat32Big", "--size 600M", 63 * 512},
    {"Fat16NoPartition", "--size 16M --fat 16 --no-partition", 0},
    {"Fat32NoPartition", "--size 40M --fat 32 --no-partition", 0},
};

class OwnImages : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnImages, QorCardCardsPassFsckAndMtools) {
  const OwnCase& c = GetParam();
  const Image img{tmpdir() + "/own-" + c.name + ".img", c.offset};
  const std::string q = std::string(QOR_CARD_TOOL) + " ";
  CmdResult r = run(q + "create " + quote(img.path) + " " + c.args);
  ASSERT_EQ(r.status, 0) << r.out;
  // Checked once freshly formatted and again after the changes below, so a failure tells which of
  // the two broke the card.
  expect_fsck_clean(img);
  const std::string src = tmpdir() + "/own-src-" + c.name;
  write_host(src, bytes(250000, 5));
  // Neither folder in this path exists yet; put has to create both.
  r = run(q + "put " + quote(img.path) + " " + quote(src) + " " + quote("/几个/folders deep/big file.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  // Added only to be removed again, so that the second check covers freed clusters and a deleted
  // entry.
  r = run(q + "put " + quote(img.path) + " " + quote(src) + " /x.bin");
  ASSERT_EQ(r.status, 0) << r.out;
  r = run(q + "rm " + quote(img.path) + " /x.bin");
  ASSERT_EQ(r.status, 0) << r.out;
  r = run(q + "mkdir " + quote(img.path) + " /empty");
  ASSERT_EQ(r.status, 0) << r.out;
  expect_fsck_clean(img);
  const std::string out = tmpdir() + "/own-back-" + c.name;
  std::remove(out.c_str());
  r = run(std::string(kEnv) + "mcopy -n -i " + quote(img.m()) + " " + quote("::/几个/folders deep/big file.bin") + " " +
          quote(out));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_host(out) == bytes(250000, 5));
  r = run(std::string(kEnv) + "mdir -i " + quote(img.m()) + " ::/");
  EXPECT_NE(r.out.find("empty"), std::string::npos) << r.out;
  // mdir pads the short name to eight columns before the extension, so the text to look for is x,
  // eight spaces and bin, not "x.bin".
  EXPECT_EQ(r.out.find("x        bin"), std::string::npos) << r.out;
  // Serial number from the firmware's fixed time stamp
  EXPECT_NE(r.out.find("4621-0000"), std::string::npos) << r.out;
  // A text file through mtype
  const std::string text_src = tmpdir() + "/own-text-" + c.name;
  write_host(text_src, {'h', 'e', 'l', 'l', 'o', ' ', 'c', 'a', 'r', 'd', '\n'});
  r = run(q + "put " + quote(img.path) + " " + quote(text_src) + " " + quote("/说明 notes.txt"));
  ASSERT_EQ(r.status, 0) << r.out;
  r = run(std::string(kEnv) + "mtype -i " + quote(img.m()) + " " + quote("::/说明 notes.txt"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "hello card\n");
  // qor-card reads what mtools writes
  write_host(src, bytes(777, 9));
  r = run(std::string(kEnv) + "mcopy -i " + quote(img.m()) + " " + quote(src) + " " +
          quote("::/empty/from mtools.bin"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The target still holds the 250000 bytes copied out earlier, so get must replace it completely
  // for the 777 bytes to compare equal.
  r = run(q + "get " + quote(img.path) + " " + quote("/empty/from mtools.bin") + " " + quote(out));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_host(out) == bytes(777, 9));
}

INSTANTIATE_TEST_SUITE_P(Cards, OwnImages, ::testing::ValuesIn(kOwnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain test: the parameterised ones above run as Cards/OwnImages, so a filter of OwnImages.*
// selects this one alone.
TEST(OwnImages, DemoCardHoldsThePicturesInTheViewersLayout) {
  const Image img{tmpdir() + "/demo.img", 63 * 512};
  CmdResult r = run(std::string(QOR_CARD_TOOL) + " demo " + quote(img.path));
  ASSERT_EQ(r.status, 0) << r.out;
  expect_fsck_clean(img);
  const std::pair<const char*, uint32_t> pics[] = {{"/800480/1.bmp", 800},
                                                   {"/800480/2.bmp", 800},
                                                   {"/480480/1.bmp", 480},
                                                   {"/480480/2.bmp", 480},
                                                   {"/200200/1.bmp", 200}};
  for (auto [path, side] : pics) {
    SCOPED_TRACE(path);
    // The table gives widths only: 800 goes with a height of 480, the other pictures are square.
    const uint32_t h = side == 800 ? 480 : side;
    const std::string out = tmpdir() + "/demo-pic.bmp";
    std::remove(out.c_str());
    r = run(std::string(kEnv) + "mcopy -n -i " + quote(img.m()) + " " + quote(std::string("::") + path) + " " +
            quote(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto d = read_host(out);
    // A 54-byte header and three bytes a pixel: 800 x 480 gives 1152054. All these widths make
    // rows that are multiples of four bytes, so row padding would not show here.
    ASSERT_EQ(d.size(), 54u + side * 3u * h);
    // The top byte is made unsigned before the shift, because a value above 127 moved up by 24
    // bits does not fit an int.
    auto le32 = [&](size_t at) { return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | ((uint32_t)d[at + 3] << 24); };
    EXPECT_EQ(d[0], 'B');
    EXPECT_EQ(d[1], 'M');
    EXPECT_EQ(le32(10), 54u);
    EXPECT_EQ(le32(18), side);
    EXPECT_EQ(le32(22), h) << "positive height: bottom-up";
    EXPECT_EQ(d[28], 24);
    // Top-left corner marker is red: the last row in the file, first pixel (blue, green, red).
    const size_t top_left = 54 + (size_t)side * 3 * (h - 1);
    // Offset 3 * 2 picks the third pixel of the top row, stored blue, green, red. For 800 x 480
    // the row starts at 1149654, so these are bytes 1149660 to 1149662.
    EXPECT_EQ(d[top_left + 3 * 2 + 0], 0);
    EXPECT_EQ(d[top_left + 3 * 2 + 1], 0);
    EXPECT_EQ(d[top_left + 3 * 2 + 2], 255);
  }
  // The same run gives the same card, byte for byte.
  const std::string again = tmpdir() + "/demo2.img";
  // A clock time or random serial stored on the card would make the two images differ.
  r = run(std::string(QOR_CARD_TOOL) + " demo " + quote(again));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_host(again) == read_host(img.path));
}

}  // namespace

namespace {

// Little BMP writer for test inputs: 24- or 32-bit, padded rows, either row order.
std::vector<uint8_t> make_bmp(int w, int h, int bpp, bool top_down, const std::vector<uint32_t>& rgb_top_first) {
  // BMP rows are padded to a multiple of four bytes: 3 pixels of 24 bits take 9 bytes and become
  // 12, while 32-bit rows need no padding.
  const size_t stride = ((size_t)w * (bpp / 8) + 3) / 4 * 4;
  std::vector<uint8_t> d(54 + stride * h, 0);
  auto p32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) d[at + i] = (uint8_t)(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  p32(2, (uint32_t)d.size());
  // Pixels start after the 14-byte file header and the 40-byte info header.
  p32(10, 54);
  p32(14, 40);
  p32(18, (uint32_t)w);
  // A negative height marks rows stored top first; -2 is written as 0xFFFFFFFE.
  p32(22, top_down ? (uint32_t)-h : (uint32_t)h);
  d[26] = 1;
  d[28] = (uint8_t)bpp;
  for (int y = 0; y < h; y++) {
    // The input lists the top row first, so for a bottom-up file of height 2 row 0 goes to file
    // row 1.
    uint8_t* row = &d[54 + stride * (size_t)(top_down ? y : h - 1 - y)];
    for (int x = 0; x < w; x++) {
      const uint32_t c = rgb_top_first[(size_t)y * w + x];
      // With 32 bits the fourth byte of each pixel is never set and stays zero.
      uint8_t* px = row + x * (bpp / 8);
      px[0] = (uint8_t)c;          // blue
      px[1] = (uint8_t)(c >> 8);   // green
      px[2] = (uint8_t)(c >> 16);  // red
    }
  }
  return d;
}

// Pixel (x, y from the top) of a file in the firmware's layout, as 0xRRGGBB.
uint32_t layout_pixel(const std::vector<uint8_t>& d, int w, int h, int x, int y) {
  // Assumes bottom-up rows without padding, so it does not fit every result of make_bmp. In a 3 x
  // 2 picture the top-left pixel is at 54 + 3 * 3 = 63.
  const uint8_t* p = &d[54 + ((size_t)(h - 1 - y) * w + x) * 3];
  return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

TEST(QorCardBmp, ConvertsBmpFilesToTheViewersLayout) {
  // 0x102030 has three different channels, so any mix-up of the colour order shows; the primaries
  // show which pixel went where.
  const std::vector<uint32_t> px = {0xFF0000, 0x00FF00, 0x0000FF, 0x102030, 0xFFFFFF, 0x000000};
  struct Case {
    const char* name;
    int bpp;
    bool top_down;
  };
  for (const Case c : {Case{"bottom-up 24", 24, false}, Case{"top-down 32", 32, true}}) {
    SCOPED_TRACE(c.name);
    const std::string in = tmpdir() + "/in.bmp", out = tmpdir() + "/out.bmp";
    write_host(in, make_bmp(3, 2, c.bpp, c.top_down, px));  // 3 wide: rows padded to 12 bytes
    const CmdResult r = run(std::string(QOR_CARD_TOOL) + " bmp " + quote(in) + " " + quote(out) + " --size 3x2");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto d = read_host(out);
    // Padded rows would give 54 + 2 * 12 = 78 bytes; this layout has 72.
    ASSERT_EQ(d.size(), 54u + 3 * 3 * 2) << "rows of exactly width x 3 bytes";
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) EXPECT_EQ(layout_pixel(d, 3, 2, x, y), px[(size_t)y * 3 + x]) << x << "," << y;
  }
}

TEST(QorCardBmp, ScalesByAreaAverage) {
  // 4x2 with 2x2 blocks of one colour each side: halves become single pixels.
  const std::vector<uint32_t> px = {0xFF0000, 0xFF0000, 0x0000FF, 0x0000FF, 0xFF0000, 0xFF0000, 0x0000FF, 0x0000FF};
  const std::string in = tmpdir() + "/in4.bmp", out = tmpdir() + "/out2.bmp";
  write_host(in, make_bmp(4, 2, 24, false, px));
  // Each output pixel covers a 2x2 block of a single colour, so averaging must leave the colours
  // exact.
  CmdResult r = run(std::string(QOR_CARD_TOOL) + " bmp " + quote(in) + " " + quote(out) + " --size 2x1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto d = read_host(out);
  ASSERT_EQ(d.size(), 54u + 2 * 3);
  EXPECT_EQ(layout_pixel(d, 2, 1, 0, 0), 0xFF0000u);
  EXPECT_EQ(layout_pixel(d, 2, 1, 1, 0), 0x0000FFu);
  // 1x1 mixes everything evenly.
  r = run(std::string(QOR_CARD_TOOL) + " bmp " + quote(in) + " " + quote(out) + " --size 1x1");
  ASSERT_EQ(r.status, 0) << r.out;
  d = read_host(out);
  // Half red and half blue gives 127.5 in both channels, which must round up to 0x80; cutting off
  // would give 0x7F007F.
  EXPECT_EQ(layout_pixel(d, 1, 1, 0, 0), 0x800080u);
  // Enlarging keeps the corners' colours.
  r = run(std::string(QOR_CARD_TOOL) + " bmp " + quote(in) + " " + quote(out) + " --size 8x4");
  ASSERT_EQ(r.status, 0) << r.out;
  d = read_host(out);
  // Only the two opposite corners are checked, which leaves open how colours blend in the middle.
  EXPECT_EQ(layout_pixel(d, 8, 4, 0, 0), 0xFF0000u);
  EXPECT_EQ(layout_pixel(d, 8, 4, 7, 3), 0x0000FFu);
}

TEST(QorCardBmp, BadInputsAreNamed) {
  const std::string junk = tmpdir() + "/junk.bin", out = tmpdir() + "/o.bmp";
  write_host(junk, bytes(100, 3));
  const std::string rle = tmpdir() + "/rle.bmp";
  auto b = make_bmp(2, 2, 24, false, {0, 0, 0, 0});
  // Byte 30 is the low byte of the compression field; the rest of the file remains a valid
  // uncompressed bitmap.
  b[30] = 1;  // RLE8 compression
  write_host(rle, b);
  struct Case {
    std::string args, named;
    int status;  // 2: the command line or the kind of file is wrong
  };
  const Case cases[] = {
      {junk + " " + out + " --size 10x10", "junk.bin", 1},
      {rle + " " + out + " --size 10x10", "rle.bmp", 1},
      {tmpdir() + "/missing.png " + out + " --size 10x10", "missing.png", 1},
      {junk + " " + out + " --size 10by10", "10by10", 2},
      {junk + " " + out + " --size 1366x2", "1366x2", 2},
  };
  for (const auto& [args, named, status] : cases) {
    // The arguments reach the shell unquoted here, so the temporary directory's path must not
    // contain spaces.
    const CmdResult r = run(std::string(QOR_CARD_TOOL) + " bmp " + args);
    EXPECT_EQ(r.status, status) << args;
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    // Exactly one newline: a usage text printed after the message would fail the test.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
  }
}

TEST(QorCardErrors, BadCardArgumentsAreNamed) {
  const std::string img = tmpdir() + "/err.img";
  struct Case {
    std::string args, named;
    int status;  // 2: the command line is wrong
  };
  // 12Q cannot be read as a size and gives 2, whereas 10K is well formed but fails later, when the
  // card is made, and gives 1.
  const Case cases[] = {
      {"create " + img + " --force --size 12Q", "12Q", 2},
      {"create " + img + " --force --size 10K", "10K", 1},
      {"create " + img + " --force --size 1M --fat 32", "--fat 32", 1},
      {"ls " + tmpdir() + "/no-such.img", "no-such.img", 1},
      {"get " + img + " /missing.bin " + tmpdir() + "/x", "/missing.bin", 1},
  };
  // The good card has to exist before the cases run: the failing creates try to replace it, and
  // the get case needs a readable card to report the missing file. --force allows for an image
  // left by an earlier run.
  ASSERT_EQ(run(std::string(QOR_CARD_TOOL) + " create " + img + " --force --size 4M").status, 0);
  for (const auto& [args, named, status] : cases) {
    const CmdResult r = run(std::string(QOR_CARD_TOOL) + " " + args);
    EXPECT_EQ(r.status, status) << args;
    EXPECT_NE(r.out.find(named), std::string::npos) << args << ": " << r.out;
  }
  // A failed create leaves neither a half-made image nor a changed old one.
  EXPECT_NE(access((tmpdir() + "/bad.img").c_str(), F_OK), 0);
  // The check before this one makes sure that no old bad.img is there, so whatever is found
  // afterwards would come from this command.
  EXPECT_EQ(run(std::string(QOR_CARD_TOOL) + " create " + tmpdir() + "/bad.img --size 10K").status, 1);
  EXPECT_NE(access((tmpdir() + "/bad.img").c_str(), F_OK), 0);
  EXPECT_NE(access((tmpdir() + "/bad.img.partial").c_str(), F_OK), 0);
  // The suffix gives mtools the volume's byte offset, 63 * 512 = 32256. Listing the root shows
  // that the creates that failed with --force left the earlier card usable.
  EXPECT_EQ(run(std::string(kEnv) + "mdir -i " + quote(img + "@@32256") + " ::/").status, 0) << "the 4M card is intact";
}

}  // namespace
