/*
 * Checks the structure of a FAT volume by reading it only. The first FAT copy is loaded into
 * memory, the folders are walked breadth first from the root, and each cluster reached is claimed
 * in owner_ for the file or folder whose chain holds it. What the FAT calls in use but nobody
 * claimed is lost, so that count comes after the whole walk, and the FSInfo check comes last
 * because it needs the free count made there. Inconsistencies are added to the result and the
 * check goes on; a sector that cannot be read ends it, except in a further FAT copy.
 */
#include "card_check.h"

#include <cstring>
#include <deque>

#include "card_names.h"
#include "diskio.h"
#include "ff_layout.h"

using namespace ff_layout;

namespace {

constexpr BYTE kLfnFirstMark = LLEF;
constexpr BYTE kLowerCaseBody = 0x08;  // DIR_NTres bits
constexpr BYTE kLowerCaseExt = 0x10;
constexpr DWORD kFsiNone = 0xFFFFFFFF;  // FSInfo field "unknown"

// The parent of the root's node; path() stops at the root and does not use it as an index.
constexpr uint32_t kNoNode = 0xFFFFFFFF;
constexpr uint32_t kRootNode = 0;

// A file or folder met on the walk: its name and its folder's node, so that
// the paths cost memory once per entry, however deep the folders go.
struct Node {
  uint32_t parent;
  std::string name;
};

struct Folder {
  DWORD first;    // first cluster, 0 for the static root of FAT12/16
  uint32_t node;  // kRootNode for the root
  DWORD parent;   // the first cluster its ".." names: its parent's, 0 for the root
};

// Good for one run: the nodes, claims and counts build up and are not reset. The volume is held by
// reference and must outlive the object.
class Checker {
 public:
  // owner_ is indexed by cluster number, so its entries 0 and 1 stay unused.
  Checker(const FATFS& fs, CardCheck* result) : fs_(fs), result_(result), owner_(fs.n_fatent, 0) {}

  // True means that the check could be carried through, not that the card has no problems.
  bool run(std::string* error) {
    // n_fatent includes the two reserved entries at the start of the FAT, which have no cluster.
    result_->clusters = fs_.n_fatent - 2;
    if (!load_fat(0, &fat_, error)) return false;
    compare_fat_copies();
    nodes_.push_back({kNoNode, ""});
    std::deque<Folder> folders;
    // On FAT32 dirbase is the root's first cluster; on FAT12/16 it is a sector number, so 0 is
    // passed and read_folder() takes the fixed root area instead.
    folders.push_back({fs_.fs_type == FS_FAT32 ? fs_.dirbase : 0, kRootNode, 0});
    while (!folders.empty()) {
      // A copy, because pop_front() destroys the element.
      const Folder folder = folders.front();
      folders.pop_front();
      if (!read_folder(folder, &folders, error)) return false;
    }
    count_unowned();
    return fs_.fs_type != FS_FAT32 || check_fsinfo(error);
  }

 private:
  // The FAT's value for cluster c, from the copy in memory. Callers keep c within 2 to n_fatent -
  // 1; nothing is checked here.
  DWORD entry(DWORD c) const {
    switch (fs_.fs_type) {
      case FS_FAT12: {
        // Two FAT12 entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12
        // bits of bytes 3 and 4; cluster 3 starts at byte 4 and takes the high 12 bits of bytes 4
        // and 5.
        const UINT at = c + c / 2;
        const UINT pair = fat_[at] | (fat_[at + 1] << 8);
        return (c & 1) ? pair >> 4 : pair & 0xFFF;
      }
      case FS_FAT16:
        return ld_word(&fat_[size_t{c} * 2]);
      default:
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        return ld_dword(&fat_[size_t{c} * 4]) & 0x0FFFFFFF;
    }
  }
  // Every value above the bad mark ends a chain: on FAT12 0xFF7 is bad and 0xFF8 to 0xFFF are
  // ends.
  bool is_end(DWORD v) const { return v >= bad_mark() + 1; }
  DWORD bad_mark() const { return fs_.fs_type == FS_FAT12 ? 0xFF7 : fs_.fs_type == FS_FAT16 ? 0xFFF7 : 0x0FFFFFF7; }
  DWORD cluster_bytes() const { return static_cast<DWORD>(fs_.csize) * fs_.ssize; }
  // The data area starts with cluster 2. With 8 sectors to a cluster, cluster 5 begins 24 sectors
  // into it.
  DWORD sector_of(DWORD c) const { return fs_.database + (c - 2) * fs_.csize; }

  void problem(const std::string& line) { result_->problems.push_back(line); }

  uint32_t add_node(uint32_t parent, const std::string& name) {
    nodes_.push_back({parent, name});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  std::string path(uint32_t node) const {
    if (node == kRootNode) return "/";
    std::vector<const std::string*> names;
    // Climbs from the entry to the root, so the names come out innermost first and are joined in
    // reverse. The pointers hold because nodes_ does not grow meanwhile.
    for (uint32_t n = node; n != kRootNode; n = nodes_[n].parent) names.push_back(&nodes_[n].name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out.append("/").append(**it);
    return out;
  }

  bool read_sectors(DWORD first, DWORD count, std::vector<BYTE>* out, std::string* error) {
    out->resize(static_cast<size_t>(count) * fs_.ssize);
    for (DWORD i = 0; i < count; i++) {
      // Read one at a time, so that the error can name the sector that failed.
      if (disk_read(fs_.drv, out->data() + static_cast<size_t>(i) * fs_.ssize, first + i, 1) != RES_OK) {
        *error = "cannot read sector " + std::to_string(first + i);
        return false;
      }
    }
    return true;
  }

  bool load_fat(BYTE copy, std::vector<BYTE>* out, std::string* error) {
    return read_sectors(fs_.fatbase + copy * fs_.fsize, fs_.fsize, out, error);
  }

  void compare_fat_copies() {
    std::string ignored;
    for (BYTE copy = 1; copy < fs_.n_fats; copy++) {
      std::vector<BYTE> other;
      // Not fatal, unlike a failure on the first copy: the walk uses only that one.
      if (!load_fat(copy, &other, &ignored)) {
        problem("FAT copy " + std::to_string(copy + 1) + " cannot be read");
        continue;
      }
      DWORD differing = 0;
      for (DWORD s = 0; s < fs_.fsize; s++) {
        const size_t at = static_cast<size_t>(s) * fs_.ssize;
        const auto from = static_cast<std::ptrdiff_t>(at), to = from + static_cast<std::ptrdiff_t>(fs_.ssize);
        differing += !std::equal(fat_.begin() + from, fat_.begin() + to, other.begin() + from);
      }
      if (differing) {
        problem("FAT copies 1 and " + std::to_string(copy + 1) + " differ in " + std::to_string(differing) + " of " +
                std::to_string(fs_.fsize) + " sectors");
      }
    }
  }

  // Follows a chain from first, claiming its clusters for path; false when
  // it does not end properly (the problem is reported).
  bool follow(DWORD first, uint32_t node, std::vector<DWORD>* chain) {
    // Shifted by one so that the root, node 0, differs from 0 for an unclaimed cluster.
    const uint32_t me = node + 1;
    DWORD c = first;
    for (;;) {
      // Must come before owner_ and the FAT are indexed with c, which comes straight from the
      // card.
      if (c < 2 || c >= fs_.n_fatent) {
        problem(path(node) + ": chain leads to cluster " + std::to_string(c) + ", outside the volume");
        return false;
      }
      // The claims also make the walk finite. A chain that loops stops at its own cluster, and a
      // folder entry that points back at a folder already read stops at that folder's claim with
      // nothing left to read.
      if (owner_[c] == me) {
        problem(path(node) + ": chain loops back to cluster " + std::to_string(c) + " after " +
                std::to_string(chain->size()) + " clusters");
        return false;
      }
      if (owner_[c] != 0) {
        problem(path(node) + ": chain crosses " + path(owner_[c] - 1) + " at cluster " + std::to_string(c));
        return false;
      }
      // Claimed before the entry is looked at, so a cluster marked free or bad still counts as
      // held by this chain.
      owner_[c] = me;
      chain->push_back(c);
      const DWORD v = entry(c);
      if (is_end(v)) return true;
      if (v == 0 || v == bad_mark()) {
        problem(path(node) + ": cluster " + std::to_string(c) + " of its chain is marked " + (v ? "bad" : "free"));
        return false;
      }
      c = v;
    }
  }

  void check_file(DWORD first, DWORD size, uint32_t node) {
    result_->files++;
    // Rounded up to whole clusters: 10000 bytes in clusters of 4096 need 14095 / 4096 = 3. The sum
    // is 64 bits wide because a size near 4 GiB would overflow 32. An empty file needs 0, so one
    // that has a chain is reported as too long.
    const uint64_t needed = (static_cast<uint64_t>(size) + cluster_bytes() - 1) / cluster_bytes();
    if (first == 0) {
      if (size) problem(path(node) + ": size of " + std::to_string(size) + " bytes but no clusters");
      return;
    }
    std::vector<DWORD> chain;
    // A chain that broke off has been reported by follow(), and its length would say nothing about
    // the size.
    if (!follow(first, node, &chain) || chain.size() == needed) return;
    problem(path(node) + ": chain of " + std::to_string(chain.size()) + " clusters is " +
            (chain.size() > needed ? "longer" : "shorter") + " than its size of " + std::to_string(size) +
            " bytes needs (" + std::to_string(needed) + ")");
  }

  static std::string utf8(const std::u16string& name) {
    std::string out;
    for (char16_t w : name) {
      if (w < 0x80) {
        out += card_names::shown_host(std::string(1, static_cast<char>(w)));
      } else if (w < 0x800) {
        // Two bytes, five bits and then six: U+00E9 becomes C3 A9.
        out += static_cast<char>(0xC0 | (w >> 6));
        out += static_cast<char>(0x80 | (w & 0x3F));
      } else {
        // Three bytes, with four, six and six bits: U+4E2D becomes E4 B8 AD.
        out += static_cast<char>(0xE0 | (w >> 12));
        out += static_cast<char>(0x80 | ((w >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (w & 0x3F));
      }
    }
    return out;
  }

  static std::string short_name(const BYTE* e) {
    std::string body(reinterpret_cast<const char*>(e), kSfnBody),
        ext(reinterpret_cast<const char*>(e) + kSfnBody, kSfnLen - kSfnBody);
    // A name that really starts with the deleted mark is stored with the escape in its place,
    // since the mark would make the entry look deleted.
    if (body[0] == static_cast<char>(kE5Escape)) body[0] = static_cast<char>(kDeleted);
    while (!body.empty() && body.back() == ' ') body.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    // DIR_NTres asks for a lower-case body or extension, as the names were given.
    const auto lower = [](std::string& part) {
      for (char& ch : part) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
    };
    if (e[DIR_NTres] & kLowerCaseBody) lower(body);
    if (e[DIR_NTres] & kLowerCaseExt) lower(ext);
    return card_names::shown(ext.empty() ? body : body + "." + ext);
  }

  // The "." and ".." entries that open every folder but the root.
  void check_dot_entries(const Folder& folder, const BYTE* first_two) {
    // Names as stored on the card, padded with spaces to the full 8.3 length and without a dot
    // between body and extension.
    static const char* const kNames[] = {".          ", "..         "};
    const DWORD wanted[] = {folder.first, folder.parent};
    for (int i = 0; i < 2; i++) {
      const BYTE* e = first_two + static_cast<size_t>(i) * SZ_DIRE;
      if (std::memcmp(e, kNames[i], kSfnLen) != 0 || !(e[DIR_Attr] & AM_DIR)) {
        problem(path(folder.node) + ": its " + (i ? "second" : "first") + " entry is not '" + (i ? ".." : ".") + "'");
        continue;
      }
      DWORD names = ld_word(e + DIR_FstClusLO);
      // The high half of the cluster number is used on FAT32 only.
      if (fs_.fs_type == FS_FAT32) names |= static_cast<DWORD>(ld_word(e + DIR_FstClusHI)) << 16;
      // A ".." in a folder of FAT32's root may name the root's cluster as well as 0.
      const bool root_alias = i == 1 && folder.parent == 0 && fs_.fs_type == FS_FAT32 && names == fs_.dirbase;
      if (names == wanted[i] || root_alias) continue;
      if (i == 1 && names == folder.first) {
        problem(path(folder.node) + ": its '..' names the folder itself (cluster " + std::to_string(names) + ")");
      } else {
        problem(path(folder.node) + ": its '" + (i ? ".." : ".") + "' names cluster " + std::to_string(names) +
                ", not " + std::to_string(wanted[i]));
      }
    }
  }

  // Long-name parts in a folder: a run of them must count down to 1 with one
  // checksum and be followed by the 8.3 entry that checksum belongs to.
  struct LongName {
    std::u16string text = std::u16string(size_t{kMaxLfnEntries} * kLfnCharsPerEntry, u'\0');
    // Above 0 it is the part still to come, and -1 means all parts have been met and the 8.3 entry
    // is due. A name of 30 characters is stored as parts 3, 2, 1, so this goes 3, 2, 1, -1.
    int next_ord = 0;  // the order number expected next, 0: none under way
    BYTE sum = 0;
    bool broken = false;  // parts were met that belong to no whole name
  };

  void orphans(const Folder& folder, const LongName& lfn, const std::string& why) {
    // Parts arrive from the end of the name backwards, so a run cut off before part 1 still has a
    // null in front and is reported without a name.
    const std::u16string text = lfn.text.substr(0, lfn.text.find(u'\0'));
    problem(path(folder.node) + ": long-name parts" + (text.empty() ? "" : " of \"" + utf8(text) + "\"") + " " + why +
            " (orphaned)");
  }

  // One long-name entry, added to the run under way or breaking it.
  void long_name_part(const Folder& folder, const BYTE* e, LongName* lfn) {
    const int ord = e[LDIR_Ord] & kOrdMask;
    // The part stored first holds the end of the name and gives the number of parts, so it starts
    // a run whatever came before.
    if (e[LDIR_Ord] & kLfnFirstMark) {
      if (lfn->next_ord != 0) orphans(folder, *lfn, "cut off by another long name");
      std::fill(lfn->text.begin(), lfn->text.end(), u'\0');
      lfn->sum = e[LDIR_Chksum];
      lfn->next_ord = ord;
    }
    if (ord < 1 || ord > static_cast<int>(kMaxLfnEntries) || ord != lfn->next_ord || e[LDIR_Chksum] != lfn->sum) {
      // One report for a stretch of bad parts: broken stays set until a part fits into a run
      // again.
      if (!lfn->broken) orphans(folder, *lfn, "out of order or with differing checksums");
      lfn->broken = true;
      lfn->next_ord = 0;
      return;
    }
    for (UINT k = 0; k < kLfnCharsPerEntry; k++)
      lfn->text[(ord - 1) * kLfnCharsPerEntry + k] = static_cast<char16_t>(ld_word(e + kLfnOffsets[k]));
    lfn->next_ord = ord - 1;
    lfn->broken = false;
    if (lfn->next_ord == 0) lfn->next_ord = -1;  // complete: the 8.3 entry comes next
  }

  // Reads the entries of a folder: files are checked at once, folders queued.
  bool read_folder(const Folder& folder, std::deque<Folder>* queue, std::string* error) {
    result_->folders += folder.node != kRootNode;
    std::vector<DWORD> sectors;
    if (folder.first == 0) {
      // The fixed root has no chain; its size follows from its entry count. 512 entries of 32
      // bytes fill 32 sectors of 512 bytes.
      for (DWORD s = 0; s < static_cast<DWORD>(fs_.n_rootdir) * SZ_DIRE / fs_.ssize; s++)
        sectors.push_back(fs_.dirbase + s);
    } else {
      std::vector<DWORD> chain;
      follow(folder.first, folder.node, &chain);  // a broken chain is reported; what it has is read
      for (DWORD c : chain)
        for (DWORD s = 0; s < fs_.csize; s++) sectors.push_back(sector_of(c) + s);
    }
    // Kept across sectors, since the parts of a long name and its 8.3 entry may lie on both sides
    // of a sector boundary.
    LongName lfn;
    std::vector<BYTE> buffer;
    bool first_sector = true;
    for (DWORD sector : sectors) {
      if (!read_sectors(sector, 1, &buffer, error)) return false;
      if (first_sector && folder.node != kRootNode) check_dot_entries(folder, buffer.data());
      first_sector = false;
      for (UINT at = 0; at < fs_.ssize; at += SZ_DIRE) {
        const BYTE* e = &buffer[at];
        // A zero first byte marks the end of the folder; whatever follows it is not read.
        if (e[DIR_Name] == 0) {
          if (lfn.next_ord != 0) orphans(folder, lfn, "at the end of the folder");
          return true;
        }
        const BYTE attr = e[DIR_Attr] & AM_MASK;
        // Tested before the attribute, because a deleted long-name part still has the long-name
        // attribute and would otherwise be taken for a live one.
        if (e[DIR_Name] == kDeleted) {
          if (lfn.next_ord != 0) orphans(folder, lfn, "before a deleted entry");
          lfn.next_ord = 0;
          continue;
        }
        if (attr == AM_LFN) {
          long_name_part(folder, e, &lfn);
          continue;
        }
        read_entry(folder, e, &lfn, queue);
      }
    }
    // Reached when the folder fills its last sector and has no end mark.
    if (lfn.next_ord != 0) orphans(folder, lfn, "at the end of the folder");
    return true;
  }

  // An 8.3 entry, with the long name before it when there is one.
  void read_entry(const Folder& folder, const BYTE* e, LongName* lfn, std::deque<Folder>* queue) {
    const BYTE attr = e[DIR_Attr] & AM_MASK;
    const bool complete = lfn->next_ord == -1;
    // The checksum ties the long name to this 8.3 name; without a match the long name is reported
    // and the short one is used for the entry.
    const bool named_long = complete && lfn->sum == sum_sfn(e);
    if (lfn->next_ord > 0) orphans(folder, *lfn, "incomplete before the 8.3 entry " + short_name(e));
    if (complete && !named_long) {
      // path() gives "/" for the root, which would double the slash.
      const std::string where = folder.node == kRootNode ? "" : path(folder.node);
      problem(where + "/" + short_name(e) + ": the long name \"" + utf8(lfn->text.substr(0, lfn->text.find(u'\0'))) +
              "\" before it has checksum " + std::to_string(lfn->sum) + ", not its 8.3 name's " +
              std::to_string(sum_sfn(e)));
    }
    lfn->next_ord = 0;
    // Volume labels and the dot entries have no node or chain to check. They are left only here,
    // so that long-name parts before them are still reported and the run is reset.
    if (attr & AM_VOL || e[DIR_Name] == '.') return;
    const std::string name = named_long ? utf8(lfn->text.substr(0, lfn->text.find(u'\0'))) : short_name(e);
    const uint32_t node = add_node(folder.node, name);
    DWORD first = ld_word(e + DIR_FstClusLO);
    if (fs_.fs_type == FS_FAT32) first |= static_cast<DWORD>(ld_word(e + DIR_FstClusHI)) << 16;
    if (!(attr & AM_DIR)) {
      check_file(first, ld_dword(e + DIR_FileSize), node);
    } else if (first == 0) {
      // Not queued: read_folder() would take a first cluster of 0 for the fixed root.
      problem(path(node) + ": folder without a cluster");
    } else {
      // The ".." of a folder in the root holds 0 even on FAT32, where the root has a cluster
      // number of its own.
      queue->push_back({first, node, folder.node == kRootNode ? 0 : folder.first});
    }
  }

  void count_unowned() {
    DWORD lost = 0, first_lost = 0, free = 0;
    for (DWORD c = 2; c < fs_.n_fatent; c++) {
      const DWORD v = entry(c);
      if (v == 0) free++;
      if (owner_[c]) result_->used_clusters++;
      // A cluster marked bad is neither free nor lost.
      if (v == 0 || v == bad_mark() || owner_[c]) continue;
      if (!lost) first_lost = c;
      lost++;
    }
    free_ = free;
    if (lost) {
      problem(std::to_string(lost) + " lost clusters: in use in the FAT but in no file or folder (the first is " +
              std::to_string(first_lost) + ")");
    }
  }

  bool check_fsinfo(std::string* error) {
    std::vector<BYTE> boot, info;
    if (!read_sectors(fs_.volbase, 1, &boot, error)) return false;
    const WORD at = ld_word(&boot[BPB_FSInfo]);
    if (at == 0) return true;  // the volume keeps no FSInfo
    const WORD reserved = ld_word(&boot[BPB_RsvdSecCnt]);
    // FSInfo has to lie in the reserved sectors before the first FAT; a number beyond them would
    // have some other sector read as FSInfo.
    if (at >= reserved) {
      problem("FSInfo sector " + std::to_string(at) + " lies outside the " + std::to_string(reserved) +
              " reserved sectors");
      return true;
    }
    if (!read_sectors(fs_.volbase + at, 1, &info, error)) return false;
    // Without all three signatures the two fields below mean nothing, so they are not compared.
    if (ld_dword(&info[FSI_LeadSig]) != kFsiLeadSig || ld_dword(&info[FSI_StrucSig]) != kFsiStrucSig ||
        ld_dword(&info[FSI_TrailSig]) != kFsiTrailSig) {
      problem("FSInfo sector " + std::to_string(at) + " has no valid signatures");
      return true;
    }
    const DWORD count = ld_dword(&info[FSI_Free_Count]);
    if (count != kFsiNone && count != free_) {
      problem("FSInfo free count is " + std::to_string(count) + ", but " + std::to_string(free_) +
              " clusters are free");
    }
    const DWORD next = ld_dword(&info[FSI_Nxt_Free]);
    // This field is a hint where to look for a free cluster, so only its range is checked, not
    // whether that cluster is free.
    if (next != kFsiNone && (next < 2 || next >= fs_.n_fatent)) {
      problem("FSInfo next free cluster " + std::to_string(next) + " is outside the volume");
    }
    return true;
  }

  const FATFS& fs_;
  CardCheck* result_;
  std::vector<BYTE> fat_;
  std::vector<uint32_t> owner_;  // per cluster: 1 + the node whose chain holds it, 0 for none
  std::vector<Node> nodes_;      // every file and folder met, the root first
  DWORD free_ = 0;
};

}  // namespace

bool check_card(const FATFS& fs, CardCheck* result, std::string* error) {
  *result = CardCheck{};
  // When this returns false, the result still holds the problems and counts gathered up to the
  // failed read.
  return Checker(fs, result).run(error);
}
