// Mounting, registration and the on-card format written by f_mkfs.
#include "fat_fixture.h"

namespace {

using namespace fattest;

// Checks what f_mkfs writes to a blank RAM disk and how f_mount finds, accepts or rejects a
// volume. Layout tests format a disk, then compare raw boot sector, partition table and FSINFO
// fields with the values in the mounted FATFS. A sweep over disk sizes tests the cluster counts at
// which the FAT type changes. The mount tests alter the simulated drive or its partition table
// between calls and follow the result codes. Changes made behind FatFs take effect through a new
// mount, and a volume stays registered until it is mounted with a null pointer.
struct LayoutCase {
  const char* name;
  uint64_t bytes;
  uint32_t ss;
  BYTE sfd;
  UINT au;
  BYTE fat_type;
};

// The cluster size decides the type as much as the disk size does. 64 MiB gives FAT32 with
// 512-byte clusters, since 131072 sectors leave enough of them, but FAT12 with 32 KiB clusters, at
// most 2048.
const LayoutCase kLayoutCases[] = {
    {"Fat12_1MiB", 1 * kMiB, 512, 0, 0, FS_FAT12},
    {"Fat12_8MiB", 8 * kMiB, 512, 0, 0, FS_FAT12},
    {"Fat16_16MiB", 16 * kMiB, 512, 0, 0, FS_FAT16},
    {"Fat16_64MiB", 64 * kMiB, 512, 0, 0, FS_FAT16},
    {"Fat32_600MiB", 600ull * kMiB, 512, 0, 0, FS_FAT32},
    {"Fat32_64MiB_512ByteClusters", 64 * kMiB, 512, 0, 1, FS_FAT32},
    {"Fat12_64MiB_32KiBClusters", 64 * kMiB, 512, 0, 32768, FS_FAT12},
    {"Fat16_NoPartition", 16 * kMiB, 512, 1, 0, FS_FAT16},
    {"Fat16_4096ByteSectors", 64 * kMiB, 4096, 0, 0, FS_FAT16},
    {"Fat32_4096ByteSectors", 1024ull * kMiB, 4096, 0, 0, FS_FAT32},
};

// Has no SetUp, because formatting is itself the step under test. TearDown unregisters `fs_`
// before it is destroyed.
class MkfsLayout : public ::testing::TestWithParam<LayoutCase> {
 protected:
  FATFS fs_{};
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

TEST_P(MkfsLayout, WritesTheDocumentedFormat) {
  const LayoutCase& c = GetParam();
  ASSERT_EQ(format_and_mount(&fs_, c.bytes, c.ss, c.sfd, c.au), FR_OK);
  EXPECT_EQ(fs_.fs_type, c.fat_type);

  const uint32_t disk_sectors = static_cast<uint32_t>(c.bytes / c.ss);
  // Byte offset of the volume's boot sector; it stays 0 when there is no partition table.
  uint64_t bs = 0;
  if (c.sfd == 0) {
    // One partition from sector 63 to the end of the card.
    EXPECT_EQ(ramdisk::peek16(0, 510), 0xAA55);
    // The partition table starts at byte 446 with four 16-byte entries: type at +4, first sector
    // at +8, sector count at +12. For 16 MiB the count is 32768 - 63 = 32705.
    EXPECT_EQ(ramdisk::peek32(0, 446 + 8), 63u);
    EXPECT_EQ(ramdisk::peek32(0, 446 + 12), disk_sectors - 63);
    const uint8_t type = ramdisk::peek(0, 446 + 4);
    // FAT16 has two partition types, split at 32 MiB. The 16 MiB disk leaves 32705 * 512 =
    // 16744960 bytes and gets 0x04; the 64 MiB disk gets 0x06.
    const bool small16 = static_cast<uint64_t>(disk_sectors - 63) * c.ss < 32 * kMiB;
    EXPECT_EQ(type, c.fat_type == FS_FAT32 ? 0x0C : c.fat_type == FS_FAT12 ? 0x01 : small16 ? 0x04 : 0x06);
    for (int p = 1; p < 4; p++) EXPECT_EQ(ramdisk::peek32(0, 446 + 16 * p + 8), 0u) << "partition " << p;
    bs = 63ull * c.ss;
    EXPECT_EQ(fs_.volbase, 63u);
  } else {
    EXPECT_EQ(fs_.volbase, 0u);
  }
  EXPECT_EQ(ramdisk::peek16(0, bs + 11), c.ss);
  EXPECT_EQ(ramdisk::peek(0, bs + 16), 1) << "one FAT copy";
  EXPECT_EQ(fs_.n_fats, 1);
  // The signature sits at offset 510 whatever the sector size, so 4096-byte sectors need no other
  // case.
  EXPECT_EQ(ramdisk::peek16(0, bs + 510), 0xAA55);
  EXPECT_EQ(ramdisk::peek32(0, bs + 28), c.sfd ? 0u : 63u) << "hidden sectors";
  // The first two FAT entries are reserved and stand for no cluster.
  const uint32_t clusters = fs_.n_fatent - 2;
  if (c.fat_type == FS_FAT32) {
    // Zero, because the FAT32 root is a cluster chain and not a fixed table.
    EXPECT_EQ(ramdisk::peek16(0, bs + 17), 0);
    // The FAT32 boot sector has extra fields before the serial number, which moves it from offset
    // 39 to 67.
    EXPECT_EQ(ramdisk::peek32(0, bs + 67), 0x46210000u) << "serial";
    EXPECT_EQ(ramdisk::peek16(0, bs + 48), 1) << "FSINFO sector";
    const uint64_t fsi = bs + c.ss;
    EXPECT_EQ(ramdisk::peek32(0, fsi), 0x41615252u);
    EXPECT_EQ(ramdisk::peek32(0, fsi + 484), 0x61417272u);
    EXPECT_EQ(ramdisk::peek32(0, fsi + 488), clusters - 1) << "free clusters: all but the root";
    EXPECT_GE(clusters, 65526u);
  } else {
    EXPECT_EQ(ramdisk::peek16(0, bs + 17), 512) << "root entries";
    EXPECT_EQ(fs_.n_rootdir, 512);
    EXPECT_EQ(ramdisk::peek32(0, bs + 39), 0x46210000u) << "serial";
    if (c.fat_type == FS_FAT12) {
      // These bounds leave out 4085 and 65525, the counts just at the type limits.
      EXPECT_LE(clusters, 4084u);
    } else {
      EXPECT_GE(clusters, 4086u);
      EXPECT_LE(clusters, 65524u);
    }
  }
  // Everything but the root directory is free on a fresh volume.
  EXPECT_EQ(free_clusters(), c.fat_type == FS_FAT32 ? clusters - 1 : clusters);
  // The data area ends inside the disk.
  EXPECT_LE(static_cast<uint64_t>(fs_.database) + static_cast<uint64_t>(clusters) * fs_.csize, disk_sectors);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MkfsLayout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Near the type limits the cluster count never lands on the values that
// readers disagree about, and the type always follows from the count.
TEST(MkfsThresholds, TypeFollowsClusterCountAcrossTheLimits) {
  // Both ends are included in the sweep.
  struct Range {
    uint32_t first, last;
    UINT au;
  };
  // Disk sizes (sectors) that put the cluster count around 4085 and 65525.
  // Around 4085 clusters (FAT12/16) and across the whole FAT16/FAT32 border
  // zone of 512-byte clusters.
  const Range ranges[] = {{4163, 4223, 1}, {65837, 66173, 1}};
  FATFS fs{};
  for (const Range& r : ranges) {
    for (uint32_t n = r.first; n <= r.last; n++) {
      SCOPED_TRACE(n);
      ASSERT_EQ(format_and_mount(&fs, static_cast<uint64_t>(n) * 512, 512, 0, r.au), FR_OK);
      const DWORD clusters = fs.n_fatent - 2;
      EXPECT_NE(clusters, 4085u);
      EXPECT_NE(clusters, 65525u);
      // 4084 clusters must give FAT12, 4086 and 65524 FAT16, and 65526 FAT32. The two checks above
      // rule out the values in between.
      const BYTE want = clusters < 4086 ? FS_FAT12 : clusters < 65526 ? FS_FAT16 : FS_FAT32;
      EXPECT_EQ(fs.fs_type, want);
    }
  }
  f_mount(nullptr, "0:", 0);
}

TEST(Mkfs, RefusesBadArgumentsAndTinyDisks) {
  FATFS fs{};
  ramdisk::reset(0, 512, 100);
  // f_mkfs works with the FATFS registered for the drive, so it refuses before any f_mount.
  EXPECT_EQ(f_mkfs("0:", 0, 0), FR_NOT_ENABLED);
  // Option 0 registers without touching the disk; option 1 would fail on this blank one.
  ASSERT_EQ(f_mount(&fs, "0:", 0), FR_OK);
  EXPECT_EQ(f_mkfs("0:", 2, 0), FR_INVALID_PARAMETER);
  EXPECT_EQ(f_mkfs("5:", 0, 0), FR_INVALID_DRIVE);
  // The partition starts at sector 63, which leaves only 37 sectors.
  EXPECT_EQ(f_mkfs("0:", 0, 0), FR_MKFS_ABORTED) << "100 sectors cannot hold the partition and a volume";
  ramdisk::drive(0).write_protected = true;
  // Makes the disk large enough, at 65536 sectors, so that size can't be the reason for the next
  // refusal.
  ramdisk::drive(0).sector_count = 1 << 16;
  EXPECT_EQ(f_mkfs("0:", 0, 0), FR_WRITE_PROTECTED);
  // Write protection is still set, so this also shows that a missing card is reported first.
  ramdisk::drive(0).present = false;
  EXPECT_EQ(f_mkfs("0:", 0, 0), FR_NOT_READY);
  f_mount(nullptr, "0:", 0);
}

TEST(Mount, ResultCodesOfRegistrationAndMount) {
  FATFS fs{};
  ramdisk::reset(0, 512, 2048);
  FIL f;
  EXPECT_EQ(f_open(&f, "x.txt", FA_READ), FR_NOT_ENABLED);
  EXPECT_EQ(f_mount(&fs, "2:", 1), FR_INVALID_DRIVE);
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM) << "blank card";
  // The failed mount left `fs` registered, hence FR_NO_FILESYSTEM and not the FR_NOT_ENABLED seen
  // before the first mount.
  EXPECT_EQ(f_open(&f, "x.txt", FA_READ), FR_NO_FILESYSTEM) << "each call retries the mount";
  ramdisk::drive(0).present = false;
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NOT_READY);
  // Drive 1 has no device.
  FATFS fs1{};
  EXPECT_EQ(f_mount(&fs1, "1:", 1), FR_NOT_READY);
  // Needed although the mount failed, because registration outlives the failure and `fs1` is a
  // local object.
  f_mount(nullptr, "1:", 0);
  f_mount(nullptr, "0:", 0);
}

// A card missing at start-up is taken up by the next call on the volume.
TEST(Mount, RegisteredVolumeMountsOnTheNextCallOnceTheCardIsThere) {
  FATFS fs{};
  ASSERT_EQ(format_and_mount(&fs, 8 * kMiB), FR_OK);
  ASSERT_EQ(write_file("/800480/1.bmp", {}), FR_NO_PATH);
  ASSERT_EQ(f_mkdir("800480"), FR_OK);
  ASSERT_EQ(write_file("/800480/1.bmp", pattern(3000)), FR_OK);
  // Snapshot of the card, put back later to act as its insertion.
  const std::vector<uint8_t> card = ramdisk::image(0);

  ramdisk::drive(0).present = false;
  ASSERT_EQ(f_mount(&fs, "0:", 1), FR_NOT_READY);
  // A type of 0 marks the volume as registered but not mounted.
  EXPECT_EQ(fs.fs_type, 0);
  ramdisk::load_image(0, card);
  FIL f;
  // No f_mount comes between loading the image and this call, so f_open has to mount the volume
  // itself.
  ASSERT_EQ(f_open(&f, "/800480/1.bmp\n", FA_READ), FR_OK) << "line feed ends the path";
  EXPECT_EQ(f_size(&f), 3000u);
  EXPECT_EQ(f_close(&f), FR_OK);
  f_mount(nullptr, "0:", 0);
}

TEST(Mount, FindsTheVolumeAtSectorZeroOrThroughThePartitionTable) {
  FATFS fs{};
  for (BYTE sfd : {0, 1}) {
    SCOPED_TRACE(sfd);
    ASSERT_EQ(format_and_mount(&fs, 4 * kMiB, 512, sfd), FR_OK);
    ASSERT_EQ(write_file("a.txt", pattern(10)), FR_OK);
    ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);  // remount from the card
    EXPECT_EQ(fs.volbase, sfd ? 0u : 63u);
    std::vector<uint8_t> back;
    EXPECT_EQ(read_file("a.txt", &back), FR_OK);
    EXPECT_EQ(back, pattern(10));
  }
  // A partition table whose first entry is unused: the second partition is taken.
  ASSERT_EQ(format_and_mount(&fs, 4 * kMiB, 512, 0), FR_OK);
  // Moves the entry from bytes 446-461 to 462-477, reading each byte before clearing it.
  for (int i = 0; i < 16; i++) {
    ramdisk::poke(0, 446 + 16 + i, ramdisk::peek(0, 446 + i));
    ramdisk::poke(0, 446 + i, 0);
  }
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  EXPECT_EQ(fs.volbase, 63u);
  // An entry that points past the end of the card does not hide a good one after it.
  ramdisk::poke(0, 446 + 4, 0x0C);
  // Far beyond the 8192 sectors of this 4 MiB card. The search must pass over this entry and go on
  // to the second.
  ramdisk::poke32(0, 446 + 8, 0x7FFFFFF0u);
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  EXPECT_EQ(fs.volbase, 63u);
  f_mount(nullptr, "0:", 0);
}

TEST(Mount, ObjectsOfAnEarlierMountAreRejected) {
  FATFS fs{};
  ASSERT_EQ(format_and_mount(&fs, 4 * kMiB), FR_OK);
  ASSERT_EQ(write_file("a.txt", pattern(100)), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "a.txt", FA_READ), FR_OK);
  DIR d;
  ASSERT_EQ(f_opendir(&d, "/"), FR_OK);
  // FatFs gives each mount an id that open objects copy. After this call the ids in `f` and `d` no
  // longer match, though `fs` is the same object.
  ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  uint8_t b[4];
  UINT br;
  EXPECT_EQ(f_read(&f, b, 4, &br), FR_INVALID_OBJECT);
  FILINFO fi{};
  EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
  EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
  f_mount(nullptr, "0:", 0);
}

TEST(Mount, WriteProtectedCardReadsButRefusesWrites) {
  FATFS fs{};
  ASSERT_EQ(format_and_mount(&fs, 4 * kMiB), FR_OK);
  ASSERT_EQ(write_file("a.txt", pattern(100)), FR_OK);
  // Set only after the file is written, as the preparation needs a writable card.
  ramdisk::drive(0).write_protected = true;
  FIL f;
  EXPECT_EQ(f_open(&f, "a.txt", FA_WRITE), FR_WRITE_PROTECTED);
  EXPECT_EQ(f_mkdir("d"), FR_WRITE_PROTECTED);
  EXPECT_EQ(f_unlink("a.txt"), FR_WRITE_PROTECTED);
  std::vector<uint8_t> back;
  EXPECT_EQ(read_file("a.txt", &back), FR_OK);
  EXPECT_EQ(back, pattern(100));
  f_mount(nullptr, "0:", 0);
}

TEST(Mount, DriveNumberPrefixAndPathForms) {
  FATFS fs{};
  ASSERT_EQ(format_and_mount(&fs, 4 * kMiB), FR_OK);
  ASSERT_EQ(write_file("0:/dir.txt", pattern(5)), FR_OK);
  // Each form must lead to the same root file: with or without drive and leading slash, with a
  // backslash or doubled slash, and with a line ending that closes the path.
  for (const char* p : {"dir.txt", "/dir.txt", "0:dir.txt", "0:/dir.txt", "\\dir.txt", "//dir.txt", "dir.txt\r\n"}) {
    FILINFO fi{};
    EXPECT_EQ(f_stat(p, &fi), FR_OK) << p;
    EXPECT_EQ(fi.fsize, 5u) << p;
  }
  FILINFO fi{};
  // Drive 1 is a valid number with nothing registered. Drive 9 is out of range, and "ab" is no
  // drive number at all.
  EXPECT_EQ(f_stat("1:dir.txt", &fi), FR_NOT_ENABLED);
  EXPECT_EQ(f_stat("9:dir.txt", &fi), FR_INVALID_DRIVE);
  EXPECT_EQ(f_stat("ab:dir.txt", &fi), FR_INVALID_DRIVE);
  f_mount(nullptr, "0:", 0);
}

}  // namespace
