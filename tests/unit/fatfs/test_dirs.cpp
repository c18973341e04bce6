// Folders: create, list, stat, delete, rename and move, on each FAT type.
#include "fat_fixture.h"

#include <algorithm>
#include <set>

namespace {

using namespace fattest;

// Runs folder operations against a freshly formatted RAM disk, once per FAT type and sector size.
// The fixture formats and registers drive 0 before a test and unregisters it afterwards, so tests
// share no card contents. Tests act through the FatFs API, then check the result either by listing
// names or by reading raw directory entries from the disk. The raw checks turn a cluster number
// into a byte offset with the geometry that the mount stored in `fs_`, so they need a mounted
// volume.
struct DirCase {
  const char* name;
  uint64_t bytes;
  uint32_t ss;
  UINT au;
};

// An `au` of 1 asks for the smallest cluster, one sector, which makes small disks FAT32: 40 MiB /
// 512 is 81920 sectors and 300 MiB / 4096 is 76800, both leaving more than 65525 clusters. An `au`
// of 0 leaves the choice to f_mkfs.
const DirCase kDirCases[] = {
    {"Fat12", 2 * kMiB, 512, 0},
    {"Fat16", 16 * kMiB, 512, 0},
    {"Fat32", 40 * kMiB, 512, 1},
    {"Fat32_4K", 300 * kMiB, 4096, 1},
};

class Dirs : public ::testing::TestWithParam<DirCase> {
 protected:
  // FatFs keeps the address given to f_mount, so this object has to live until TearDown
  // unregisters it.
  FATFS fs_{};
  void SetUp() override {
    const DirCase& c = GetParam();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an
    // unmounted volume.
    ASSERT_EQ(format_and_mount(&fs_, c.bytes, c.ss, 0, c.au), FR_OK);
  }
  void TearDown() override { f_mount(nullptr, "0:", 0); }
  // Returns a set, so comparisons ignore the order of entries on the disk. An entry without a long
  // name is reported by its short name. The check is EXPECT because GoogleTest's ASSERT macros
  // need a void function.
  static std::set<std::string> names(const std::string& path) {
    std::vector<Entry> e;
    EXPECT_EQ(list_dir(path, &e), FR_OK) << path;
    std::set<std::string> s;
    for (auto& x : e) s.insert(x.lfn.empty() ? x.sfn : x.lfn);
    return s;
  }
};

TEST_P(Dirs, MkdirNestedListAndStat) {
  ASSERT_EQ(f_mkdir("a"), FR_OK);
  ASSERT_EQ(f_mkdir("a/Long Folder Name"), FR_OK);
  ASSERT_EQ(f_mkdir("/a/Long Folder Name/c"), FR_OK);
  EXPECT_EQ(f_mkdir("a"), FR_EXIST);
  // Only the last component is created; a missing parent is an error.
  EXPECT_EQ(f_mkdir("x/y"), FR_NO_PATH);
  // The root has no directory entry of its own, so it can be neither created nor, below, queried
  // with f_stat.
  EXPECT_EQ(f_mkdir("/"), FR_INVALID_NAME);
  ASSERT_EQ(write_file("a/Long Folder Name/c/file.txt", pattern(10)), FR_OK);
  EXPECT_EQ(names("/"), (std::set<std::string>{"a"}));
  EXPECT_EQ(names("a"), (std::set<std::string>{"Long Folder Name"}));
  // Lookup ignores case, while the listing returns the name as it was stored.
  EXPECT_EQ(names("a/long folder name/C"), (std::set<std::string>{"file.txt"}));
  FILINFO fi{};
  ASSERT_EQ(f_stat("a/Long Folder Name", &fi), FR_OK);
  EXPECT_EQ(fi.fattrib & AM_DIR, AM_DIR);
  EXPECT_EQ(f_stat("/", &fi), FR_INVALID_NAME);
  // A missing folder in the middle of a path gives FR_NO_PATH; a missing last component, as in the
  // next check, gives FR_NO_FILE.
  EXPECT_EQ(f_stat("a/missing/x", &fi), FR_NO_PATH);
  EXPECT_EQ(f_stat("a/missing", &fi), FR_NO_FILE);
  EXPECT_EQ(f_stat("a/Long Folder Name/c/file.txt/x", &fi), FR_NO_PATH) << "a file is not a folder";
  DIR d;
  EXPECT_EQ(f_opendir(&d, "a/Long Folder Name/c/file.txt"), FR_NO_PATH);
  EXPECT_EQ(f_opendir(&d, "nothing"), FR_NO_PATH);
  // The new folder holds "." and ".." pointing at itself and its parent.
  ASSERT_EQ(f_opendir(&d, "a"), FR_OK);
  // Kept aside because `d` is reused for the child, whose ".." must hold this number.
  const DWORD a_cl = d.sclust;
  ASSERT_EQ(f_opendir(&d, "a/Long Folder Name"), FR_OK);
  // Data clusters are numbered from 2, so cluster 2 starts at `database`. With one sector per
  // cluster, cluster 5 starts 3 sectors later.
  const DWORD sect = fs_.database + (d.sclust - 2) * fs_.csize;
  const uint64_t off = static_cast<uint64_t>(sect) * fs_.ssize;
  EXPECT_EQ(ramdisk::peek(0, off), '.');
  // Entries are 32 bytes, with the low half of the start cluster at offset 26 and the high half at
  // 20. The cast keeps the low 16 bits, since FAT32 cluster numbers can be larger.
  EXPECT_EQ(ramdisk::peek16(0, off + 26), static_cast<uint16_t>(d.sclust));
  EXPECT_EQ(ramdisk::peek(0, off + 32 + 1), '.');
  EXPECT_EQ(ramdisk::peek16(0, off + 32 + 26), static_cast<uint16_t>(a_cl));
  // A subfolder of the root has 0 in "..", as FAT requires.
  ASSERT_EQ(f_opendir(&d, "a"), FR_OK);
  const uint64_t aoff = static_cast<uint64_t>(fs_.database + (d.sclust - 2) * fs_.csize) * fs_.ssize;
  EXPECT_EQ(ramdisk::peek16(0, aoff + 32 + 26), 0);
  // The high half is checked too, because on FAT32 the root does have a real cluster number that
  // could have been stored here.
  EXPECT_EQ(ramdisk::peek16(0, aoff + 32 + 20), 0);
}

TEST_P(Dirs, ReaddirRewindAndEnd) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(write_file("f" + std::to_string(i), {}), FR_OK);
  DIR d;
  ASSERT_EQ(f_opendir(&d, ""), FR_OK);
  FILINFO fi{};
  int n = 0;
  while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) n++;
  EXPECT_EQ(n, 5);
  EXPECT_EQ(f_readdir(&d, &fi), FR_OK) << "reading past the end stays at the end";
  EXPECT_EQ(fi.fname[0], 0);
  // A null FILINFO rewinds the folder, so the next read returns the first entry again.
  ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
  ASSERT_EQ(f_readdir(&d, &fi), FR_OK);
  EXPECT_STREQ(fi.fname, "f0") << "lower-case 8.3 name, no long name";
  EXPECT_EQ(f_closedir(&d), FR_OK);
  EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
}

TEST_P(Dirs, UnlinkFilesAndEmptyFoldersOnly) {
  // Taken before the folder exists, so the final comparison covers both its cluster and the
  // file's.
  const DWORD free0 = free_clusters();
  ASSERT_EQ(f_mkdir("d"), FR_OK);
  ASSERT_EQ(write_file("d/some long name.bin", pattern(3000)), FR_OK);
  EXPECT_EQ(f_unlink("d"), FR_DENIED) << "not empty";
  EXPECT_EQ(f_unlink("d/none"), FR_NO_FILE);
  EXPECT_EQ(f_unlink("/"), FR_INVALID_NAME);
  ASSERT_EQ(f_unlink("d/SOME LONG NAME.BIN"), FR_OK);
  EXPECT_TRUE(names("d").empty());
  ASSERT_EQ(f_unlink("d"), FR_OK);
  EXPECT_TRUE(names("/").empty());
  EXPECT_EQ(free_clusters(), free0);
  // The long-name entries went with the file: a new long name reuses the slots.
  ASSERT_EQ(write_file("another long name.bin", {}), FR_OK);
  EXPECT_EQ(names("/"), (std::set<std::string>{"another long name.bin"}));
}

TEST_P(Dirs, ReadOnlyFilesRefuseWriteAndDelete) {
  ASSERT_EQ(write_file("ro.txt", pattern(10)), FR_OK);
  // Set the read-only bit in the entry directly (there is no f_chmod in this build).
  DIR d;
  ASSERT_EQ(f_opendir(&d, "/"), FR_OK);
  FIL f;
  ASSERT_EQ(f_open(&f, "ro.txt", FA_READ), FR_OK);
  // Byte address of the file's directory entry. Sector 100 with offset 32 gives 100 * 512 + 32 =
  // 51232.
  const uint64_t entry = static_cast<uint64_t>(f.dir_sect) * fs_.ssize + f.dir_ofs;
  f_close(&f);
  ramdisk::poke(0, entry + 11, AM_RDO | AM_ARC);
  // The poke went round FatFs, whose sector buffer may still hold the old entry; mounting again
  // forces a fresh read.
  ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
  EXPECT_EQ(f_open(&f, "ro.txt", FA_WRITE), FR_DENIED);
  EXPECT_EQ(f_open(&f, "ro.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
  EXPECT_EQ(f_unlink("ro.txt"), FR_DENIED);
  EXPECT_EQ(f_open(&f, "ro.txt", FA_READ), FR_OK);
  f_close(&f);
}

TEST_P(Dirs, RenameAndMove) {
  ASSERT_EQ(f_mkdir("src"), FR_OK);
  ASSERT_EQ(f_mkdir("dst"), FR_OK);
  ASSERT_EQ(write_file("src/a.txt", pattern(777)), FR_OK);
  ASSERT_EQ(write_file("other.txt", pattern(5)), FR_OK);
  // Counted after the files are written, so only the renames can change it. The 22-character name
  // needs two long-name entries and a short one, which still fit in the folder's cluster.
  const DWORD free0 = free_clusters();
  // Within a folder, to a long name.
  ASSERT_EQ(f_rename("src/a.txt", "src/A much longer name.txt"), FR_OK);
  EXPECT_EQ(names("src"), (std::set<std::string>{"A much longer name.txt"}));
  // Across folders: content and size go along, nothing is allocated or freed.
  ASSERT_EQ(f_rename("src/a much longer name.txt", "dst/b.txt"), FR_OK);
  EXPECT_TRUE(names("src").empty());
  std::vector<uint8_t> back;
  ASSERT_EQ(read_file("dst/b.txt", &back), FR_OK);
  EXPECT_TRUE(back == pattern(777));
  EXPECT_EQ(free_clusters(), free0);
  // A change of case only is allowed.
  ASSERT_EQ(f_rename("dst/b.txt", "dst/B.TXT"), FR_OK);
  EXPECT_EQ(names("dst"), (std::set<std::string>{"B.TXT"}));
  // Errors
  EXPECT_EQ(f_rename("dst/B.TXT", "other.txt"), FR_EXIST);
  EXPECT_EQ(f_rename("missing", "x"), FR_NO_FILE);
  EXPECT_EQ(f_rename("dst/B.TXT", "nowhere/x"), FR_NO_PATH);
  EXPECT_EQ(f_rename("/", "x"), FR_INVALID_NAME);
  // FR_INVALID_DRIVE, not FR_NOT_ENABLED, shows that a move between drives is refused as such.
  EXPECT_EQ(f_rename("dst/B.TXT", "1:x"), FR_INVALID_DRIVE);
}

TEST_P(Dirs, MovingAFolderUpdatesDotDotAndRefusesItsOwnSubtree) {
  ASSERT_EQ(f_mkdir("p"), FR_OK);
  ASSERT_EQ(f_mkdir("p/child"), FR_OK);
  ASSERT_EQ(f_mkdir("q"), FR_OK);
  ASSERT_EQ(write_file("p/child/f.txt", pattern(50)), FR_OK);
  // Moving a folder below itself would cut the whole branch off from the root. Both a deeper
  // target and a direct child are tried.
  EXPECT_EQ(f_rename("p", "p/child/p2"), FR_INVALID_NAME);
  EXPECT_EQ(f_rename("p", "p/p2"), FR_INVALID_NAME);
  ASSERT_EQ(f_rename("p/child", "q/moved"), FR_OK);
  DIR d;
  ASSERT_EQ(f_opendir(&d, "q"), FR_OK);
  const DWORD q_cl = d.sclust;
  ASSERT_EQ(f_opendir(&d, "q/moved"), FR_OK);
  const uint64_t off = static_cast<uint64_t>(fs_.database + (d.sclust - 2) * fs_.csize) * fs_.ssize;
  // The moved folder keeps its own clusters, but its second entry must change from p's cluster to
  // q's.
  EXPECT_EQ(ramdisk::peek16(0, off + 32 + 26), static_cast<uint16_t>(q_cl)) << "\"..\" names the new parent";
  std::vector<uint8_t> back;
  ASSERT_EQ(read_file("q/moved/f.txt", &back), FR_OK);
  EXPECT_TRUE(back == pattern(50));
  // Back to the root: ".." becomes 0.
  ASSERT_EQ(f_rename("q/moved", "top"), FR_OK);
  ASSERT_EQ(f_opendir(&d, "top"), FR_OK);
  const uint64_t toff = static_cast<uint64_t>(fs_.database + (d.sclust - 2) * fs_.csize) * fs_.ssize;
  EXPECT_EQ(ramdisk::peek16(0, toff + 32 + 26), 0);
}

// A folder grows past one cluster when it fills; the FAT12/16 root cannot.
TEST_P(Dirs, FoldersGrowAndTheFixedRootFillsUp) {
  ASSERT_EQ(f_mkdir("many"), FR_OK);
  // 300 * 3 entries plus "." and ".." make 902 * 32 = 28864 bytes, or 57 clusters of 512 bytes.
  const int kFiles = 300;  // long names: 3 entries each, several clusters
  for (int i = 0; i < kFiles; i++) {
    ASSERT_EQ(write_file("many/file number " + std::to_string(i) + ".dat", {}), FR_OK) << i;
  }
  auto n = names("many");
  EXPECT_EQ(n.size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(n.count("file number 299.dat"));
  // A FAT32 root is an ordinary cluster chain and can grow, so the limit applies to the other
  // types only.
  if (fs_.fs_type != FS_FAT32) {
    FRESULT r = FR_OK;
    int created = 0;
    // Short upper-case names take one entry each. `created` also counts the attempt that fails: R0
    // to R510 succeed, R511 fails, and the counter ends at 512. The bound of 600 ends the loop if
    // no error comes.
    for (; created < 600 && r == FR_OK; created++) r = write_file("R" + std::to_string(created), {});
    EXPECT_EQ(r, FR_DENIED);
    EXPECT_EQ(created, 512) << "511 files and the folder fill the 512 root entries";
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, Dirs, ::testing::ValuesIn(kDirCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
