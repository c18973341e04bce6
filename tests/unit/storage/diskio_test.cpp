// The disk adapter on the SD driver and the card model: both transfer paths,
// the control codes, drive 1, the time stamp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "BSP/FATFS/diskio.h"
#include "unit/sd/sd_fixture.h"

namespace {

using qor::sim::SdCardType;

constexpr UINT kSector = 512;

// A card whose every byte depends on its position, so misplaced sectors show.
qor::sim::SdCard* patterned_card(qor::test::SdBoard& sd) {
  auto image = qor::sim::SdCardImage::in_memory(8u << 20);
  std::vector<std::uint8_t> block(kSector);
  for (std::uint64_t sector = 0; sector < 64; ++sector) {
    for (UINT i = 0; i < kSector; ++i) block[i] = static_cast<std::uint8_t>(sector * 7 + i * 13 + (i >> 8));
    image->write(sector * kSector, block.data(), block.size());
  }
  return sd.insert(std::move(image), SdCardType::kSdsc2);
}

int count(const std::vector<int>& commands, int index) {
  return static_cast<int>(std::count(commands.begin(), commands.end(), index));
}

TEST(DiskRead, UnalignedBufferGoesSectorBySectorWithTheSameBytes) {
  qor::test::SdBoard sd;
  patterned_card(sd);
  ASSERT_EQ(sd.init(), SD_OK);
  alignas(4) BYTE aligned[3 * kSector];
  alignas(4) BYTE storage[3 * kSector + 1];
  BYTE* unaligned = storage + 1;
  DRESULT first = RES_ERROR, second = RES_ERROR;
  sd.take_commands();
  sd.run([&] { first = disk_read(0, aligned, 5, 3); });
  const auto aligned_commands = sd.take_commands();
  sd.run([&] { second = disk_read(0, unaligned, 5, 3); });
  const auto addresses = sd.take_arguments(18);
  const auto unaligned_commands = sd.take_commands();
  EXPECT_EQ(first, RES_OK);
  EXPECT_EQ(second, RES_OK);
  EXPECT_EQ(count(aligned_commands, 18), 1);    // one multi-block transfer
  EXPECT_EQ(count(unaligned_commands, 18), 3);  // one per sector
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{5 * kSector, 6 * kSector, 7 * kSector}));
  EXPECT_EQ(std::memcmp(aligned, unaligned, sizeof aligned), 0);
  EXPECT_EQ(aligned[0], static_cast<BYTE>(5 * 7));
}

TEST(DiskWrite, CountZeroIsAParameterErrorAndSendsNothing) {
  qor::test::SdBoard sd;
  patterned_card(sd);
  ASSERT_EQ(sd.init(), SD_OK);
  alignas(4) BYTE data[kSector] = {};
  DRESULT result = RES_OK;
  sd.take_commands();
  sd.run([&] { result = disk_write(0, data, 3, 0); });
  EXPECT_EQ(result, RES_PARERR);
  EXPECT_TRUE(sd.take_commands().empty());
}

TEST(DiskWrite, WrittenSectorsAreOnTheCardWhenItReturns) {
  qor::test::SdBoard sd;
  qor::sim::SdCard* card = patterned_card(sd);
  ASSERT_EQ(sd.init(), SD_OK);
  alignas(4) BYTE storage[2 * kSector + 2];
  BYTE* unaligned = storage + 2;
  for (UINT i = 0; i < 2 * kSector; ++i) unaligned[i] = static_cast<BYTE>(0xA0 ^ i);
  DRESULT result = RES_ERROR;
  sd.run([&] { result = disk_write(0, unaligned, 9, 2); });
  EXPECT_EQ(result, RES_OK);
  std::vector<std::uint8_t> back(2 * kSector);
  card->image().read(9 * kSector, back.data(), back.size());
  EXPECT_EQ(std::memcmp(back.data(), unaligned, back.size()), 0);
}

TEST(DiskIoctl, AnswersTheControlCodes) {
  qor::test::SdBoard sd;
  sd.insert(SdCardType::kSdsc2, 1'977'614'336ull);  // READ_BL_LEN 10, 1024-byte blocks
  ASSERT_EQ(sd.init(), SD_OK);
  DWORD sectors = 0, block = 0;
  WORD size = 0;
  DRESULT results[4] = {};
  sd.take_commands();
  sd.run([&] {
    results[0] = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    results[1] = disk_ioctl(0, GET_SECTOR_SIZE, &size);
    results[2] = disk_ioctl(0, GET_BLOCK_SIZE, &block);
    results[3] = disk_ioctl(0, CTRL_SYNC, nullptr);
  });
  for (DRESULT result : results) EXPECT_EQ(result, RES_OK);
  EXPECT_EQ(sectors, 3'862'528u);
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(block, 1u);
  EXPECT_TRUE(sd.take_commands().empty());  // CTRL_SYNC does nothing
}

TEST(DiskIo, DriveOneHasNoDevice) {
  qor::test::SdBoard sd;
  patterned_card(sd);
  alignas(4) BYTE data[kSector] = {};
  WORD size = 0;
  DSTATUS status = 0, init = 0;
  DRESULT read = RES_OK, write = RES_OK, ioctl = RES_OK;
  sd.run([&] {
    status = disk_status(1);
    init = disk_initialize(1);
    read = disk_read(1, data, 0, 1);
    write = disk_write(1, data, 0, 1);
    ioctl = disk_ioctl(1, GET_SECTOR_SIZE, &size);
  });
  EXPECT_EQ(status, STA_NOINIT);
  EXPECT_EQ(init, STA_NOINIT);
  EXPECT_EQ(read, RES_PARERR);
  EXPECT_EQ(write, RES_PARERR);
  EXPECT_EQ(ioctl, RES_PARERR);
  EXPECT_TRUE(sd.take_commands().empty());
}

TEST(DiskIo, StatusIsReadyBeforeInitialisationAndTheTimeStampIsFixed) {
  qor::test::SdBoard sd;
  DSTATUS status = STA_NOINIT;
  DWORD stamp = 0;
  sd.run([&] {
    status = disk_status(0);
    stamp = get_fattime();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stamp, 0x46210000u);
}

TEST(DiskIo, InitialiseReportsAMissingCard) {
  qor::test::SdBoard sd;
  DSTATUS status = 0;
  alignas(4) BYTE data[kSector] = {};
  sd.run([&] { status = disk_initialize(0); });
  EXPECT_EQ(status, STA_NOINIT);
  patterned_card(sd);
  DRESULT read = RES_ERROR;
  sd.run([&] {
    status = disk_initialize(0);
    read = disk_read(0, data, 2, 1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read, RES_OK);
  EXPECT_EQ(data[0], static_cast<BYTE>(2 * 7));
}

}  // namespace
