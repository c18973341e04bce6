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
    // The last term tells the two halves of a sector apart, since i * 13 repeats after 256 bytes.
    // In sector 5, byte 0 is 35 and byte 256 is 36. The factor 7 gives each of the 64 sectors a
    // different first byte.
    for (UINT i = 0; i < kSector; ++i) block[i] = static_cast<std::uint8_t>(sector * 7 + i * 13 + (i >> 8));
    image->write(sector * kSector, block.data(), block.size());
  }
  // The image moves into the card, so tests reach it later through the returned pointer.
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
  // One byte past a 4-byte boundary, so the address can never be word aligned.
  BYTE* unaligned = storage + 1;
  DRESULT first = RES_ERROR, second = RES_ERROR;
  // Empties the record of the commands that the initialisation sent, so the counts below cover the
  // reads alone.
  sd.take_commands();
  sd.run([&] { first = disk_read(0, aligned, 5, 3); });
  const auto aligned_commands = sd.take_commands();
  sd.run([&] { second = disk_read(0, unaligned, 5, 3); });
  // The arguments must be fetched before the commands, because take_commands() clears them as
  // well. That is also why the address of the aligned read is not in the expected list.
  const auto addresses = sd.take_arguments(18);
  const auto unaligned_commands = sd.take_commands();
  EXPECT_EQ(first, RES_OK);
  EXPECT_EQ(second, RES_OK);
  EXPECT_EQ(count(aligned_commands, 18), 1);    // one multi-block transfer
  EXPECT_EQ(count(unaligned_commands, 18), 3);  // one per sector
  // This card type is addressed in bytes, so sectors 5, 6 and 7 are asked for as 2560, 3072 and
  // 3584.
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{5 * kSector, 6 * kSector, 7 * kSector}));
  EXPECT_EQ(std::memcmp(aligned, unaligned, sizeof aligned), 0);
  // Comparing the buffers shows only that they agree; this ties them to the card's pattern, where
  // sector 5 starts with 35.
  EXPECT_EQ(aligned[0], static_cast<BYTE>(5 * 7));
}

TEST(DiskWrite, CountZeroIsAParameterErrorAndSendsNothing) {
  qor::test::SdBoard sd;
  patterned_card(sd);
  ASSERT_EQ(sd.init(), SD_OK);
  alignas(4) BYTE data[kSector] = {};
  // Starts as success, so the error can only come from the call.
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
  // Two bytes past a word boundary: aligned for half-words but not for words.
  BYTE* unaligned = storage + 2;
  for (UINT i = 0; i < 2 * kSector; ++i) unaligned[i] = static_cast<BYTE>(0xA0 ^ i);
  DRESULT result = RES_ERROR;
  sd.run([&] { result = disk_write(0, unaligned, 9, 2); });
  EXPECT_EQ(result, RES_OK);
  std::vector<std::uint8_t> back(2 * kSector);
  // Reads the card's image directly and not through the driver, with no board time passing after
  // the write returned. Data still on its way to the card would show as a difference.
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
  // The count is in 512-byte sectors although the card describes itself in 1024-byte blocks:
  // 1,977,614,336 / 512 = 3,862,528. Counting the card's own blocks would give half of that.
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
  // The start values differ from the expected ones, so each result has to be set by its call.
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
  // A card is in the slot, yet it has seen no command: requests for drive 1 must not reach the
  // device of drive 0.
  EXPECT_TRUE(sd.take_commands().empty());
}

TEST(DiskIo, TheTimeStampIsFixed) {
  qor::test::SdBoard sd;
  DWORD stamp = 0;
  // No card is inserted and no driver started, so the stamp depends on neither.
  sd.run([&] { stamp = get_fattime(); });
  EXPECT_EQ(stamp, 0x46210000u);
}

// Drive 0 is ready from a successful initialisation until a transfer fails or
// the card no longer answers the recheck from the transfer state: taken out,
// or swapped for one that starts idle. Then the FAT module initialises it
// again. The recheck asks at 400 kHz, which a card just put in takes, and
// goes back to the transfer clock only for the card it brought up.
TEST(DiskIo, StatusFollowsTheCard) {
  // The change is made after a good initialisation. The expected value is the status after the
  // recheck and, where a read comes first, already before it.
  struct Case {
    const char* name;
    void (*after_init)(qor::test::SdBoard& sd);
    bool read_first;
    DSTATUS expected;
  };
  const Case cases[] = {
      {"initialised", [](qor::test::SdBoard&) {}, false, 0},
      {"after a good read", [](qor::test::SdBoard&) {}, true, 0},
      {"card taken out", [](qor::test::SdBoard& sd) { sd.board().remove_card(); }, false, STA_NOINIT},
      {"card swapped", [](qor::test::SdBoard& sd) { patterned_card(sd); }, false, STA_NOINIT},
      {"after a failed read",
       [](qor::test::SdBoard& sd) {
         // Makes the multi-block read command go unanswered, so the read in this case fails and
         // the status drops before the recheck is made.
         sd.board().sd_card()->inject(qor::sim::SdFault{qor::sim::SdFault::Kind::kTimeout, 18});
       },
       true, STA_NOINIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::SdBoard sd;
    patterned_card(sd);
    // Set up before the first initialisation, so it sees the card clock during both the bring-up
    // and the recheck.
    const qor::test::IdentificationClockWatch watch(sd.board());
    DSTATUS before = 0, status = 0, rechecked = 0;
    alignas(4) BYTE data[kSector] = {};
    sd.run([&] {
      before = disk_status(0);
      (void)disk_initialize(0);
    });
    // The card is changed between two firmware runs, so the driver is given no notice of it.
    c.after_init(sd);
    sd.run([&] {
      if (c.read_first) (void)disk_read(0, data, 1, 1);
      status = disk_status(0);
      disk_recheck(0);
      rechecked = disk_status(0);
    });
    EXPECT_EQ(before, STA_NOINIT);                     // nothing brought the card up yet
    EXPECT_EQ(status, c.read_first ? c.expected : 0);  // only a transfer or the recheck finds out
    EXPECT_EQ(rechecked, c.expected);
    // A swapped card starts idle and takes only the slow clock. Rechecking it at the transfer
    // clock would show up in this list.
    EXPECT_EQ(watch.too_fast(), std::vector<std::string>{});
    // The transfer clock is expected only where the card is still up. It has to be back after the
    // recheck, or later transfers would run at the slow rate.
    if (rechecked == 0) {
      EXPECT_EQ(sd.board().sdio().card_clock_hz(), 24'000'000u);
    }
  }
}

// A read that meets a broken data CRC or no answer is tried twice more before it fails.
TEST(DiskRead, BusFailuresAreTriedTwiceMore) {
  using qor::sim::SdFault;
  struct Case {
    const char* name;
    void (*arrange)(qor::sim::SdCard& card);
    DRESULT expected;
    // Counts the read commands sent, the first try included. One broken block costs one more try
    // and gives 2, two give 3, and three use up the tries. An error bit reported by the card
    // itself is not tried again, so it gives 1.
    int reads;
  };
  const Case cases[] = {
      {"one broken block", [](qor::sim::SdCard& card) { qor::test::break_data_blocks(card, 1); }, RES_OK, 2},
      {"two broken blocks", [](qor::sim::SdCard& card) { qor::test::break_data_blocks(card, 2); }, RES_OK, 3},
      {"three broken blocks", [](qor::sim::SdCard& card) { qor::test::break_data_blocks(card, 3); }, RES_PARERR, 3},
      {"read command never answered",
       [](qor::sim::SdCard& card) {
         // One injected timeout holds for repeated commands: all three tries go unanswered.
         card.inject(SdFault{SdFault::Kind::kTimeout, 18});
       },
       RES_PARERR, 3},
      {"card reports an error bit", [](qor::sim::SdCard& card) { card.inject_response_bits(18, 1u << 31); }, RES_PARERR,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::SdBoard sd;
    qor::sim::SdCard* card = patterned_card(sd);
    DSTATUS init = STA_NOINIT;
    sd.run([&] { init = disk_initialize(0); });
    ASSERT_EQ(init, 0);
    // The faults are set after the initialisation, so that they meet the read and not the
    // bring-up.
    c.arrange(*card);
    sd.take_commands();
    alignas(4) BYTE data[2 * kSector] = {};
    DRESULT result = RES_ERROR;
    sd.run([&] { result = disk_read(0, data, 4, 2); });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(count(sd.take_commands(), 18), c.reads);
    // The buffer is checked only after a good read, as a failed one promises nothing about its
    // contents. Sector 4 starts with 28.
    if (result == RES_OK) {
      EXPECT_EQ(data[0], static_cast<BYTE>(4 * 7));
    }
  }
}

TEST(DiskIo, InitialiseReportsAMissingCard) {
  qor::test::SdBoard sd;
  // Starts as 0, the value for a ready drive, so the missing card has to be reported by the call
  // itself.
  DSTATUS status = 0;
  alignas(4) BYTE data[kSector] = {};
  sd.run([&] { status = disk_initialize(0); });
  EXPECT_EQ(status, STA_NOINIT);
  patterned_card(sd);
  DRESULT read = RES_ERROR;
  sd.run([&] {
    // The same board is initialised again without a reset in between, so the failed first attempt
    // must not leave anything that blocks the second.
    status = disk_initialize(0);
    read = disk_read(0, data, 2, 1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read, RES_OK);
  EXPECT_EQ(data[0], static_cast<BYTE>(2 * 7));
}

}  // namespace
