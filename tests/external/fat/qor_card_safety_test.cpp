// qor-card never loses what the user owns: parallel commands do not
// interleave, a failed or killed put damages no other file, damaged cards are
// read safely, and `qor-card check` finds what fsck.fat -n finds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "peer_tools.h"

namespace {

using namespace peer_tools;

const std::string kCard = std::string(QOR_CARD_TOOL) + " ";

CmdResult card(const std::string& args) { return run(kCard + args); }

// A card image as the damage below sees it: its FAT geometry and raw entries.
class RawCard {
 public:
  explicit RawCard(const std::string& path) : path_(path) {
    FatFile mounted(Image{path, 0});
    const FATFS& fs = mounted.fs();
    type_ = fs.fs_type;
    fatbase_ = fs.fatbase;
    fsize_ = fs.fsize;
    n_fats_ = fs.n_fats;
    // One more than the highest cluster number, as entries 0 and 1 of a FAT stand for no cluster.
    n_fatent_ = fs.n_fatent;
    // volbase_, fatbase_ and database_ are sector numbers in the image, not byte offsets; the
    // methods below multiply by kSector.
    volbase_ = fs.volbase;
    database_ = fs.database;
    cluster_bytes_ = (uint32_t)fs.csize * kSector;
  }
  uint32_t cluster_bytes() const { return cluster_bytes_; }
  const std::string& path() const { return path_; }

  // Byte offset in the image of a file's 8.3 entry (its long-name entries come just before it).
  uint64_t entry_at(const std::string& card_path) const {
    const FIL f = open_file(card_path);
    return (uint64_t)f.dir_sect * kSector + f.dir_ofs;
  }
  // First cluster of a folder, and the byte offset of its first entry (".").
  uint32_t folder_cluster(const std::string& card_path) const {
    FatFile mounted(Image{path_, 0});
    DIR d;
    EXPECT_EQ(f_opendir(&d, ("0:" + card_path).c_str()), FR_OK) << card_path;
    return d.sclust;
  }
  // The data area begins with cluster 2, hence the subtraction; a cluster below 2 would wrap
  // around. With 2048-byte clusters, cluster 5 lies 3 * 4 = 12 sectors after database_. The casts
  // keep the product in 64 bits.
  uint64_t cluster_at(uint32_t cluster) const {
    return ((uint64_t)database_ + (uint64_t)(cluster - 2) * (cluster_bytes_ / kSector)) * kSector;
  }
  void put_byte(uint64_t at, uint8_t value) const { pwrite_at(at, &value, 1); }
  uint8_t byte(uint64_t at) const {
    uint8_t value = 0;
    pread_at(at, &value, 1);
    return value;
  }
  // Split by hand, so the bytes land in the card's little-endian order whatever the host's order
  // is.
  void put_word(uint64_t at, uint16_t value) const {
    const uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    pwrite_at(at, b, 2);
  }
  uint64_t volume_at() const { return (uint64_t)volbase_ * kSector; }
  // This is the bound for cluster numbers, two above the count of data clusters: valid numbers run
  // from 2 to clusters() - 1.
  uint32_t clusters() const { return n_fatent_; }

  // First cluster and entry position of a file, through our FAT module.
  uint32_t first_cluster(const std::string& card_path) const { return open_file(card_path).sclust; }
  std::vector<uint32_t> chain(const std::string& card_path) const {
    std::vector<uint32_t> clusters;
    // An end mark, a free entry (0) or the reserved 1 ends the walk, since none lies in the valid
    // range. The size limit ends it on a chain that loops, which then yields n_fatent_ clusters
    // with repeats.
    for (uint32_t c = first_cluster(card_path); c >= 2 && c < n_fatent_ && clusters.size() < n_fatent_; c = entry(c))
      clusters.push_back(c);
    return clusters;
  }
  // Searches from the top down, so the cluster found is normally far from the files' own. Returns
  // 0 on a full card, a number that no data cluster has.
  uint32_t last_free_cluster() const {
    for (uint32_t c = n_fatent_ - 1; c >= 2; c--)
      if (entry(c) == 0) return c;
    return 0;
  }
  // Any type but FAT16 is treated as FAT32 here, as in entry() and width(); a FAT12 card, whose
  // entries take 12 bits, would be misread.
  uint32_t end_mark() const { return type_ == FS_FAT16 ? 0xFFFF : 0x0FFFFFFF; }

  uint32_t entry(uint32_t c, unsigned copy = 0) const {
    // Zeroed first, as only two of the four bytes are read on FAT16.
    uint8_t b[4] = {};
    pread_at(entry_offset(c, copy), b, width());
    const uint32_t v = b[0] | b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    // A FAT32 entry uses 28 bits; the top four are reserved and masked off, so values compare
    // directly with end_mark().
    return type_ == FS_FAT16 ? v & 0xFFFF : v & 0x0FFFFFFF;
  }
  // Sets an entry in every FAT copy, or in copy `only` alone.
  void set_entry(uint32_t c, uint32_t v, int only = -1) const {
    for (unsigned copy = 0; copy < n_fats_; copy++) {
      if (only >= 0 && copy != (unsigned)only) continue;
      // On FAT32 all 32 bits are written, so the entry's reserved top four bits are not preserved;
      // on FAT16 only the first two bytes go out.
      const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
      pwrite_at(entry_offset(c, copy), b, width());
    }
  }
  void set_size(const std::string& card_path, uint32_t size) const {
    const FIL f = open_file(card_path);
    const uint8_t b[4] = {(uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16), (uint8_t)(size >> 24)};
    // The size field is the last four bytes of the 32-byte entry. The cluster chain is left as it
    // was, so size and chain can be made to disagree.
    pwrite_at((uint64_t)f.dir_sect * kSector + f.dir_ofs + 28, b, 4);
  }
  void set_fsinfo_free_count(uint32_t count) const {
    const uint8_t b[4] = {(uint8_t)count, (uint8_t)(count >> 8), (uint8_t)(count >> 16), (uint8_t)(count >> 24)};
    // Takes FSInfo to be in the volume's sector 1, its usual place, with the free count at byte
    // 488. That is meaningful on FAT32 only: FAT16 has no such sector.
    pwrite_at((uint64_t)(volbase_ + 1) * kSector + 488, b, 4);
  }
  uint32_t fsinfo_free_count() const {
    uint8_t b[4] = {};
    pread_at((uint64_t)(volbase_ + 1) * kSector + 488, b, 4);
    return b[0] | b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  }

 private:
  unsigned width() const { return type_ == FS_FAT16 ? 2 : 4; }
  // The FAT copies lie one after another, fsize_ sectors each. On FAT16, cluster 5 in copy 1 is at
  // byte 10 of the sector fatbase_ + fsize_.
  uint64_t entry_offset(uint32_t c, unsigned copy) const {
    return ((uint64_t)fatbase_ + (uint64_t)copy * fsize_) * kSector + (uint64_t)c * width();
  }
  FIL open_file(const std::string& card_path) const {
    FatFile mounted(Image{path_, 0});
    FIL f{};
    EXPECT_EQ(f_open(&f, ("0:" + card_path).c_str(), FA_READ), FR_OK) << card_path;
    // Copied before f_close, which invalidates the file object. The copy outlives its mount, so it
    // serves only for its plain fields (first cluster, place of the entry) and not for reading
    // data.
    FIL copy = f;
    f_close(&f);
    return copy;
  }
  void pread_at(uint64_t at, uint8_t* b, size_t n) const {
    // Opened anew for each access, so no descriptor is held on the image while the tool or a mount
    // works on it.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b, n, (off_t)at), (ssize_t)n);
    ::close(fd);
  }
  void pwrite_at(uint64_t at, const uint8_t* b, size_t n) const {
    const int fd = ::open(path_.c_str(), O_RDWR);
    EXPECT_EQ(pwrite(fd, b, n, (off_t)at), (ssize_t)n);
    ::close(fd);
  }

  std::string path_;
  BYTE type_ = 0;
  uint32_t fatbase_ = 0, fsize_ = 0, n_fats_ = 0, n_fatent_ = 0, volbase_ = 0, database_ = 0, cluster_bytes_ = 0;
};

// A volume-only card (fsck.fat reads it directly) with three files.
struct BaseCard {
  std::string image;
  std::vector<uint8_t> a, b, c;  // /a.bin (5 whole clusters), /dir/b.bin, /c.txt
};

constexpr const char* kLongName = "/dir/A long name.txt";  // what the long-name damage works on

// create_args: qor-card create's options, or "mkfs.fat" for a FAT16 volume of mkfs.fat's (two FAT copies).
BaseCard make_card(const std::string& name, const std::string& create_args) {
  BaseCard base{tmpdir() + "/" + name + ".img", {}, {}, {}};
  // mkfs.fat -C creates the image itself and refuses a file that is already there.
  std::remove(base.image.c_str());
  // mkfs.fat counts in blocks of 1 KiB, so 20480 makes 20 MiB, the size that the FAT16 cards of
  // the tool are mostly given.
  const CmdResult made = create_args == "mkfs.fat"
                             ? run("mkfs.fat -F 16 -C " + quote(base.image) + " 20480")
                             : card("create " + quote(base.image) + " " + create_args + " --no-partition");
  EXPECT_EQ(made.status, 0) << made.out;
  // The formatter chooses the cluster size, so it is read back from the card, and the file sizes
  // follow from it.
  const uint32_t cluster = RawCard(base.image).cluster_bytes();
  base.a = bytes(5 * cluster, 1);
  // Three clusters with the last one 100 bytes short of full: a chain whose size is no multiple of
  // the cluster size.
  base.b = bytes(3 * cluster - 100, 2);
  base.c = bytes(10, 3);
  const std::pair<const char*, const std::vector<uint8_t>*> files[] = {
      {"/a.bin", &base.a}, {"/dir/b.bin", &base.b}, {"/c.txt", &base.c}};
  // No mkdir comes first: the put of /dir/b.bin has to make the folder /dir itself.
  for (const auto& [path, data] : files) {
    const std::string src = tmpdir() + "/src-" + name;
    write_host(src, *data);
    const CmdResult r = card("put " + quote(base.image) + " " + quote(src) + " " + path);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  return base;
}

// Damage goes to a copy, so one base serves many runs. Sparse copying leaves the runs of zeros
// unallocated, which keeps many copies of a 20 MB or 100 MB image cheap. A copy of the same name
// is overwritten.
std::string copy_of(const std::string& image, const std::string& name) {
  std::string copy = tmpdir() + "/" + name + ".img";
  EXPECT_EQ(run("cp --sparse=always " + quote(image) + " " + quote(copy)).status, 0);
  return copy;
}

// Reads a card file with mtools: a reader that is not ours.
std::vector<uint8_t> mtools_read(const std::string& image, const std::string& card_path) {
  const std::string out = tmpdir() + "/mtools-out";
  // Output of an earlier read must not pass for this one's.
  std::remove(out.c_str());
  const CmdResult r =
      run(std::string(kEnv) + "mcopy -n -i " + quote(image) + " " + quote("::" + card_path) + " " + quote(out));
  // A failed read gives an empty vector, the same as an empty file: compare the result with
  // contents that are not empty.
  if (r.status != 0) return {};
  return read_host(out);
}

// --- qor-card check against fsck.fat -n ----------------------------------------------------------------------

struct DamageCase {
  const char* name;
  // Only a key to one of the three shared bases: "fat32", "mkfs.fat", or anything else for the
  // tool's FAT16 card.
  const char* create_args;
  std::function<void(const RawCard&)> damage;
  std::vector<std::string> check_says;  // empty: clean
};

class CheckDamage : public ::testing::TestWithParam<DamageCase> {};

// fsck.fat -n's verdict, bounded: it loops for good on some damaged volumes.
struct FsckVerdict {
  bool finished = false;
  bool damage = false;  // a failing status, or any line besides its version and its summary
  std::string report;
};

// The timeout command exits with 124 when the time runs out. That is a failing status as well, so
// damage is then true without meaning anything: callers must look at finished first.
FsckVerdict fsck_verdict(const std::string& image) {
  const CmdResult r = run("timeout 30 fsck.fat -n " + quote(image));
  FsckVerdict v{r.status != 124, r.status != 0 || std::count(r.out.begin(), r.out.end(), '\n') > 2, r.out};
  return v;
}

// The name has 15 characters and a long-name entry holds 13, so two of them precede the 8.3 entry.
// The 100 bytes take a single cluster, which is the one that LongNameOrphaned expects to be lost.
void put_long_named(const std::string& image) {
  const std::string src = tmpdir() + "/long-named-src";
  write_host(src, bytes(100, 5));
  const CmdResult r = card("put " + quote(image) + " " + quote(src) + " " + quote(kLongName));
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_P(CheckDamage, FindsWhatFsckFinds) {
  const DamageCase& c = GetParam();
  // Static, so each base is built once per process, by the first case that runs, and shared by the
  // later ones. Cases must therefore damage only their copy.
  static const BaseCard fat16 = make_card("check-base16", "--size 20M --fat 16");
  static const BaseCard fat32 = make_card("check-base32", "--size 100M --fat 32");
  static const BaseCard peer16 = make_card("check-peer16", "mkfs.fat");
  const std::string kind = c.create_args;
  const BaseCard& base = kind == "fat32" ? fat32 : kind == "mkfs.fat" ? peer16 : fat16;
  const std::string image = copy_of(base.image, std::string("check-") + c.name);
  // The RawCard mounts the copy while it is still undamaged, so the geometry it hands to the
  // damage is sound.
  c.damage(RawCard(image));
  const CmdResult ours = card("check " + quote(image));
  const FsckVerdict fsck = fsck_verdict(image);
  // Without a verdict from fsck.fat there is nothing to compare with, so the case is skipped, not
  // failed.
  if (!fsck.finished) GTEST_SKIP() << "fsck.fat -n does not finish on this image";
  if (c.check_says.empty()) {
    EXPECT_EQ(ours.status, 0) << ours.out;
    EXPECT_NE(ours.out.find(": clean: 3 files, 1 folders"), std::string::npos) << ours.out;
    EXPECT_FALSE(fsck.damage) << fsck.report;
    return;
  }
  // Each expected text must appear, but further findings are allowed: one damaged entry can
  // rightly lead to several reports.
  EXPECT_EQ(ours.status, 1) << ours.out;
  for (const std::string& says : c.check_says)
    EXPECT_NE(ours.out.find(says), std::string::npos) << says << "\n" << ours.out;
  EXPECT_TRUE(fsck.damage) << "fsck.fat -n finds it too:\n" << fsck.report;
}

const DamageCase kDamageCases[] = {
    {"Clean16", "fat16", [](const RawCard&) {}, {}},
    {"Clean32", "fat32", [](const RawCard&) {}, {}},
    {"CleanPeer", "mkfs.fat", [](const RawCard&) {}, {}},
    {"LoopingChain",
     "fat16",
     [](const RawCard& raw) {
       // The last cluster's entry, an end mark until now, points back to the first.
       const auto chain = raw.chain("/a.bin");
       raw.set_entry(chain.back(), chain.front());
     },
     {"/a.bin: chain loops back to cluster"}},
    {"CrossedChains",
     "fat32",
     [](const RawCard& raw) { raw.set_entry(raw.chain("/a.bin").back(), raw.chain("/dir/b.bin")[1]); },
     {"chain crosses /"}},
    {"ChainLongerThanItsSize",
     "fat16",
     [](const RawCard& raw) {
       // The spare cluster is marked as an end before it is linked, which makes the chain 5 + 1 =
       // 6 clusters with a proper end. The size still calls for 5.
       const uint32_t spare = raw.last_free_cluster();
       raw.set_entry(spare, raw.end_mark());
       raw.set_entry(raw.chain("/a.bin").back(), spare);
     },
     {"/a.bin: chain of 6 clusters is longer than its size"}},
    {"ChainShorterThanItsSize",
     "fat32",
     [](const RawCard& raw) { raw.set_entry(raw.chain("/a.bin")[2], raw.end_mark()); },
     {"/a.bin: chain of 3 clusters is shorter than its size", "2 lost clusters"}},
    {"LostClusters",
     "fat16",
     [](const RawCard& raw) { raw.set_entry(raw.last_free_cluster(), raw.end_mark()); },
     {"1 lost clusters"}},
    {"FreeClusterInAChain",
     "fat16",
     [](const RawCard& raw) { raw.set_entry(raw.chain("/dir/b.bin")[1], 0); },
     {"/dir/b.bin: cluster", "of its chain is marked free"}},
    {"FsinfoFreeCount",
     "fat32",
     [](const RawCard& raw) { raw.set_fsinfo_free_count(raw.fsinfo_free_count() + 7); },
     {"FSInfo free count is"}},
    {"FatCopiesDiffer",
     "mkfs.fat",
     [](const RawCard& raw) { raw.set_entry(raw.last_free_cluster(), raw.end_mark(), 1); },
     {"FAT copies 1 and 2 differ in 1 of"}},
    {"LongNameOrphaned",
     "fat16",
     [](const RawCard& raw) {
       put_long_named(raw.path());
       // The entry is looked up by its name, so this works only once: after the write the file can
       // no longer be found. 0xE5 in the first byte marks an entry as deleted.
       raw.put_byte(raw.entry_at(kLongName), 0xE5);  // the 8.3 entry deleted, its long name left
     },
     {"/dir: long-name parts of \"A long name.txt\" before a deleted entry (orphaned)", "1 lost clusters"}},
    {"LongNameOrphanedAtTheEnd",
     "fat32",
     [](const RawCard& raw) {
       put_long_named(raw.path());
       // A zero first byte means that no entries follow, so the long-name parts become the last
       // thing in the folder.
       raw.put_byte(raw.entry_at(kLongName), 0);  // the folder ends where the 8.3 entry was
     },
     {"/dir: long-name parts of \"A long name.txt\" at the end of the folder (orphaned)"}},
    {"LongNameChecksumWrong",
     "fat16",
     [](const RawCard& raw) {
       put_long_named(raw.path());
       const uint64_t sfn = raw.entry_at(kLongName);
       // Byte 10 is the last letter of the extension: T (0x54) becomes U (0x55). The long-name
       // entries carry a checksum of these 11 name bytes, which no longer fits.
       raw.put_byte(sfn + 10, raw.byte(sfn + 10) ^ 1);  // the 8.3 name changed behind the long name's back
     },
     {"the long name \"A long name.txt\" before it has checksum"}},
    {"DotDotNamesItsOwnFolder",
     "fat32",
     [](const RawCard& raw) {
       const uint32_t dir = raw.folder_cluster("/dir");
       // '..' is the folder's second 32-byte entry. FAT32 splits its cluster number: the low half
       // is at byte 26, the high half at byte 20. For a parent that is the root, both should be 0.
       raw.put_word(raw.cluster_at(dir) + 32 + 26, (uint16_t)dir);
       raw.put_word(raw.cluster_at(dir) + 32 + 20, (uint16_t)(dir >> 16));
     },
     {"/dir: its '..' names the folder itself"}},
    {"FsinfoSectorOutsideTheReservedSectors",
     "fat32",
     [](const RawCard& raw) {
       // Byte 48 of the boot sector holds the FSInfo sector's number. The backup boot sector,
       // sector 6, gets the same value, so the two do not differ from each other.
       for (uint64_t boot : {0ull, 6ull * kSector}) raw.put_word(raw.volume_at() + boot + 48, 0xFFFF);
     },
     {"FSInfo sector 65535 lies outside the"}},
};

INSTANTIATE_TEST_SUITE_P(Cards, CheckDamage, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Seeded random damage to FAT entries, long-name entries and dot entries: on
// each image qor-card check calls damage exactly where fsck.fat -n does.
TEST(GeneratedDamage, CheckAgreesWithFsck) {
  const BaseCard base = make_card("generated-base", "--size 20M --fat 16");
  put_long_named(base.image);
  // Positions are taken once from the undamaged base; they hold for each copy, which starts out
  // byte for byte the same.
  const RawCard clean(base.image);
  const uint64_t long_name_sfn = clean.entry_at(kLongName);
  const uint32_t dir = clean.folder_cluster("/dir");
  const uint32_t used = (uint32_t)clean.chain("/a.bin").size() + 8;  // the clusters in use lie below this
  // A xorshift generator with a fixed seed, so the image number in a failure's trace leads back to
  // the same damage on the next run. The state must not be 0, or it would stay 0.
  uint32_t x = 2463534242u;
  const auto next = [&x](uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % n;
  };
  constexpr int kImages = 150;
  int damaged = 0;
  for (int i = 0; i < kImages; i++) {
    // The same file each time: every image starts from the clean base and carries a single piece
    // of damage.
    const std::string image = copy_of(base.image, "generated");
    const RawCard raw(image);
    std::string what;
    // The FAT module takes six bits of a long-name entry's order number, and
    // fsck.fat five: with bit 5 set the module drops the name, which check
    // reports, where fsck.fat reads the name on.
    bool stricter = false;
    switch (next(3)) {
      case 0: {
        // /a.bin has 5 clusters, so used is 13 and c runs from 2 to 14. Damage drawn from the
        // whole FAT would mostly hit free clusters.
        const uint32_t c = 2 + next(used);
        // Free, end of chain, any cluster, the reserved 1, FAT16's mark for a bad cluster, and a
        // cluster near the files. The three draws are made whichever value is then picked, so the
        // choice does not shift later draws.
        const uint32_t values[] = {0, raw.end_mark(), 2 + next(raw.clusters() - 2), 1, 0xFFF7, 2 + next(used)};
        const uint32_t v = values[next(6)];
        raw.set_entry(c, v);
        what = "FAT entry " + std::to_string(c) + " = " + std::to_string(v);
        break;
      }
      case 1: {
        const uint64_t at = long_name_sfn - 32 * (1 + next(2)) + (next(2) ? 13 : 0);  // an order or checksum byte
        const uint8_t v = (uint8_t)next(256);
        raw.put_byte(at, v);
        // Entries lie on multiples of 32, so a remainder of 0 means the order byte and 13 the
        // checksum. 0xE5 has bit 5 set too, but it marks a deleted entry and so is no case of a
        // stricter reading.
        stricter = at % 32 == 0 && (v & 0x20) && v != 0xE5;
        what = "long-name byte at " + std::to_string(at) + " = " + std::to_string(v);
        break;
      }
      default: {
        const uint64_t at = raw.cluster_at(dir) + 32 * next(2) + 26;
        // Can draw the value that is there already, for instance the folder's own cluster for '.';
        // such an image stays clean, and both tools must say so.
        const uint32_t v = next(2) ? dir : 2 + next(used);
        raw.put_word(at, (uint16_t)v);
        // Clusters start on multiples of 512, so '.' leaves 26 and '..' 32 + 26 = 58.
        what = std::string(at % 64 == 26 ? "'.'" : "'..'") + " of /dir = " + std::to_string(v);
        break;
      }
    }
    SCOPED_TRACE("image " + std::to_string(i) + ": " + what);
    const FsckVerdict fsck = fsck_verdict(image);
    // Images on which fsck.fat hangs are passed over and do not count towards damaged.
    if (!fsck.finished) continue;
    const CmdResult ours = card("check " + quote(image));
    damaged += fsck.damage;
    // Only one outcome goes unchecked: fsck.fat finds nothing on an image where check may be
    // stricter. Damage that fsck.fat does find must be found by check as well.
    if (fsck.damage || !stricter) {
      EXPECT_EQ(ours.status != 0, fsck.damage) << "qor-card check:\n" << ours.out << "fsck.fat -n:\n" << fsck.report;
    }
    // Stopping here leaves the failing image on disk, before the next round would overwrite it.
    if (HasFailure()) break;
  }
  // Guards the test itself: if most images stayed clean, agreement would prove little. More than
  // 50 of the 150 have to be damaged.
  EXPECT_GT(damaged, kImages / 3) << "most of the damage is damage";
}

// Folders nested `depth` deep (/D/D/D...), written straight into a fresh FAT16 card.
std::string nested_card(const std::string& name, uint32_t depth) {
  std::string image = tmpdir() + "/" + name + ".img";
  const CmdResult made = card("create --force " + quote(image) + " --size 40M --fat 16 --no-partition");
  EXPECT_EQ(made.status, 0) << made.out;
  const RawCard raw(image);
  // On FAT16 dirbase is the root folder's sector (on FAT32 it would be a cluster), so the card has
  // to be FAT16. The inner block ends the mount before the raw writes begin.
  uint64_t root = 0;
  {
    FatFile mounted(Image{image, 0});
    root = (uint64_t)mounted.fs().dirbase * kSector;
  }
  // Writes one 32-byte folder entry: the padded name, the attribute, and the first cluster's low
  // half. The high half stays 0, which is enough for the 16-bit cluster numbers of FAT16.
  const auto entry = [&](uint64_t at, const char* name11, uint32_t cluster) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = AM_DIR;
    e[26] = (uint8_t)cluster;
    e[27] = (uint8_t)(cluster >> 8);
    const int fd = ::open(image.c_str(), O_RDWR);
    EXPECT_EQ(pwrite(fd, e.data(), 32, (off_t)at), 32);
    ::close(fd);
  };
  entry(root, "D          ", 2);
  // Folder k has cluster 2 + k to itself. With a depth of 3 the clusters are 2, 3 and 4: the
  // root's entry leads to 2, each folder to the next, and 4 has no child.
  for (uint32_t k = 0; k < depth; k++) {
    const uint32_t c = 2 + k;
    entry(raw.cluster_at(c), ".          ", c);
    // A parent that is the root is written as 0, not as a cluster number; the deeper folders name
    // the cluster before their own.
    entry(raw.cluster_at(c) + 32, "..         ", k == 0 ? 0 : c - 1);
    if (k + 1 < depth) entry(raw.cluster_at(c) + 64, "D          ", c + 1);
    raw.set_entry(c, raw.end_mark());
  }
  return image;
}

struct Measured {
  // Stays -1 when a signal ended the child, so a crash cannot pass for an exit status.
  int status = -1;
  long max_rss_kib = 0;
};

// Forks by hand because wait4 gives the resource use of exactly this child. Totals over all
// children would mix in the other commands the tests have run.
Measured measured_check(const std::string& image) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // Freed memory that the sanitizer holds back would count as the tool's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended after the caller's own options, which stay in force; of two settings for the same
    // option the later one counts.
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
    execl(QOR_CARD_TOOL, QOR_CARD_TOOL, "check", image.c_str(), (char*)nullptr);
    // Reached only if execl fails. _exit keeps the forked copy of the test from running exit
    // handlers or flushing the parent's buffers a second time.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  // Linux gives ru_maxrss in KiB.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

TEST(CheckMemory, GrowsWithTheEntriesNotWithTheSquareOfTheDepth) {
  const std::string shallow = nested_card("nested-1000", 1000), deep = nested_card("nested-16000", 16000);
  // The deep card has to be read to the bottom with nothing reported, or its low memory use would
  // say nothing.
  const CmdResult summary = card("check " + quote(deep));
  EXPECT_EQ(summary.status, 0) << summary.out;
  EXPECT_NE(summary.out.find("clean: 0 files, 16000 folders"), std::string::npos) << summary.out;
  // Comparing two depths cancels what the tool needs on any card. The limit leaves 32 MiB for
  // 15000 more folders, about 2.2 KiB each.
  const Measured a = measured_check(shallow), b = measured_check(deep);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
  // Full paths per folder would hold 16000 x 16000 bytes (256 MB) at once.
  EXPECT_LT(b.max_rss_kib - a.max_rss_kib, 32 * 1024) << a.max_rss_kib << " KiB, then " << b.max_rss_kib << " KiB";
}

// --- Failed and killed puts ----------------------------------------------------------------------------------

// What must hold of a card after a put that did not finish: every other file
// reads back byte for byte through mtools, and neither check nor fsck names one.
void expect_others_intact(const BaseCard& base, const std::string& image, const std::string& written) {
  EXPECT_TRUE(mtools_read(image, "/a.bin") == base.a);
  EXPECT_TRUE(mtools_read(image, "/dir/b.bin") == base.b);
  const CmdResult ours = card("check " + quote(image));
  const CmdResult fsck = run("fsck.fat -n " + quote(image));
  // Both spellings, since a report may print the 8.3 name in capitals. Names contained in the
  // put's own destination are left out; an empty string leaves none out.
  for (const char* other : {"a.bin", "b.bin", "A.BIN", "B.BIN"}) {
    if (written.find(other) != std::string::npos) continue;
    EXPECT_EQ(ours.out.find(other), std::string::npos) << ours.out;
    EXPECT_EQ(fsck.out.find(other), std::string::npos) << fsck.out;
  }
}

struct PutCase {
  const char* name;
  const char* dest;  // where the put writes; an existing file is replaced
};

class KilledPut : public ::testing::TestWithParam<PutCase> {};

// The put is killed in place of its first write, its second, ... until it finishes.
TEST_P(KilledPut, AtAnyWriteDamagesNoOtherFile) {
  const PutCase& c = GetParam();
  const BaseCard base = make_card(std::string("kill-base-") + c.name, "--size 20M --fat 16");
  const std::string src = tmpdir() + "/kill-src";
  const std::vector<uint8_t> data = bytes(150000, 7);
  write_host(src, data);
  constexpr unsigned kMostWrites = 400;  // far above what the put needs: the loop ends when it finishes
  unsigned killed = 0;
  // The put is deterministic on a fresh copy of the same base, so each round gets one write
  // further than the round before.
  for (unsigned at = 0; at < kMostWrites; at++) {
    SCOPED_TRACE("killed in place of write " + std::to_string(at));
    // The copy of the last round was cut off midway and must not be the start of this one.
    const std::string image = copy_of(base.image, "kill");
    const CmdResult r = run("QOR_CARD_TEST_FAULT=kill-after-writes=" + std::to_string(at) + " " + kCard + "put " +
                            quote(image) + " " + quote(src) + " " + c.dest);
    expect_others_intact(base, image, c.dest);
    // Success means that the put needed no more than this many writes. The file must then be
    // complete and the card without lost clusters, which the killed rounds need not show.
    if (r.status == 0) {
      EXPECT_TRUE(mtools_read(image, c.dest) == data);
      const CmdResult checked = card("check " + quote(image));
      EXPECT_EQ(checked.status, 0) << checked.out;
      break;
    }
    killed++;
    if (HasFailure()) break;
  }
  // If the fault did not take effect, the first round would succeed and the sweep would end having
  // tested nothing.
  EXPECT_GT(killed, 20u) << "the sweep reached the put's writes";
}

// One put has to make a folder and its entry as well, the other has old contents to release.
INSTANTIATE_TEST_SUITE_P(Puts, KilledPut,
                         ::testing::Values(PutCase{"NewFileInANewFolder", "/new/c.bin"},
                                           PutCase{"ReplacingAFile", "/c.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a put that failed: its file is gone, no cluster is lost, the others are intact.
void expect_clean_after_failed_put(const BaseCard& base, const std::string& image, const std::string& dest) {
  const CmdResult checked = card("check " + quote(image));
  EXPECT_EQ(checked.status, 0) << checked.out;
  const CmdResult fsck = run("fsck.fat -n " + quote(image));
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  // The empty name exempts no file.
  expect_others_intact(base, image, "");
  EXPECT_NE(card("ls " + quote(image) + " " + dest).status, 0) << dest << " is still there";
}

TEST(FailedPut, OnAFullCardRemovesItsPartialFile) {
  const BaseCard base = make_card("full-base", "--size 20M --fat 16");
  const std::string huge = tmpdir() + "/full-src";
  // A sparse file that takes almost no space on the host, but with 30M is larger than the 20M
  // card.
  EXPECT_EQ(run("truncate -s 30M " + quote(huge)).status, 0);
  const CmdResult r = card("put " + quote(base.image) + " " + quote(huge) + " /full.bin");
  EXPECT_EQ(r.status, 1) << r.out;
  // The whole output is compared, so a second message from the clean-up would fail the test.
  EXPECT_EQ(r.out, "qor-card: /full.bin: the card is full\n");
  expect_clean_after_failed_put(base, base.image, "/full.bin");
}

// A write error (the host's disk full, an I/O error) in place of every other write of the put.
TEST(FailedPut, AfterAWriteErrorAnywhereLosesNoCluster) {
  const BaseCard base = make_card("fail-base", "--size 20M --fat 16");
  const std::string src = tmpdir() + "/fail-src";
  const std::vector<uint8_t> data = bytes(150000, 8);
  write_host(src, data);
  constexpr unsigned kMostWrites = 400;  // far above what the put needs: the loop ends when it succeeds
  unsigned failed = 0;
  // Steps of two halve the number of runs, each of which copies and checks an image.
  for (unsigned at = 0; at < kMostWrites; at += 2) {
    SCOPED_TRACE("write " + std::to_string(at) + " fails");
    const std::string image = copy_of(base.image, "fail");
    const CmdResult r = run("QOR_CARD_TEST_FAULT=fail-after-writes=" + std::to_string(at) + " " + kCard + "put " +
                            quote(image) + " " + quote(src) + " /new/c.bin");
    if (r.status == 0) {
      EXPECT_TRUE(mtools_read(image, "/new/c.bin") == data);
      break;
    }
    failed++;
    // Status 1 shows that the tool itself saw the error through to its end, unlike the kill sweep,
    // which accepts any failing status.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(": disk error"), std::string::npos) << r.out;
    // A single line: errors that follow from the first one are not to be reported too.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    expect_clean_after_failed_put(base, image, "/new/c.bin");
    if (HasFailure()) break;
  }
  // The bound is half of the kill sweep's 20, as only every other write is tried.
  EXPECT_GT(failed, 10u) << "the sweep reached the put's writes";
}

TEST(InterruptedPut, StopsAtItsNextChunkAndCleansUp) {
  const BaseCard base = make_card("sigint-base", "--size 20M --fat 16");
  // A pipe lets the test hold the put in the middle of its input: no end of file comes until the
  // writer closes.
  const std::string fifo = tmpdir() + "/sigint-fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = fork();
  if (child == 0) {
    execl(QOR_CARD_TOOL, QOR_CARD_TOOL, "put", base.image.c_str(), fifo.c_str(), "/piped.bin", (char*)nullptr);
    _exit(127);
  }
  // Opening the write end blocks until the child opens the pipe for reading, so the put is known
  // to be running from here on.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  const std::vector<uint8_t> data = bytes(200000, 9);
  // 200000 bytes exceed the usual 64 KiB capacity of a Linux pipe, so this call returns only after
  // the put has read more than half of them. The signal thus arrives in mid-copy.
  ASSERT_EQ(::write(writer, data.data(), data.size()), (ssize_t)data.size());
  // Sent before the end of the data: the put cannot miss it.
  kill(child, SIGINT);
  ::close(writer);
  int status = 0;
  waitpid(child, &status, 0);
  // The tool has to exit by itself after its clean-up; being ended by the signal would not count.
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 + 2, the shell's convention for SIGINT.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(card("check " + quote(base.image)).status, 0);
  EXPECT_NE(card("ls " + quote(base.image) + " /piped.bin").status, 0);
  expect_others_intact(base, base.image, "");
}

// --- Locks -----------------------------------------------------------------------------------------------------

TEST(Locks, ParallelPutsWaitForEachOtherAndAllArrive) {
  const BaseCard base = make_card("parallel", "--size 20M --fat 16");
  constexpr int kPuts = 4;
  std::vector<std::vector<uint8_t>> files;
  std::vector<pid_t> children;
  for (int i = 0; i < kPuts; i++) {
    // Each file has its own length and seed, so swapped or mixed contents show up in the
    // comparison.
    files.push_back(bytes(300000 + 1000 * i, 20 + i));
    const std::string src = tmpdir() + "/parallel-" + std::to_string(i);
    write_host(src, files.back());
    const std::string dest = "/p/" + std::to_string(i) + ".bin";
    // The children are not waited for inside the loop, so the puts compete for the image.
    const pid_t child = fork();
    if (child == 0) {
      execl(QOR_CARD_TOOL, QOR_CARD_TOOL, "put", base.image.c_str(), src.c_str(), dest.c_str(), (char*)nullptr);
      _exit(127);
    }
    children.push_back(child);
  }
  // A reader among them: it sees the card between two puts, never during one.
  const CmdResult listed = card("ls " + quote(base.image) + " /");
  EXPECT_EQ(listed.status, 0) << listed.out;
  // All writers must have ended before the files are read back below.
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kPuts; i++)
    EXPECT_TRUE(mtools_read(base.image, "/p/" + std::to_string(i) + ".bin") == files[i]) << i;
  EXPECT_EQ(card("check " + quote(base.image)).status, 0);
  expect_fsck_clean(Image{base.image, 0});
}

TEST(Locks, AHeldImageIsWaitedForAndThenRefusedClearly) {
  const BaseCard base = make_card("held", "--size 4M");
  // A flock belongs to the open file, not to the user or path, so this descriptor keeps out the
  // tool, which opens the image for itself.
  const int holder = ::open(base.image.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  for (const char* command : {"ls IMAGE", "put IMAGE SRC /x.bin", "create IMAGE --force --size 4M", "check IMAGE"}) {
    SCOPED_TRACE(command);
    std::string args = command;
    args.replace(args.find("IMAGE"), 5, quote(base.image));
    if (args.find("SRC") != std::string::npos) args.replace(args.find("SRC"), 3, quote(base.image + ".src"));
    // The source exists, so the lock is the only thing the put can fail on.
    write_host(base.image + ".src", bytes(100, 1));
    const CmdResult r = card("--lock-wait 0.2 " + args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(base.image + ": in use by another program (waited 0.2 s"), std::string::npos) << r.out;
  }
  // A shared lock lets readers in together, and keeps writers out.
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  EXPECT_EQ(card("--lock-wait 0 ls " + quote(base.image)).status, 0);
  EXPECT_EQ(card("--lock-wait 0 mkdir " + quote(base.image) + " /m").status, 1);
  ::close(holder);
  // The command refused a moment ago now works, so the lock was what stopped it.
  EXPECT_EQ(card("--lock-wait 0 mkdir " + quote(base.image) + " /m").status, 0);
  // The refused commands included a create with --force: the old contents show that it had not
  // begun to format.
  EXPECT_TRUE(mtools_read(base.image, "/a.bin") == base.a);
}

// --- Names and reads of damaged cards --------------------------------------------------------------------------

TEST(Names, ControlCharactersAreRefusedAndNothingChanges) {
  const BaseCard base = make_card("names", "--size 4M");
  const std::string src = tmpdir() + "/names-src";
  write_host(src, bytes(50, 4));
  // The doubled backslashes reach bash, whose $'...' quoting turns them into the control
  // characters. Positions count from 1: "/a.bin" has six bytes, so the tab is byte 7. In \x7Fe
  // bash takes two hex digits at most, so the e remains a letter.
  const std::pair<std::string, std::string> cases[] = {
      {"put IMAGE " + quote(src) + " $'/a.bin\\tx'", "'/a.bin\\x09x': control character \\x09 at byte 7"},
      {"put IMAGE " + quote(src) + " $'/c.txt\\x01'", "control character \\x01 at byte 7"},
      {"mkdir IMAGE $'/d\\x7Fe'", "control character \\x7F at byte 3"},
      {"get IMAGE $'/a.bin\\n' " + quote(tmpdir() + "/names-out"), "control character \\x0A at byte 7"},
      {"rm IMAGE $'/c.txt\\r'", "control character \\x0D"},
  };
  for (const auto& [command, says] : cases) {
    SCOPED_TRACE(command);
    std::string args = command;
    args.replace(args.find("IMAGE"), 5, quote(base.image));
    // Runs under bash explicitly, as a plain sh need not know $'...'. The whole command line is
    // quoted as one argument.
    const CmdResult r = run("bash -c " + quote(kCard + args));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
  }
  // The refused names start with those of real files, so a tool that cut a name at the control
  // character would have changed or removed these two.
  EXPECT_TRUE(mtools_read(base.image, "/a.bin") == base.a);
  EXPECT_TRUE(mtools_read(base.image, "/c.txt") == base.c);
  EXPECT_EQ(card("check " + quote(base.image)).status, 0);
}

TEST(Names, LsShowsControlCharactersAndUnconvertibleBytesEscaped) {
  const BaseCard base = make_card("ls-names", "--size 4M");
  {
    // 8.3 names on the card itself: a bell inside one, a GBK lead byte without its trail byte in another.
    FatFile mounted(Image{base.image, 0}, true);
    // The files are first made under ordinary names; their entries are overwritten below.
    for (const char* name : {"0:/BELL.TXT", "0:/LEAD.TXT"}) {
      FIL f;
      ASSERT_EQ(f_open(&f, name, FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
      ASSERT_EQ(f_close(&f), FR_OK);
    }
  }
  // Raw 8.3 names have 11 bytes: eight for the name, padded with spaces, three for the extension,
  // and no dot. The second literal is split because \x810 would be read as a single hex number.
  const std::pair<const char*, const char*> renames[] = {{"/BELL.TXT", "B\aLL    TXT"},
                                                         {"/LEAD.TXT",
                                                          "\x81"
                                                          "0      TXT"}};
  for (const auto& [path, raw_name] : renames) {
    // Declared outside the mount's block, as the entry's position is needed after the mount has
    // ended.
    FIL f{};
    {
      FatFile mounted(Image{base.image, 0});
      ASSERT_EQ(f_open(&f, (std::string("0:") + path).c_str(), FA_READ), FR_OK);
      f_close(&f);
    }
    const int fd = ::open(base.image.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, raw_name, 11, (off_t)f.dir_sect * kSector + f.dir_ofs), 11);
    ::close(fd);
  }
  const CmdResult r = card("ls " + quote(base.image));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" B\\x07LL.TXT\n"), std::string::npos) << r.out;
  // Reads as the escaped byte \x81 followed by the ordinary character 0, which cannot be the
  // second byte of a GBK character.
  EXPECT_NE(r.out.find(" \\x810.TXT\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" a.bin\n"), std::string::npos) << "the listing goes on after them: " << r.out;
  EXPECT_EQ(r.out.find('\a'), std::string::npos);
}

TEST(DamagedCards, LsStopsALoopingFolder) {
  const BaseCard base = make_card("ls-loop", "--size 20M --fat 16");
  // A folder entry takes 32 bytes: a 2048-byte cluster holds 64.
  const uint32_t per_cluster = RawCard(base.image).cluster_bytes() / 32;
  {
    // Two clusters full of entries ("." and ".." take two), so that no end mark stops the listing.
    FatFile mounted(Image{base.image, 0}, true);
    // With 64 entries per cluster this makes 126 files; "." and ".." bring it to 128, exactly two
    // clusters. /dir/b.bin is there too, so the folder runs on into a third.
    for (uint32_t i = 0; i < 2 * per_cluster - 2; i++) {
      FIL f;
      ASSERT_EQ(f_open(&f, ("0:/dir/F" + std::to_string(i)).c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
      ASSERT_EQ(f_close(&f), FR_OK);
    }
  }
  const RawCard raw(base.image);
  FIL f{};
  {
    FatFile mounted(Image{base.image, 0});
    DIR d;
    ASSERT_EQ(f_opendir(&d, "0:/dir"), FR_OK);
    // f serves only to carry the folder's first cluster out of the mount's block.
    f.sclust = d.sclust;
  }
  const uint32_t second = raw.entry(f.sclust);
  // The second cluster leads back to the first, which also cuts off what followed it.
  raw.set_entry(second, f.sclust);
  const CmdResult r = card("ls " + quote(base.image) + " /dir");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("/dir: the folder's cluster chain loops back to cluster " + std::to_string(f.sclust)),
            std::string::npos)
      << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
  // Two clusters listed once stay below two clusters' worth of lines and the message; another pass
  // over both would go beyond three.
  EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), (long)(3 * per_cluster)) << "each cluster listed once";
  const CmdResult checked = card("check " + quote(base.image));
  EXPECT_NE(checked.out.find("/dir: chain loops back to cluster"), std::string::npos) << checked.out;
}

TEST(DamagedCards, GetStopsAtTheEndOfTheChain) {
  const BaseCard base = make_card("get-damage", "--size 20M --fat 16");
  const std::string out = tmpdir() + "/get-out";
  // Known old contents, which show below whether a failed get touched its destination.
  write_host(out, {'o', 'l', 'd'});
  const RawCard raw(base.image);
  // The largest size the field can hold, on a file with a single cluster: the get must go by the
  // chain and not by the size.
  raw.set_size("/c.txt", 0xFFFFFFFF);
  // The second of five clusters becomes the end, so two can still be read.
  raw.set_entry(raw.chain("/a.bin")[1], raw.end_mark());
  // The count is what the chain holds: one cluster of /c.txt, two of /a.bin.
  const uint32_t cluster = raw.cluster_bytes();
  const std::pair<const char*, std::string> cases[] = {
      {"/c.txt", "/c.txt: its cluster chain ends after " + std::to_string(cluster) + " of its 4294967295 bytes"},
      {"/a.bin", "/a.bin: its cluster chain ends after " + std::to_string(2 * cluster) + " of its " +
                     std::to_string(base.a.size()) + " bytes"},
  };
  for (const auto& [path, says] : cases) {
    SCOPED_TRACE(path);
    const CmdResult r = card("get " + quote(base.image) + " " + path + " " + quote(out));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_TRUE(read_host(out) == std::vector<uint8_t>({'o', 'l', 'd'})) << "the old file stays";
  }
}

TEST(GetAndPut, RefuseTheImageItselfAndCopyEmptyFiles) {
  const BaseCard base = make_card("self", "--size 4M");
  const std::vector<uint8_t> before = read_host(base.image);
  const std::string link = tmpdir() + "/self-link.img";
  std::remove(link.c_str());
  // The second path to the image shows that the refusal goes by the file itself and not by
  // comparing path texts.
  ASSERT_EQ(symlink(base.image.c_str(), link.c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"get " + quote(base.image) + " /a.bin " + quote(base.image), "is the card image itself"},
      {"get " + quote(base.image) + " /a.bin " + quote(link), "is the card image itself"},
      {"put " + quote(base.image) + " " + quote(link) + " /self.img", "is the card image itself"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(args);
    const CmdResult r = card(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
  }
  // Compares the whole image, so even a refused put must not have written a byte to it.
  EXPECT_TRUE(read_host(base.image) == before);
  const std::string empty = tmpdir() + "/self-empty", back = tmpdir() + "/self-empty-back";
  write_host(empty, {});
  // Not empty beforehand, so an empty file afterwards proves that the get replaced it and did not
  // just skip a copy of no bytes.
  write_host(back, {'x'});
  ASSERT_EQ(card("put " + quote(base.image) + " " + quote(empty) + " /empty.txt").status, 0);
  const CmdResult r = card("get " + quote(base.image) + " /empty.txt " + quote(back));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_host(back).empty());
}

}  // namespace
