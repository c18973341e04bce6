/*
 * Reads a mounted FAT volume sector by sector and collects each inconsistency as a line of text.
 * run() loads the first FAT copy whole, compares the others with it, then works through a queue of
 * folders from the root. Chains met on the way claim their clusters in owner_, which brings loops,
 * crossings and lost clusters to light. So the count of unowned clusters must follow the last
 * folder, and the FSInfo check must follow that count, whose free total it compares. False means a
 * sector could not be read; a damaged structure is reported and the walk goes on.
 */
#include "card_check.h"

#include <deque>

#include "card_names.h"
#include "diskio.h"
#include "ff_layout.h"

using namespace ff_layout;

namespace {

constexpr BYTE kLfnFirstMark = LLEF;
constexpr BYTE kLowerCaseBody = 0x08;  // DIR_NTres bits
constexpr BYTE kLowerCaseExt = 0x10;
constexpr DWORD kFsiNone = 0xFFFFFFFF;    // FSInfo field "unknown"
constexpr WORD kNoFsinfoSector = 0xFFFF;  // BPB_FSInfo of a volume without one

struct Folder {
  DWORD first;       // first cluster, 0 for the static root of FAT12/16
  std::string path;  // "/" for the root, else "/a/b"
};

class Checker {
 public:
  // owner_ has one slot per FAT entry, so a cluster number indexes it directly; slots 0 and 1 stay
  // unused.
  Checker(const FATFS& fs, CardCheck* result) : fs_(fs), result_(result), owner_(fs.n_fatent, 0) {}

  bool run(std::string* error) {
    // Cluster numbers start at 2 and n_fatent is one past the last, so an n_fatent of 1002 means
    // 1000 data clusters.
    result_->clusters = fs_.n_fatent - 2;
    if (!load_fat(0, &fat_, error)) return false;
    compare_fat_copies();
    std::deque<Folder> folders;
    // On FAT32 dirbase is the root's first cluster, but on FAT12/16 it is a sector number, so 0 is
    // queued there and read_folder() takes the static root.
    folders.push_back({fs_.fs_type == FS_FAT32 ? fs_.dirbase : 0, "/"});
    // This ends even when a folder entry points back at an ancestor: follow() finds the cluster
    // owned already and leaves the chain empty, so nothing is read or queued from it.
    while (!folders.empty()) {
      const Folder folder = folders.front();
      folders.pop_front();
      if (!read_folder(folder, &folders, error)) return false;
    }
    count_unowned();
    return fs_.fs_type != FS_FAT32 || check_fsinfo(error);
  }

 private:
  DWORD entry(DWORD c) const {
    switch (fs_.fs_type) {
      case FS_FAT12: {
        // FAT12 packs two entries into three bytes. Cluster 4 starts at byte 6 and takes the low
        // 12 bits of bytes 6 and 7; cluster 5 starts at byte 7 and takes the high 12 bits of bytes
        // 7 and 8.
        const UINT at = c + c / 2;
        const UINT pair = fat_[at] | (fat_[at + 1] << 8);
        return (c & 1) ? pair >> 4 : pair & 0xFFF;
      }
      case FS_FAT16:
        return ld_word(&fat_[c * 2]);
      default:
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        return ld_dword(&fat_[c * 4]) & 0x0FFFFFFF;
    }
  }
  // Every value above the bad mark ends a chain, on FAT16 for example 0xFFF8 to 0xFFFF.
  bool is_end(DWORD v) const { return v >= bad_mark() + 1; }
  DWORD bad_mark() const { return fs_.fs_type == FS_FAT12 ? 0xFF7 : fs_.fs_type == FS_FAT16 ? 0xFFF7 : 0x0FFFFFF7; }
  DWORD cluster_bytes() const { return static_cast<DWORD>(fs_.csize) * fs_.ssize; }
  // c must be 2 or more, or the unsigned subtraction wraps; follow() tests this before a cluster
  // gets into a chain.
  DWORD sector_of(DWORD c) const { return fs_.database + (c - 2) * fs_.csize; }

  void problem(const std::string& line) { result_->problems.push_back(line); }

  bool read_sectors(DWORD first, DWORD count, std::vector<BYTE>* out, std::string* error) {
    out->resize(static_cast<size_t>(count) * fs_.ssize);
    // One sector per call, so that the error can name the very sector that failed.
    for (DWORD i = 0; i < count; i++) {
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
      // Only the first copy is needed for the rest of the check, so another one that cannot be
      // read is a problem to report and not a reason to stop.
      if (!load_fat(copy, &other, &ignored)) {
        problem("FAT copy " + std::to_string(copy + 1) + " cannot be read");
        continue;
      }
      DWORD differing = 0;
      for (DWORD s = 0; s < fs_.fsize; s++) {
        const size_t at = static_cast<size_t>(s) * fs_.ssize;
        const auto from = static_cast<std::ptrdiff_t>(at), to = from + static_cast<std::ptrdiff_t>(fs_.ssize);
        // Counts sectors, not bytes: ten changed bytes within one sector add 1.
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
  bool follow(DWORD first, const std::string& path, std::vector<DWORD>* chain) {
    const uint32_t me = static_cast<uint32_t>(paths_.size()) + 1;
    paths_.push_back(path);
    DWORD c = first;
    for (;;) {
      // The range test comes first because c indexes both owner_ and the FAT. A link value of 1
      // also ends up here, on the next round.
      if (c < 2 || c >= fs_.n_fatent) {
        problem(path + ": chain leads to cluster " + std::to_string(c) + ", outside the volume");
        return false;
      }
      // Own clusters are told from those of other chains by number. A chain 5, 6, 7 that links
      // back to 6 is reported as a loop after 3 clusters.
      if (owner_[c] == me) {
        problem(path + ": chain loops back to cluster " + std::to_string(c) + " after " +
                std::to_string(chain->size()) + " clusters");
        return false;
      }
      if (owner_[c] != 0) {
        problem(path + ": chain crosses " + paths_[owner_[c] - 1] + " at cluster " + std::to_string(c));
        return false;
      }
      // Claimed before its link is examined, so the clusters of a chain that breaks off later
      // still have an owner and are not reported as lost as well.
      owner_[c] = me;
      chain->push_back(c);
      const DWORD v = entry(c);
      if (is_end(v)) return true;
      if (v == 0 || v == bad_mark()) {
        problem(path + ": cluster " + std::to_string(c) + " of its chain is marked " + (v ? "bad" : "free"));
        return false;
      }
      c = v;
    }
  }

  void check_file(DWORD first, DWORD size, const std::string& path) {
    result_->files++;
    // Rounds up: with 4096-byte clusters a size of 4097 needs 2, and a size of 0 needs none. The
    // sum is 64 bits wide because a size near 4 GiB would wrap in 32.
    const uint64_t needed = (static_cast<uint64_t>(size) + cluster_bytes() - 1) / cluster_bytes();
    if (first == 0) {
      if (size) problem(path + ": size of " + std::to_string(size) + " bytes but no clusters");
      return;
    }
    std::vector<DWORD> chain;
    // A broken chain has been reported by follow(), so its length is not held against the size
    // too.
    if (!follow(first, path, &chain) || chain.size() == needed) return;
    problem(path + ": chain of " + std::to_string(chain.size()) + " clusters is " +
            (chain.size() > needed ? "longer" : "shorter") + " than its size of " + std::to_string(size) +
            " bytes needs (" + std::to_string(needed) + ")");
  }

  static std::string utf8(const std::u16string& name) {
    std::string out;
    for (char16_t w : name) {
      // ASCII goes through shown_host() so that control characters and backslashes come out
      // escaped. The other branches build two or three bytes: 0x4E2D becomes E4 B8 AD.
      if (w < 0x80) {
        out += card_names::shown_host(std::string(1, static_cast<char>(w)));
      } else if (w < 0x800) {
        out += static_cast<char>(0xC0 | (w >> 6));
        out += static_cast<char>(0x80 | (w & 0x3F));
      } else {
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
    // A name that really begins with the deletion mark is stored with an escape byte there, or its
    // entry would count as deleted; the real byte is put back.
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

  // Reads the entries of a folder: files are checked at once, folders queued.
  bool read_folder(const Folder& folder, std::deque<Folder>* queue, std::string* error) {
    result_->folders += folder.path != "/";
    std::vector<DWORD> sectors;
    if (folder.first == 0) {
      // The static root has a fixed length: 512 entries of 32 bytes fill 32 sectors of 512 bytes.
      for (DWORD s = 0; s < static_cast<DWORD>(fs_.n_rootdir) * SZ_DIRE / fs_.ssize; s++)
        sectors.push_back(fs_.dirbase + s);
    } else {
      std::vector<DWORD> chain;
      follow(folder.first, folder.path, &chain);  // a broken chain is reported; what it has is read
      for (DWORD c : chain)
        for (DWORD s = 0; s < fs_.csize; s++) sectors.push_back(sector_of(c) + s);
    }
    // The pieces of a long name precede its short entry, last piece first, so each is placed by
    // its number rather than appended.
    std::u16string lfn(kMaxLfnEntries * kLfnCharsPerEntry, u'\0');
    int lfn_ord = 0;
    BYTE lfn_sum = 0;
    std::vector<BYTE> buffer;
    const std::string parent = folder.path == "/" ? "" : folder.path;
    for (DWORD sector : sectors) {
      if (!read_sectors(sector, 1, &buffer, error)) return false;
      for (UINT at = 0; at < fs_.ssize; at += SZ_DIRE) {
        const BYTE* e = &buffer[at];
        // A zero first byte means that no entry after it is in use, so the remaining sectors are
        // skipped too.
        if (e[DIR_Name] == 0) return true;  // end of the folder
        const BYTE attr = e[DIR_Attr] & AM_MASK;
        if (e[DIR_Name] == kDeleted) {
          lfn_ord = 0;
          continue;
        }
        if (attr == AM_LFN) {
          const int ord = e[LDIR_Ord] & kOrdMask;
          // The marked piece opens a set. For a name of three pieces it sets lfn_ord to 4, so that
          // pieces 3, 2 and 1 pass the test below in turn and leave lfn_ord at 1.
          if (e[LDIR_Ord] & kLfnFirstMark) {
            std::fill(lfn.begin(), lfn.end(), u'\0');
            lfn_sum = e[LDIR_Chksum];
            lfn_ord = ord + 1;
          }
          // A gap, a wrong order or another checksum drops the set, and the short name is used
          // instead. The bounds on ord also keep the index into lfn in range.
          if (ord < 1 || ord > static_cast<int>(kMaxLfnEntries) || ord != lfn_ord - 1 || e[LDIR_Chksum] != lfn_sum) {
            lfn_ord = 0;
            continue;
          }
          for (UINT k = 0; k < kLfnCharsPerEntry; k++)
            lfn[(ord - 1) * kLfnCharsPerEntry + k] = static_cast<char16_t>(ld_word(e + kLfnOffsets[k]));
          lfn_ord = ord;
          continue;
        }
        // The long name counts only if its set came down to piece 1 and its checksum fits this
        // short entry; pieces left over from another entry are ignored.
        const bool named_long = lfn_ord == 1 && lfn_sum == sum_sfn(e);
        lfn_ord = 0;
        // "." and ".." lead to the folder itself and its parent, whose clusters are claimed
        // already, so following them would report false crossings.
        if (attr & AM_VOL || e[DIR_Name] == '.') continue;
        const std::string name = named_long ? utf8(lfn.substr(0, lfn.find(u'\0'))) : short_name(e);
        const std::string path = parent + "/" + name;
        DWORD first = ld_word(e + DIR_FstClusLO);
        if (fs_.fs_type == FS_FAT32) first |= static_cast<DWORD>(ld_word(e + DIR_FstClusHI)) << 16;
        if (!(attr & AM_DIR)) {
          check_file(first, ld_dword(e + DIR_FileSize), path);
        } else if (first == 0) {
          problem(path + ": folder without a cluster");
        } else {
          queue->push_back({first, path});
        }
      }
    }
    return true;
  }

  void count_unowned() {
    DWORD lost = 0, first_lost = 0, free = 0;
    for (DWORD c = 2; c < fs_.n_fatent; c++) {
      const DWORD v = entry(c);
      if (v == 0) free++;
      // Counted by owner, not by FAT value: a free cluster that a broken chain ran into is counted
      // both as free and as used.
      if (owner_[c]) result_->used_clusters++;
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
    // A volume without the sector is in order, so this is no problem line.
    if (at == 0 || at == kNoFsinfoSector) return true;  // the volume keeps no FSInfo
    if (!read_sectors(fs_.volbase + at, 1, &info, error)) return false;
    if (ld_dword(&info[FSI_LeadSig]) != kFsiLeadSig || ld_dword(&info[FSI_StrucSig]) != kFsiStrucSig ||
        ld_dword(&info[FSI_TrailSig]) != kFsiTrailSig) {
      // Without its signatures the sector's counts mean nothing, so they are not compared.
      problem("FSInfo sector " + std::to_string(at) + " has no valid signatures");
      return true;
    }
    const DWORD count = ld_dword(&info[FSI_Free_Count]);
    if (count != kFsiNone && count != free_) {
      problem("FSInfo free count is " + std::to_string(count) + ", but " + std::to_string(free_) +
              " clusters are free");
    }
    const DWORD next = ld_dword(&info[FSI_Nxt_Free]);
    if (next != kFsiNone && (next < 2 || next >= fs_.n_fatent)) {
      problem("FSInfo next free cluster " + std::to_string(next) + " is outside the volume");
    }
    return true;
  }

  const FATFS& fs_;
  CardCheck* result_;
  std::vector<BYTE> fat_;
  std::vector<uint32_t> owner_;     // per cluster: 1 + index in paths_ of its chain, 0 for none
  std::vector<std::string> paths_;  // owners of chains
  // Set by count_unowned() and read by check_fsinfo().
  DWORD free_ = 0;
};

}  // namespace

// The result is cleared first, so one object can serve several checks. After a false return it
// holds what was found up to the unreadable sector.
bool check_card(const FATFS& fs, CardCheck* result, std::string* error) {
  *result = CardCheck{};
  return Checker(fs, result).run(error);
}
