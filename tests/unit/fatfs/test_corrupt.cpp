// Damaged and hostile card contents give result codes, never a fault or a hang.
#include "fat_fixture.h"

#include <functional>
#include <ostream>
#include <set>

namespace {

using namespace fattest;

// Where things are on the base card, found after building it.
struct Card {
  uint32_t ss = 512;
  uint64_t bs = 0;     // boot sector offset (bytes)
  uint64_t fat = 0;    // first FAT offset (bytes)
  uint64_t root = 0;   // root directory offset (bytes, FAT12/16)
  // A sector number, unlike the byte offsets around it; cluster_offset does the conversion.
  DWORD database = 0;  // first data sector
  BYTE csize = 0;
  DWORD n_fatent = 0;
  DWORD file_cl = 0;        // first cluster of dir/file.bin
  DWORD dir_cl = 0;         // first cluster of dir
  uint64_t file_entry = 0;  // 8.3 entry of dir/file.bin (bytes)
  uint64_t dir_entry = 0;   // 8.3 entry of dir in the root
  uint64_t lfn_entry = 0;   // first long-name entry of "long name file.txt"
  // Byte offset of a cluster. Data clusters are numbered from 2, so cluster 2 starts exactly at
  // database.
  uint64_t cluster_offset(DWORD cl) const {
    return (static_cast<uint64_t>(database) + static_cast<uint64_t>(cl - 2) * csize) * ss;
  }
  // FAT16 entries take two bytes, so cluster 5 is at fat + 10. Only the first FAT is changed.
  void set_fat16(DWORD cl, uint16_t v) const { ramdisk::poke16(0, fat + 2ull * cl, v); }
};

// Large enough for the damaged links at file_cl + 2 and file_cl + 3 to lie inside the chain: with
// clusters of 2048 bytes the file takes ten.
constexpr DWORD kFileSize = 20000;

// FAT16 card: /dir/file.bin (several clusters), /long name file.txt.
Card build_base() {
  FATFS fs{};
  EXPECT_EQ(format_and_mount(&fs, 16 * kMiB), FR_OK);
  // The card must be FAT16, because set_fat16 and the use of dirbase as a sector number depend on
  // it.
  EXPECT_EQ(fs.fs_type, FS_FAT16);
  // The order of creation fixes the layout: the folder takes the first root entry, the long name
  // the ones after it, and on an empty card the clusters of file.bin follow one another. The
  // corruptions count on file_cl + 1 and so on being the next links.
  EXPECT_EQ(f_mkdir("dir"), FR_OK);
  EXPECT_EQ(write_file("dir/file.bin", pattern(kFileSize)), FR_OK);
  EXPECT_EQ(write_file("long name file.txt", pattern(100)), FR_OK);
  Card c;
  c.ss = fs.ssize;
  // The mounted volume keeps these positions in sectors, and the pokes need bytes.
  c.bs = static_cast<uint64_t>(fs.volbase) * c.ss;
  c.fat = static_cast<uint64_t>(fs.fatbase) * c.ss;
  c.root = static_cast<uint64_t>(fs.dirbase) * c.ss;
  c.database = fs.database;
  c.csize = fs.csize;
  c.n_fatent = fs.n_fatent;
  FIL f;
  EXPECT_EQ(f_open(&f, "dir/file.bin", FA_READ), FR_OK);
  c.file_cl = f.sclust;
  // An open file knows the sector and offset of its directory entry, which saves a search for it.
  c.file_entry = static_cast<uint64_t>(f.dir_sect) * c.ss + f.dir_ofs;
  f_close(&f);
  DIR d;
  EXPECT_EQ(f_opendir(&d, "dir"), FR_OK);
  c.dir_cl = d.sclust;
  // Root: "dir" entry first, then the long name's entries.
  c.dir_entry = c.root;
  // Directory entries are 32 bytes. Long-name entries stand before their 8.3 entry with the
  // highest number first: 18 characters at 13 per entry need two, so the first carries 2 plus the
  // last-entry flag 0x40, which is 0x42.
  c.lfn_entry = c.root + 32;
  EXPECT_EQ(ramdisk::peek(0, c.lfn_entry + 11), AM_LFN);
  EXPECT_EQ(ramdisk::peek(0, c.lfn_entry), 0x42) << "two long-name entries";
  // fs is local, so it must be unregistered before it goes out of scope. It also means the damage
  // is done while nothing is mounted or cached.
  f_mount(nullptr, "0:", 0);
  return c;
}

// Reads a whole file; the number of bytes read goes to *n.
FRESULT read_all(const char* path, size_t* n = nullptr) {
  std::vector<uint8_t> back;
  FRESULT r = read_file(path, &back, 8192);
  // Set even after an error, to the number of bytes read before it.
  if (n) *n = back.size();
  return r;
}

// Fills a directory's cluster chain of length len (starting at first) with
// valid 8.3 entries and no end mark.
void fill_directory_chain(const Card& c, DWORD first, DWORD len) {
  DWORD cl = first;
  uint32_t serial = 0;
  for (DWORD i = 0; i < len; i++) {
    // The chain runs through consecutive clusters whatever they held before, and the last one gets
    // the end mark 0xFFFF.
    const DWORD next = i + 1 < len ? first + i + 1 : 0xFFFF;
    c.set_fat16(cl, static_cast<uint16_t>(next));
    for (BYTE s = 0; s < c.csize; s++) {
      std::vector<uint8_t> sec(c.ss, 0);
      // serial runs on across sectors and clusters, so the names stay distinct. Since each slot is
      // filled, no zero first byte tells a search to stop.
      for (uint32_t e = 0; e < c.ss / 32; e++, serial++) {
        uint8_t* p = sec.data() + e * 32;
        // Eleven characters and the terminating null fill 12 bytes, as in F0000065BIN. The null
        // lands on byte 11, so the attribute must be stored after this call.
        snprintf(reinterpret_cast<char*>(p), 12, "F%07uBIN", serial % 10000000u);
        p[11] = AM_ARC;
      }
      // Goes straight into the sector store, so neither counters nor injected faults play a part.
      ramdisk::drive(0).sectors[static_cast<uint32_t>(c.cluster_offset(cl) / c.ss) + s] = sec;
    }
    cl = next;
  }
}

struct Corruption {
  const char* name;
  std::function<void(const Card&)> damage;
  FRESULT mount;                 // result of f_mount(..., 1)
  // Null where the mount is expected to fail, since the test returns before calling it.
  std::function<FRESULT()> op;   // an operation after a successful mount
  // A set, because some damage allows more than one answer: a looping chain may be noticed, or the
  // file size may end the read first.
  std::set<FRESULT> op_results;  // what the operation may answer
};
// Test listings show the corruption's name, not the object's bytes.
void PrintTo(const Corruption& corruption, std::ostream* out) { *out << corruption.name; }

// The first cases damage the boot sector, the signature or the partition entry and must be refused
// by the mount. The later ones spoil chains, directory entries or single sectors, which the mount
// accepts, so an operation has to run into them. Offsets added to c.bs are boot sector fields; in
// a directory entry, 26 is the start cluster and 28 the size.
const Corruption kCorruptions[] = {
    {"ZeroBytesPerSector", [](const Card& c) { ramdisk::poke16(0, c.bs + 11, 0); }, FR_NO_FILESYSTEM, nullptr, {}},
    {"BytesPerSectorNotTheDisks",
     [](const Card& c) { ramdisk::poke16(0, c.bs + 11, 1024); },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"ZeroSectorsPerCluster", [](const Card& c) { ramdisk::poke(0, c.bs + 13, 0); }, FR_NO_FILESYSTEM, nullptr, {}},
    {"SectorsPerClusterNotAPowerOfTwo",
     [](const Card& c) { ramdisk::poke(0, c.bs + 13, 3); },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"NoFats", [](const Card& c) { ramdisk::poke(0, c.bs + 16, 0); }, FR_NO_FILESYSTEM, nullptr, {}},
    {"NoReservedSectors", [](const Card& c) { ramdisk::poke16(0, c.bs + 14, 0); }, FR_NO_FILESYSTEM, nullptr, {}},
    {"ZeroFatSize", [](const Card& c) { ramdisk::poke16(0, c.bs + 22, 0); }, FR_NO_FILESYSTEM, nullptr, {}},
    {"FatTooSmallForTheClusters",
     [](const Card& c) { ramdisk::poke16(0, c.bs + 22, 1); },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"TotalSectorsInsideTheSystemArea",
     [](const Card& c) { ramdisk::poke16(0, c.bs + 19, 10); },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"TotalSectorsWrapAround",
     [](const Card& c) {
       // The 32-bit sector count at offset 32 is used only while the 16-bit one at 19 is zero, so
       // that one is cleared first.
       ramdisk::poke16(0, c.bs + 19, 0);
       ramdisk::poke32(0, c.bs + 32, 0xFFFFFFF0u);
     },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"HugeFatSizeWrapsTheDataStart",
     [](const Card& c) {
       // Both 16-bit fields are cleared so that the 32-bit ones count. If doubled for a second
       // FAT, 0x80000001 wraps to 2 in 32 bits and would look like a tiny FAT.
       ramdisk::poke16(0, c.bs + 22, 0);
       ramdisk::poke32(0, c.bs + 36, 0x80000001u);
       ramdisk::poke16(0, c.bs + 19, 0);
       ramdisk::poke32(0, c.bs + 32, 0xFFFFFF00u);
     },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"RootEntriesNotWholeSectors",
     [](const Card& c) { ramdisk::poke16(0, c.bs + 17, 17); },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"NoBootSignature",
     [](const Card& c) {
       // Clears the signature in sector 0 as well as in the volume's own boot sector, which is a
       // different sector when the card has a partition table.
       ramdisk::poke16(0, 510, 0);
       ramdisk::poke16(0, c.bs + 510, 0);
     },
     FR_NO_FILESYSTEM,
     nullptr,
     {}},
    {"PartitionBeyondTheDisk", [](const Card&) { ramdisk::poke32(0, 446 + 8, 0x7FFFFFF0u); }, FR_DISK_ERR, nullptr, {}},
    {"CyclicChain",
     [](const Card& c) { c.set_fat16(c.file_cl + 3, static_cast<uint16_t>(c.file_cl + 1)); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_OK, FR_INT_ERR}},
    {"CyclicChainIsNotFreedForever",
     [](const Card& c) { c.set_fat16(c.file_cl + 3, static_cast<uint16_t>(c.file_cl + 1)); },
     FR_OK,
     [] { return f_unlink("dir/file.bin"); },
     {FR_INT_ERR}},
    {"HugeSizeOnACyclicChain",
     [](const Card& c) {
       // With a true size the read would end after 20000 bytes even on a loop. The huge size
       // removes that stop, so the loop itself must be detected.
       c.set_fat16(c.file_cl + 3, static_cast<uint16_t>(c.file_cl + 1));
       ramdisk::poke32(0, c.file_entry + 28, 0xFFFFFFFFu);
     },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"ChainPointsBeyondTheVolume",
     [](const Card& c) { c.set_fat16(c.file_cl + 2, 0xFFF0); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"ChainRunsIntoAFreeCluster",
     [](const Card& c) { c.set_fat16(c.file_cl + 2, 0); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"ChainHitsABadClusterMark",
     [](const Card& c) { c.set_fat16(c.file_cl + 2, 0xFFF7); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"ChainShorterThanTheSize",
     [](const Card& c) { c.set_fat16(c.file_cl + 2, 0xFFFF); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"SeekPastAShortChain",
     [](const Card& c) { c.set_fat16(c.file_cl + 2, 0xFFFF); },
     FR_OK,
     [] {
       FIL f;
       FRESULT r = f_open(&f, "dir/file.bin", FA_READ);
       // The chain now ends after three clusters, while offset 19999 needs the tenth, so following
       // the chain for the seek must report the break without any data being read.
       if (r == FR_OK) r = f_lseek(&f, kFileSize - 1);
       return r;
     },
     {FR_INT_ERR}},
    {"StartClusterBeyondTheVolume",
     [](const Card& c) { ramdisk::poke16(0, c.file_entry + 26, 0xFFFE); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"StartClusterOne",
     [](const Card& c) { ramdisk::poke16(0, c.file_entry + 26, 1); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"SizeWithoutClusters",
     [](const Card& c) { ramdisk::poke16(0, c.file_entry + 26, 0); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"FolderClusterBeyondTheVolume",
     [](const Card& c) { ramdisk::poke16(0, c.dir_entry + 26, 0xFFF0); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_INT_ERR}},
    {"FolderChainLoopsOnItself",
     [](const Card& c) {
       // The helper ends the one-cluster chain with 0xFFFF, so the link back to itself must be
       // written after it. The old entries are overwritten too, and with no free slot only the
       // entry limit can end the search.
       fill_directory_chain(c, c.dir_cl, 1);
       c.set_fat16(c.dir_cl, static_cast<uint16_t>(c.dir_cl));
     },
     FR_OK,
     [] { return read_all("dir/missing.bin"); },
     {FR_NO_FILE}},
    {"FolderChainLoopListing",
     [](const Card& c) {
       fill_directory_chain(c, c.dir_cl, 1);
       c.set_fat16(c.dir_cl, static_cast<uint16_t>(c.dir_cl));
     },
     FR_OK,
     [] {
       std::vector<Entry> e;
       FRESULT r = list_dir("dir", &e);
       // The guard in list_dir would end an endless listing at 70000 entries with FR_OK. The size
       // check turns that into a failure, so only a stop by the FAT module passes.
       return (r == FR_OK && e.size() <= 65536) ? FR_OK : FR_INT_ERR;
     },
     {FR_OK}},
    {"LongNameBadChecksum",
     [](const Card& c) { ramdisk::poke(0, c.lfn_entry + 13, ramdisk::peek(0, c.lfn_entry + 13) ^ 1); },
     FR_OK,
     [] { return read_all("long name file.txt"); },
     {FR_NO_FILE}},
    {"LongNameBadOrder",
     [](const Card& c) { ramdisk::poke(0, c.lfn_entry, 0x43); },
     FR_OK,
     [] { return read_all("long name file.txt"); },
     {FR_NO_FILE}},
    {"LongNameOrderBeyondAnyName",
     [](const Card& c) { ramdisk::poke(0, c.lfn_entry, 0x7F); },
     FR_OK,
     [] { return read_all("long name file.txt"); },
     {FR_NO_FILE}},
    {"LongNameEntryWithCluster",
     [](const Card& c) { ramdisk::poke16(0, c.lfn_entry + 26, 5); },
     FR_OK,
     [] { return read_all("long name file.txt"); },
     {FR_NO_FILE}},
    {"BrokenLongNameStillListsThe83Name",
     [](const Card& c) { ramdisk::poke(0, c.lfn_entry, 0x43); },
     FR_OK,
     [] {
       std::vector<Entry> e;
       FRESULT r = list_dir("/", &e);
       if (r != FR_OK) return r;
       // The file must still be listed under its 8.3 name with an empty long name, and open under
       // it. If no entry matches, FR_INT_ERR makes the case fail.
       for (auto& x : e)
         if (x.sfn == "LONGNA~1.TXT" && x.lfn.empty()) return read_all("LONGNA~1.TXT");
       return FR_INT_ERR;
     },
     {FR_OK}},
    {"DiskErrorOnTheFat",
     [](const Card& c) { ramdisk::drive(0).fail_read_sector = static_cast<int64_t>(c.fat / c.ss); },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_DISK_ERR}},
    {"DiskErrorOnData",
     [](const Card& c) {
       // The fault sits in the second cluster, so the read starts well and fails midway. It is set
       // after the card is built, and the next format clears it.
       ramdisk::drive(0).fail_read_sector = static_cast<int64_t>(c.cluster_offset(c.file_cl + 1) / c.ss);
     },
     FR_OK,
     [] { return read_all("dir/file.bin"); },
     {FR_DISK_ERR}},
};

class Corrupt : public ::testing::TestWithParam<Corruption> {
 protected:
  FATFS fs_{};
  void TearDown() override { f_mount(nullptr, "0:", 0); }
};

TEST_P(Corrupt, GivesAResultCode) {
  const Corruption& k = GetParam();
  const Card c = build_base();
  // The damage comes between unmounting and the new mount, so the FAT module reads the changed
  // bytes and not cached ones.
  k.damage(c);
  EXPECT_EQ(f_mount(&fs_, "0:", 1), k.mount);
  if (k.mount != FR_OK) {
    // The volume stays registered and unmounted; every call answers the same.
    FIL f;
    EXPECT_EQ(f_open(&f, "dir/file.bin", FA_READ), k.mount);
    return;
  }
  const FRESULT r = k.op();
  // Membership is enough here, and the message shows the code that came back.
  EXPECT_TRUE(k.op_results.count(r)) << "got " << r;
}

INSTANTIATE_TEST_SUITE_P(Cards, Corrupt, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder chain far longer than the 65536 entries a folder may hold: lookups,
// listings and additions stop at the limit.
TEST(CorruptLarge, HugeFolderIsCutAtTheEntryLimit) {
  const Card c = build_base();
  // 1100 clusters of 64 entries: 70400 entries, all in use.
  fill_directory_chain(c, c.file_cl + 20, 1100);
  ramdisk::poke16(0, c.dir_entry + 26, static_cast<uint16_t>(c.file_cl + 20));
  FATFS fs{};
  ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  std::vector<Entry> e;
  ASSERT_EQ(list_dir("dir", &e), FR_OK);
  // The cut comes after 1024 of the 1100 clusters. The guard in list_dir is higher, so this number
  // is the FAT module's own limit.
  EXPECT_EQ(e.size(), 65536u);
  EXPECT_EQ(read_all("dir/missing.bin"), FR_NO_FILE);
  // No slot is free below the limit and the folder can't grow past it, so creating a file is
  // denied.
  EXPECT_EQ(write_file("dir/new.bin", {}), FR_DENIED);
  f_mount(nullptr, "0:", 0);
}

TEST(CorruptFat32, BogusHintsAreIgnoredAndBadRootRefused) {
  FATFS fs{};
  // FAT32 needs at least 65525 clusters, which 40 MiB reaches only with clusters of one 512-byte
  // sector.
  ASSERT_EQ(format_and_mount(&fs, 40 * kMiB, 512, 0, 1), FR_OK);
  ASSERT_EQ(fs.fs_type, FS_FAT32);
  ASSERT_EQ(write_file("a.bin", pattern(5000)), FR_OK);
  const uint64_t bs = static_cast<uint64_t>(fs.volbase) * 512;
  // Taken while the card is still intact, as the value to compare with after the damage.
  DWORD real = free_clusters();
  // FSINFO claims more free clusters than exist and a next-free beyond the volume.
  ramdisk::poke32(0, bs + 512 + 488, 0x7FFFFFFF);
  // FSINFO is the sector after the boot sector, with the free count at 488 and the next-free hint
  // at 492. Both are only hints, so the count must come out right and a new file must still find
  // space.
  ramdisk::poke32(0, bs + 512 + 492, 0xFFFFFF00);
  ASSERT_EQ(f_mount(&fs, "0:", 1), FR_OK);
  EXPECT_EQ(free_clusters(), real);
  EXPECT_EQ(write_file("b.bin", pattern(3000)), FR_OK);
  // Root cluster outside the volume
  ramdisk::poke32(0, bs + 44, 0x0FFFFFF0);
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);
  // Cluster numbers start at 2, so 1 tests the lower bound after the value above tested the upper
  // one.
  ramdisk::poke32(0, bs + 44, 1);
  EXPECT_EQ(f_mount(&fs, "0:", 1), FR_NO_FILESYSTEM);
  f_mount(nullptr, "0:", 0);
}

}  // namespace
