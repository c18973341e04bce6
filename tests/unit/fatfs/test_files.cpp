// File contents: write, read, seek, truncate, sync, and running out of space.
#include "fat_fixture.h"

#include <algorithm>

namespace {

using namespace fattest;

// Checks that file contents, sizes and free space stay right through reads, writes, seeks,
// truncation and sync, and that failures come back as the expected result codes. The parameterised
// tests run on a fresh volume for each FAT type and sector size, and scale their data by the
// cluster size read from the mounted volume. Expected contents are built in memory and compared
// with what comes back, often after closing the file so that buffered data must have reached the
// disk. The plain tests at the end manage their own volume, because they fill it or inject disk
// errors.
struct VolumeCase {
  const char* name;
  uint64_t bytes;
  uint32_t ss;
  UINT au;
};

// The FAT32 rows use one-sector clusters to get enough of them from a small disk: 48 MiB / 512 is
// 98304 sectors.
const VolumeCase kVolumes[] = {
    {"Fat12", 2 * kMiB, 512, 0},      {"Fat16", 32 * kMiB, 512, 0},      {"Fat32", 48 * kMiB, 512, 1},
    {"Fat16_4K", 64 * kMiB, 4096, 0}, {"Fat32_4K", 300 * kMiB, 4096, 1},
};

class FileIo : public ::testing::TestWithParam<VolumeCase> {
 protected:
  FATFS fs_{};
  // Cluster size in bytes, 0 until SetUp has mounted the volume.
  DWORD cluster_ = 0;
  void SetUp() override {
    const VolumeCase& c = GetParam();
    ASSERT_EQ(format_and_mount(&fs_, c.bytes, c.ss, 0, c.au), FR_OK);
    // Has to follow the mount, which fills in `csize` and `ssize`.
    cluster_ = static_cast<DWORD>(fs_.csize) * fs_.ssize;
  }
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

// Sizes around sector and cluster boundaries, read back in awkward chunks.
TEST_P(FileIo, RoundTripsAtBoundarySizes) {
  const uint32_t ss = fs_.ssize;
  // With one-sector clusters some sizes repeat: for 512 bytes the list is 0, 1, 511, 512, 513,
  // 511, 512, 513, 1792, 70000.
  const std::vector<size_t> sizes = {
      0, 1, ss - 1, ss, ss + 1, cluster_ - 1, cluster_, cluster_ + 1, 3 * cluster_ + ss / 2, 70000};
  int n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // Named by position, not by size, so repeated sizes still get separate files.
    const std::string name = "f" + std::to_string(n++) + ".bin";
    // The size is also the second argument, so the remount check below can rebuild the same data
    // from 70000 alone.
    const auto data = pattern(size, static_cast<uint32_t>(size));
    ASSERT_EQ(write_file(name, data), FR_OK);
    // One and 7 bytes stay inside the sector buffer for most reads, `ss` reads whole sectors, 3 *
    // ss + 5 (1541 for 512) starts at a different sector offset each time, and 100000 asks for
    // more than the 70000-byte file holds.
    for (UINT chunk : {1u, 7u, ss, 3 * ss + 5, 100000u}) {
      std::vector<uint8_t> back;
      ASSERT_EQ(read_file(name, &back, chunk), FR_OK) << chunk;
      EXPECT_TRUE(back == data) << "chunk " << chunk;
    }
    FILINFO fi{};
    ASSERT_EQ(f_stat(name.c_str(), &fi), FR_OK);
    EXPECT_EQ(fi.fsize, size);
    EXPECT_EQ(fi.fattrib, AM_ARC);
    // The date fills the upper 16 bits and the time the lower 16, so one comparison covers both.
    EXPECT_EQ((static_cast<DWORD>(fi.fdate) << 16) | fi.ftime, 0x46210000u);
  }
  // The data survives a remount (nothing left only in buffers).
  ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
  std::vector<uint8_t> back;
  // The tenth size, 70000, was written as f9 because numbering starts at 0.
  ASSERT_EQ(read_file("f9.bin", &back), FR_OK);
  EXPECT_TRUE(back == pattern(70000, 70000));
}

TEST_P(FileIo, SeekAndOverwriteInTheMiddleKeepsTheRest) {
  auto data = pattern(5 * cluster_ + 123);
  ASSERT_EQ(write_file("m.bin", data), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "m.bin", FA_READ | FA_WRITE), FR_OK);
  const auto patch = pattern(2 * cluster_ + 77, 99);
  // Starts 50 bytes before a cluster boundary, so the write covers the end of one cluster, two
  // whole clusters and 27 bytes of a fourth. With 512-byte clusters it runs from 462 to 1563 in a
  // file of 2683 bytes.
  const DWORD at = cluster_ - 50;
  ASSERT_EQ(f_lseek(&f, at), FR_OK);
  UINT bw;
  ASSERT_EQ(f_write(&f, patch.data(), static_cast<UINT>(patch.size()), &bw), FR_OK);
  ASSERT_EQ(bw, patch.size());
  // Applies the same change to the copy in memory, which then serves as the expected content.
  std::copy(patch.begin(), patch.end(), data.begin() + at);
  // Read back through the same handle, including the dirty buffered sector.
  ASSERT_EQ(f_lseek(&f, 0), FR_OK);
  std::vector<uint8_t> back(data.size());
  UINT br;
  ASSERT_EQ(f_read(&f, back.data(), static_cast<UINT>(back.size()), &br), FR_OK);
  EXPECT_EQ(br, data.size());
  EXPECT_TRUE(back == data);
  ASSERT_EQ(f_close(&f), FR_OK);
  // Reading again through a new handle checks the disk contents and not just the state of the open
  // file.
  ASSERT_EQ(read_file("m.bin", &back), FR_OK);
  EXPECT_TRUE(back == data);
}

TEST_P(FileIo, SeekBeyondTheEndGrowsAWritableFileWithZeros) {
  // Leave stale bytes on the card where the file will grow.
  ASSERT_EQ(write_file("junk.bin", std::vector<uint8_t>(4 * cluster_, 0xAA)), FR_OK);
  ASSERT_EQ(f_unlink("junk.bin"), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "g.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  UINT bw;
  ASSERT_EQ(f_write(&f, "abc", 3, &bw), FR_OK);
  // Three whole clusters and 10 bytes ahead, so the seek itself must extend the cluster chain.
  // With 512-byte clusters the target is 1546.
  const DWORD target = 3 * cluster_ + 10;
  ASSERT_EQ(f_lseek(&f, target), FR_OK);
  EXPECT_EQ(f_tell(&f), target);
  // The size grows at the seek, before anything is written there.
  EXPECT_EQ(f_size(&f), target);
  ASSERT_EQ(f_write(&f, "z", 1, &bw), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  std::vector<uint8_t> back;
  ASSERT_EQ(read_file("g.bin", &back), FR_OK);
  ASSERT_EQ(back.size(), target + 1);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 3), "abc");
  // Covers the gap between "abc" and the final "z", 1543 bytes for 512-byte clusters. Old 0xAA
  // bytes must not show through.
  EXPECT_TRUE(std::all_of(back.begin() + 3, back.end() - 1, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(back.back(), 'z');

  // A read-only file clips the position at its size instead.
  ASSERT_EQ(f_open(&f, "g.bin", FA_READ), FR_OK);
  ASSERT_EQ(f_lseek(&f, target + 1000), FR_OK);
  EXPECT_EQ(f_tell(&f), target + 1);
  EXPECT_TRUE(f_eof(&f));
  uint8_t b;
  // Preset to a wrong value, so the 0 below proves that f_read stored the count.
  UINT br = 9;
  // Reading at the end is a success with no bytes, not an error.
  EXPECT_EQ(f_read(&f, &b, 1, &br), FR_OK);
  EXPECT_EQ(br, 0u);
  EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_DENIED);
  f_close(&f);
}

TEST_P(FileIo, TruncateGivesClustersBack) {
  const DWORD free0 = free_clusters();
  ASSERT_EQ(write_file("t.bin", pattern(6 * cluster_)), FR_OK);
  EXPECT_EQ(free_clusters(), free0 - 6);
  FIL f;
  ASSERT_EQ(f_open(&f, "t.bin", FA_READ | FA_WRITE), FR_OK);
  // f_truncate cuts at the current position. One byte past two clusters keeps a third in use, so 3
  // of the 6 are freed.
  ASSERT_EQ(f_lseek(&f, 2 * cluster_ + 1), FR_OK);
  ASSERT_EQ(f_truncate(&f), FR_OK);
  EXPECT_EQ(f_size(&f), 2 * cluster_ + 1);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(free_clusters(), free0 - 3);
  std::vector<uint8_t> back;
  ASSERT_EQ(read_file("t.bin", &back), FR_OK);
  auto want = pattern(6 * cluster_);
  want.resize(2 * cluster_ + 1);
  EXPECT_TRUE(back == want);
  // Truncating at 0 frees the whole chain; the file can grow again.
  ASSERT_EQ(f_open(&f, "t.bin", FA_WRITE), FR_OK);
  // A newly opened file is at position 0, so no seek is needed to drop everything. The write that
  // follows has to allocate a first cluster again.
  ASSERT_EQ(f_truncate(&f), FR_OK);
  UINT bw;
  ASSERT_EQ(f_write(&f, "new", 3, &bw), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(free_clusters(), free0 - 1);
  ASSERT_EQ(read_file("t.bin", &back), FR_OK);
  EXPECT_EQ(std::string(back.begin(), back.end()), "new");
}

TEST_P(FileIo, OpenModes) {
  FIL f;
  UINT bw;
  EXPECT_EQ(f_open(&f, "none.txt", FA_READ), FR_NO_FILE);
  ASSERT_EQ(f_open(&f, "m.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(f_write(&f, "12345", 5, &bw), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(f_open(&f, "m.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
  // OPEN_ALWAYS keeps the content; CREATE_ALWAYS empties it.
  ASSERT_EQ(f_open(&f, "m.txt", FA_WRITE | FA_OPEN_ALWAYS), FR_OK);
  EXPECT_EQ(f_size(&f), 5u);
  // Opening leaves the position at 0. Without this seek the write would replace the start and give
  // "67345".
  ASSERT_EQ(f_lseek(&f, f_size(&f)), FR_OK);
  ASSERT_EQ(f_write(&f, "67", 2, &bw), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  std::vector<uint8_t> back;
  ASSERT_EQ(read_file("m.txt", &back), FR_OK);
  EXPECT_EQ(std::string(back.begin(), back.end()), "1234567");
  // The seven bytes occupy one cluster, which CREATE_ALWAYS must give back.
  const DWORD free_before = free_clusters();
  ASSERT_EQ(f_open(&f, "m.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  EXPECT_EQ(f_size(&f), 0u);
  ASSERT_EQ(f_close(&f), FR_OK);
  EXPECT_EQ(free_clusters(), free_before + 1);
  ASSERT_EQ(f_open(&f, "new.txt", FA_READ | FA_OPEN_ALWAYS), FR_OK) << "creates an empty file";
  EXPECT_EQ(f_close(&f), FR_OK);
  FILINFO fi{};
  // The entry exists even though the handle had read access only.
  EXPECT_EQ(f_stat("new.txt", &fi), FR_OK);
  // A read-only handle cannot write; a folder cannot be opened as a file.
  ASSERT_EQ(f_open(&f, "m.txt", FA_READ), FR_OK);
  EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_DENIED);
  EXPECT_EQ(f_truncate(&f), FR_DENIED);
  f_close(&f);
  ASSERT_EQ(f_mkdir("d"), FR_OK);
  EXPECT_EQ(f_open(&f, "d", FA_READ), FR_NO_FILE);
  // Creating fails differently from reading: the name is already taken by a folder.
  EXPECT_EQ(f_open(&f, "d", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
  EXPECT_EQ(f_open(&f, "/", FA_READ), FR_INVALID_NAME);
  EXPECT_EQ(f_open(&f, "nodir/x.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
}

// f_sync puts size and data on the card while the file stays open.
TEST_P(FileIo, SyncMakesDataVisibleWithoutClose) {
  FIL f;
  ASSERT_EQ(f_open(&f, "s.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  // More than one cluster, so the sync must put a cluster chain and a partly filled last sector on
  // the disk as well as the size.
  const auto data = pattern(cluster_ + 100);
  UINT bw;
  ASSERT_EQ(f_write(&f, data.data(), static_cast<UINT>(data.size()), &bw), FR_OK);
  ASSERT_EQ(f_sync(&f), FR_OK);
  FATFS other{};
  // Taken while `f` is still open, so nothing written by f_close can be in it.
  const auto card = ramdisk::image(0);
  // Mount a copy of the card on drive 1 and read the file there.
  ramdisk::load_image(1, card, fs_.ssize);
  // A second FATFS has its own buffers, so the data can only come from the copied image.
  ASSERT_EQ(f_mount(&other, "1:", 1), FR_OK);
  std::vector<uint8_t> back;
  ASSERT_EQ(read_file("1:s.bin", &back), FR_OK);
  EXPECT_TRUE(back == data);
  f_mount(nullptr, "1:", 0);
  ASSERT_EQ(f_close(&f), FR_OK);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FileIo, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.name); });

// Filling the volume gives a short write; freeing gives every cluster back.
TEST(FullVolume, ShortWriteThenFreeSpaceZero) {
  // One-sector clusters turn 4 MiB into FAT16 (8192 sectors) and 34 MiB into FAT32 (69632
  // sectors), which keeps the filling short.
  const VolumeCase cases[] = {{"Fat12", 2 * kMiB, 512, 0}, {"Fat16", 4 * kMiB, 512, 1}, {"Fat32", 34 * kMiB, 512, 1}};
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FATFS fs{};
    ASSERT_EQ(format_and_mount(&fs, c.bytes, c.ss, 0, c.au), FR_OK);
    const DWORD cluster = static_cast<DWORD>(fs.csize) * fs.ssize;
    const DWORD free0 = free_clusters();
    FIL f;
    ASSERT_EQ(f_open(&f, "big.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    UINT bw = 0;
    uint64_t written = 0;
    for (;;) {
      ASSERT_EQ(f_write(&f, chunk.data(), static_cast<UINT>(chunk.size()), &bw), FR_OK);
      written += bw;
      // A full volume is reported by a short count with FR_OK. If the space is an exact multiple
      // of 64 KiB, the last write returns 0 and also ends the loop.
      if (bw < chunk.size()) break;
    }
    // The file gets every free cluster, because its root entry needs no new one.
    EXPECT_EQ(written, static_cast<uint64_t>(free0) * cluster);
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(free_clusters(), 0u);
    // A new folder needs a cluster for its own entries.
    EXPECT_EQ(f_mkdir("nospace"), FR_DENIED);
    ASSERT_EQ(f_unlink("big.bin"), FR_OK);
    EXPECT_EQ(free_clusters(), free0);
    // Unregistered in each pass, because `fs` goes out of scope here.
    f_mount(nullptr, "0:", 0);
  }
}

TEST(FileErrors, DiskErrorsAbortTheFileAndAreReported) {
  FATFS fs{};
  ASSERT_EQ(format_and_mount(&fs, 8 * kMiB), FR_OK);
  ASSERT_EQ(write_file("a.bin", pattern(20000)), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "a.bin", FA_READ), FR_OK);
  ramdisk::drive(0).reads_before_failure = 0;
  std::vector<uint8_t> buf(20000);
  UINT br;
  EXPECT_EQ(f_read(&f, buf.data(), 20000, &br), FR_DISK_ERR);
  // Lifts the simulated failure, so the next error can only come from the state kept in the
  // handle.
  ramdisk::drive(0).reads_before_failure = -1;
  EXPECT_EQ(f_read(&f, buf.data(), 100, &br), FR_DISK_ERR) << "the error sticks to the file";
  EXPECT_EQ(f_error(&f), FR_DISK_ERR);
  f_close(&f);
  // A write failure on the FAT is reported by the call that needed it.
  ramdisk::drive(0).fail_write_sector = fs.fatbase;
  EXPECT_EQ(write_file("b.bin", pattern(5000)), FR_DISK_ERR);
  f_mount(nullptr, "0:", 0);
}

TEST(FileErrors, NullArgumentsAreRefused) {
  FATFS fs{};
  ASSERT_EQ(format_and_mount(&fs, 2 * kMiB), FR_OK);
  FIL f;
  EXPECT_EQ(f_open(&f, nullptr, FA_READ), FR_INVALID_NAME);
  EXPECT_EQ(f_open(nullptr, "x", FA_READ), FR_INVALID_OBJECT);
  ASSERT_EQ(f_open(&f, "x", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  EXPECT_EQ(f_write(&f, "a", 1, nullptr), FR_INVALID_PARAMETER);
  // The handle was opened for writing only, so this result also shows that the null check comes
  // before the access check.
  EXPECT_EQ(f_read(&f, nullptr, 0, nullptr), FR_INVALID_PARAMETER);
  ASSERT_EQ(f_close(&f), FR_OK);
  UINT br;
  // A zero length and a valid count pointer leave the closed handle as the reason for refusal.
  EXPECT_EQ(f_read(&f, nullptr, 0, &br), FR_INVALID_OBJECT) << "closed handle";
  f_mount(nullptr, "0:", 0);
}

}  // namespace
