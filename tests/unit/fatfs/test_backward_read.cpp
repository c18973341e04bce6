// Reading a picture from its last row to its first, as the BMP viewer does:
// the cluster walk is not repeated per row and each sector is read about once.
#include "fat_fixture.h"

#include <algorithm>

namespace {

using namespace fattest;

constexpr UINT kWidth = 800, kHeight = 480, kRow = kWidth * 3;
constexpr DWORD kPixelOffset = 54;
constexpr DWORD kFileSize = kPixelOffset + kRow * kHeight;
constexpr uint64_t kPixelSectors = static_cast<uint64_t>(kRow) * kHeight / 512;  // 2250

// Reads the rows bottom-up like the viewer; returns sectors read by the loop.
uint64_t read_rows_backwards(const char* path, const std::vector<uint8_t>& want) {
  FIL f;
  EXPECT_EQ(f_open(&f, path, FA_READ), FR_OK);
  ramdisk::drive(0).count = {};
  std::vector<uint8_t> row(kRow);
  for (UINT pl = 0; pl < kHeight; pl++) {
    const DWORD at = kPixelOffset + kRow * (kHeight - 1 - pl);
    EXPECT_EQ(f_lseek(&f, at), FR_OK);
    UINT br = 0;
    EXPECT_EQ(f_read(&f, row.data(), kRow, &br), FR_OK);
    EXPECT_EQ(br, kRow);
    if (memcmp(row.data(), want.data() + at, kRow) != 0) {
      ADD_FAILURE() << "row " << pl << " differs";
      break;
    }
  }
  f_close(&f);
  return ramdisk::drive(0).count.sectors_read;
}

class BackwardRead : public ::testing::TestWithParam<int> {
 protected:
  FATFS fs_{};
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

// Parameter: number of fragments the picture's cluster chain is split into.
TEST_P(BackwardRead, ReadsEachPixelSectorAboutOnce) {
  const int fragments = GetParam();
  ASSERT_EQ(format_and_mount(&fs_, 64 * kMiB), FR_OK);
  ASSERT_EQ(f_mkdir("800480"), FR_OK);
  const auto data = pattern(kFileSize, 7);
  // Interleave a filler file so that the picture's chain breaks where wanted.
  FIL pic, filler;
  ASSERT_EQ(f_open(&pic, "800480/1.bmp", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  ASSERT_EQ(f_open(&filler, "filler.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
  const DWORD piece = (kFileSize / fragments + 4095) / 4096 * 4096;
  const std::vector<uint8_t> gap(4096, 0xEE);
  UINT bw;
  for (DWORD at = 0; at < kFileSize; at += piece) {
    const DWORD n = std::min(piece, kFileSize - at);
    ASSERT_EQ(f_write(&pic, data.data() + at, n, &bw), FR_OK);
    ASSERT_EQ(f_sync(&pic), FR_OK);
    ASSERT_EQ(f_write(&filler, gap.data(), static_cast<UINT>(gap.size()), &bw), FR_OK);
    ASSERT_EQ(f_sync(&filler), FR_OK);
  }
  ASSERT_EQ(f_close(&pic), FR_OK);
  ASSERT_EQ(f_close(&filler), FR_OK);
  ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);  // nothing cached

  const uint64_t sectors = read_rows_backwards("800480/1.bmp", data);
  // 2251 sectors hold the pixel rows (they start 54 bytes into a sector);
  // each further fragment costs one walk of the few FAT sectors of the file.
  EXPECT_GE(sectors, kPixelSectors);
  EXPECT_LE(sectors, kPixelSectors + 1 + 8ull * fragments) << "sectors read: " << sectors;
}

INSTANTIATE_TEST_SUITE_P(Fragments, BackwardRead, ::testing::Values(1, 3, 8));

}  // namespace
