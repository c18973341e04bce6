// Filesystem_Mount: no card, a FAT card, cards without a FAT volume left alone,
// and the format a held KEY2 asks for.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BSP/uart/uart.h"
#include "Driver/key/key.h"
#include "User/picture/picture.h"
#include "support/test_card.h"
#include "unit/sd/sd_fixture.h"

namespace {

using qor::sim::SdCardType;

constexpr std::uint64_t kCardSize = 64ull << 20;

// A card formatted as qor-card formats one.
std::unique_ptr<qor::sim::SdCardImage> fat_card() {
  // The card is built with an empty file list, so its volume has no files of the test's own. A
  // failed open is only recorded by the EXPECT below, because ASSERT cannot be used in a function
  // that returns a value; the caller then receives null.
  const std::string path = qor::test::make_card("mount-fat", {}, kCardSize);
  std::string error;
  auto image = qor::sim::SdCardImage::open(path, error);
  EXPECT_NE(image, nullptr) << error;
  return image;
}

// Only sector 0 is written: the jump bytes, the name EXFAT from offset 3 and the 55 AA signature
// at 510. That is enough to be recognised as a boot sector, but there is no volume behind it.
std::unique_ptr<qor::sim::SdCardImage> exfat_card() {
  auto image = qor::sim::SdCardImage::in_memory(kCardSize);
  std::uint8_t boot[512] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};
  boot[510] = 0x55;
  boot[511] = 0xAA;
  image->write(0, boot, sizeof boot);
  return image;
}

// The starting values match no outcome these tests expect, so a run that ends before
// Filesystem_Mount returns fails the checks and cannot pass by accident.
struct Mounted {
  uint8_t result = 9;
  FRESULT res = FR_INT_ERR;
};

// The UART comes up first because the tests read the mount's console line, and the keys are
// configured before the mount asks for KEY2. res_sd is a firmware global, so it is copied inside
// the run, straight after the call that sets it.
Mounted mount(qor::test::SdBoard& sd) {
  Mounted mounted;
  sd.run([&] {
    USART_Config();
    Key_GPIO_Config();
    mounted.result = Filesystem_Mount();
    mounted.res = res_sd;
  });
  return mounted;
}

TEST(Mount, NoCardIsNotReadyAndALaterCardIsTakenUpByTheNextOpen) {
  qor::test::SdBoard sd;
  const Mounted mounted = mount(sd);
  EXPECT_EQ(mounted.result, 0);
  EXPECT_EQ(mounted.res, FR_NOT_READY);
  // The line's last byte is still on the wire when the mount returns.
  EXPECT_EQ(sd.board().console().text(), "SD card not mounted: no card answers (missing, or failed to start) (3)\r");
  // The second run does not call Filesystem_Mount again, so the open alone has to bring up the
  // card inserted here.
  sd.insert(fat_card(), SdCardType::kSdsc2);
  FIL file;
  FRESULT opened = FR_INT_ERR;
  // The name ends in a newline, and the open still has to answer FR_NO_FILE, not a complaint about
  // the name.
  sd.run([&] { opened = f_open(&file, "/missing.bmp\n", FA_READ); });
  EXPECT_EQ(opened, FR_NO_FILE);  // the volume mounted: the file is simply not there
}

// A card that cannot be brought up: missing, locked, or answering with broken
// CRCs, each in its own words. One broken SCR block is read again, and the
// card mounts.
TEST(Mount, ACardThatDoesNotComeUpSaysWhy) {
  // arrange is a plain function pointer, so its lambdas capture nothing and get the board as an
  // argument. line is the whole console text, not a fragment: an empty one means that the mount
  // must print nothing.
  struct Case {
    const char* name;
    void (*arrange)(qor::test::SdBoard& sd);
    FRESULT expected;
    const char* line;
  };
  using qor::sim::SdFault;
  // The number in brackets at the end of each line is the FRESULT, 3 being FR_NOT_READY. The last
  // two rows mark both ends of the retry: three broken blocks use it up, one does not.
  const Case cases[] = {
      {"no card", [](qor::test::SdBoard&) {}, FR_NOT_READY,
       "SD card not mounted: no card answers (missing, or failed to start) (3)\r"},
      {"locked",
       [](qor::test::SdBoard& sd) {
         sd.insert(fat_card(), SdCardType::kSdsc2)->inject(SdFault{SdFault::Kind::kLocked, -1});
       },
       FR_NOT_READY, "SD card not mounted: the card is locked with a password (3)\r"},
      {"every response's CRC broken",
       [](qor::test::SdBoard& sd) {
         sd.insert(fat_card(), SdCardType::kSdsc2)->inject(SdFault{SdFault::Kind::kCrc, -1});
       },
       FR_NOT_READY, "SD card not mounted: the card's answers fail their CRC (bad contact, or a damaged card) (3)\r"},
      {"the SCR's CRC broken at every read",
       [](qor::test::SdBoard& sd) { qor::test::break_data_blocks(*sd.insert(fat_card(), SdCardType::kSdsc2), 3); },
       FR_NOT_READY, "SD card not mounted: the card's answers fail their CRC (bad contact, or a damaged card) (3)\r"},
      {"the SCR's CRC broken once",
       [](qor::test::SdBoard& sd) { sd.insert(fat_card(), SdCardType::kSdsc2)->inject_data_crc_error(0); }, FR_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new board, so no card, fault or console text carries over from the one
    // before.
    qor::test::SdBoard sd;
    c.arrange(sd);
    const Mounted mounted = mount(sd);
    EXPECT_EQ(mounted.res, c.expected);
    // Without a format in between, the result follows the FRESULT: 1 for FR_OK, 0 for the rest.
    EXPECT_EQ(mounted.result, c.expected == FR_OK ? 1 : 0);
    EXPECT_EQ(sd.board().console().text(), c.line);
  }
}

TEST(Mount, FatCardMountsAtTheFirstAttempt) {
  qor::test::SdBoard sd;
  sd.insert(fat_card(), SdCardType::kSdsc2);
  const Mounted mounted = mount(sd);
  EXPECT_EQ(mounted.result, 1);
  EXPECT_EQ(mounted.res, FR_OK);
}

TEST(Mount, CardsWithoutAFatVolumeAreLeftUntouched) {
  // image is a factory because insert takes ownership of the image, and a unique_ptr could not be
  // moved out of the const table.
  struct Case {
    const char* name;
    std::unique_ptr<qor::sim::SdCardImage> (*image)();
  };
  const Case cases[] = {
      {"blank card", [] { return qor::sim::SdCardImage::in_memory(kCardSize); }},
      {"exFAT signature", exfat_card},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::SdBoard sd;
    qor::sim::SdCard* card = sd.insert(c.image(), SdCardType::kSdsc2);
    // Taken before the mount, since exfat_card has itself written a sector; the check is for no
    // increase, not for zero.
    const std::size_t written_before = card->image().dirty_blocks();
    // 64 sectors are 32 KiB and reach sector 63, where a format would put the volume. Changes
    // further on would show only in the block count.
    std::vector<std::uint8_t> before(64 * 512), after(64 * 512);
    card->image().read(0, before.data(), before.size());
    const Mounted mounted = mount(sd);
    card->image().read(0, after.data(), after.size());
    EXPECT_EQ(before, after);
    EXPECT_EQ(mounted.result, 0);
    EXPECT_EQ(mounted.res, FR_NO_FILESYSTEM);
    EXPECT_EQ(card->image().dirty_blocks(), written_before);  // the firmware wrote nothing
    EXPECT_NE(sd.board().console().text().find("no FAT volume; hold KEY2"), std::string::npos);
  }
}

TEST(Mount, HeldStepKeyFormatsTheCardAndMountsIt) {
  qor::test::SdBoard sd;
  qor::sim::SdCard* card = sd.insert(exfat_card(), SdCardType::kSdsc2);
  // The key is never released, so it reads as held whenever the mount looks at it.
  sd.board().keys().set(qor::sim::Key::kStep, true);
  const Mounted mounted = mount(sd);
  EXPECT_EQ(mounted.result, 0);   // formatted, not mounted at the first attempt
  EXPECT_EQ(mounted.res, FR_OK);  // ... and mounted after the format
  EXPECT_NE(sd.board().console().text().find("formatting the SD card"), std::string::npos);

  // One partition at sector 63 over the card, one FAT, 512 root entries, serial 0x46210000.
  std::uint8_t mbr[512], vbr[512];
  card->image().read(0, mbr, sizeof mbr);
  card->image().read(63 * 512, vbr, sizeof vbr);
  std::uint32_t start = 0, serial = 0;
  // The first partition entry starts at byte 446 of the MBR, and its start sector is the
  // little-endian word 8 bytes in. memcpy avoids an unaligned read.
  std::memcpy(&start, mbr + 446 + 8, 4);
  std::memcpy(&serial, vbr + 39, 4);
  EXPECT_EQ(start, 63u);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(vbr[16], 1);                     // BPB_NumFATs
  EXPECT_EQ(vbr[17] | (vbr[18] << 8), 512);  // BPB_RootEntCnt
  EXPECT_EQ(serial, 0x46210000u);

  FIL file;
  FRESULT written = FR_INT_ERR;
  UINT count = 0;
  sd.run([&] {
    // FA_CREATE_NEW refuses an existing name, so FR_OK also shows that the new root does not hold
    // this file.
    written = f_open(&file, "/check.txt", FA_WRITE | FA_CREATE_NEW);
    // The write runs only after a good open, so written keeps the first error and count stays 0.
    if (written == FR_OK) written = f_write(&file, "ok", 2, &count);
    f_close(&file);
  });
  EXPECT_EQ(written, FR_OK);
  EXPECT_EQ(count, 2u);
}

TEST(Mount, FailedFormatSaysWhyInWords) {
  qor::test::SdBoard sd;
  qor::sim::SdCard* card = sd.insert(exfat_card(), SdCardType::kSdsc2);
  card->inject(qor::sim::SdFault{qor::sim::SdFault::Kind::kTimeout, 25});
  card->inject(qor::sim::SdFault{qor::sim::SdFault::Kind::kTimeout, 24});
  sd.board().keys().set(qor::sim::Key::kStep, true);
  const Mounted mounted = mount(sd);
  EXPECT_EQ(mounted.result, 0);
  // The format's own error replaces the FR_NO_FILESYSTEM that an unformatted card gives; its
  // value, 1, is the number in the console line below.
  EXPECT_EQ(mounted.res, FR_DISK_ERR);
  EXPECT_NE(sd.board().console().text().find("format failed: the card failed a read or write (1)\r"), std::string::npos)
      << sd.board().console().text();
}

}  // namespace
