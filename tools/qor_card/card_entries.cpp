/*
 * Finds files and folders by comparing a card path with the names the FAT module lists, then
 * opens, describes or removes them through that module's internal functions. Each public function
 * calls find, which walks from the root folder by folder and leaves a DIR on the entry that
 * matched. The raw entry is then read from the volume's single sector window, so what is needed
 * from it must be taken before another sector is loaded. The root has no entry of its own, and
 * find reports it through a separate flag.
 */
#include "card_entries.h"

#include <vector>

#include "ff_internal.h"

using namespace ff_core;
using namespace ff_layout;

namespace {

constexpr size_t kDriveLength = 2;  // "0:"

// Empty parts are dropped, so "0:/a//b/" gives "a" and "b", and both "0:" and "0:/" give nothing,
// which find takes as the root. The loop runs one step past the last character to store the final
// part.
std::vector<std::string> components(const std::string& card_path) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t at = kDriveLength; at <= card_path.size(); at++) {
    if (at == card_path.size() || card_path[at] == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += card_path[at];
    }
  }
  return parts;
}

// The entry's name as the FAT module lists it: its long name, else its 8.3 name.
std::string entry_name(DIR* dj) {
  // Room for _MAX_LFN characters of two bytes each and the closing zero.
  char lfn[_MAX_LFN * 2 + 1];
  FILINFO info{};
  info.lfname = lfn;
  info.lfsize = sizeof lfn;
  get_fileinfo(dj, &info);
  return lfn[0] ? lfn : info.fname;
}

// The lengths are compared first, so a name that only begins like the other is no match. Letters a
// to z equal their capitals: "Photo.bmp" finds "PHOTO.BMP".
bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  const auto folded = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (size_t i = 0; i < a.size(); i++)
    if (folded(a[i]) != folded(b[i])) return false;
  return true;
}

// Walks card_path from the root; on FR_OK dj is on its entry, or, for the
// root itself, *root is set and dj reads the root folder. With short_names,
// the 8.3 names of the entries on the way are added to it.
FRESULT find(const std::string& card_path, bool writing, DIR* dj, WCHAR* lbuf, bool* root,
             std::vector<std::string>* short_names = nullptr) {
  // find_volume gets the address of this pointer and may move it, so it works on a copy and
  // card_path stays whole for components.
  const TCHAR* drive = card_path.c_str();
  FRESULT res = find_volume(&drive, &dj->fs, writing);
  if (res != FR_OK) return res;
  FATFS* fs = dj->fs;
  // On FAT32 the root is a cluster chain that starts at dirbase; on FAT12 and FAT16 it is a fixed
  // area, which start cluster 0 stands for.
  dj->sclust = fs->fs_type == FS_FAT32 ? fs->dirbase : 0;
  // The long name of the current entry is gathered in lbuf, which belongs to the caller and must
  // live as long as dj uses it.
  dj->lfn = lbuf;
  const std::vector<std::string> parts = components(card_path);
  *root = parts.empty();
  if (*root) return dir_sdi(dj, 0);
  for (size_t i = 0; i < parts.size(); i++) {
    const bool last = i + 1 == parts.size();
    // Each part is searched from the first entry of the folder dj->sclust names. dir_next gets
    // false so that running off the end gives FR_NO_FILE instead of enlarging the folder.
    res = dir_sdi(dj, 0);
    for (; res == FR_OK; res = dir_next(dj, false)) {
      res = dir_read(dj, false);
      if (res != FR_OK || same_name(entry_name(dj), parts[i])) break;
    }
    // For "0:/a/b.txt" a missing a gives FR_NO_PATH and a missing b.txt FR_NO_FILE.
    if (res == FR_NO_FILE) return last ? FR_NO_FILE : FR_NO_PATH;
    if (res != FR_OK) return res;
    if (short_names) {
      FILINFO info{};
      get_fileinfo(dj, &info);
      short_names->push_back(info.fname);
    }
    if (last) return FR_OK;
    const BYTE* dir = dir_entry(dj);
    if (!(dir[DIR_Attr] & AM_DIR)) return FR_NO_PATH;
    // The next round starts in this folder.
    dj->sclust = ld_clust(fs, dir);
  }
  return FR_OK;
}

}  // namespace

namespace card_entries {

FRESULT open_file(const std::string& card_path, FIL* file) {
  // Cleared first and set again only near the end, so a failed open leaves an object the FAT
  // module refuses to use.
  file->fs = nullptr;
  DIR dj{};
  WCHAR lbuf[_MAX_LFN + 1];
  bool root = false;
  FRESULT res = find(card_path, false, &dj, lbuf, &root);
  if (res != FR_OK) return res;
  if (root) return FR_INVALID_NAME;
  FATFS* fs = dj.fs;
  const BYTE* dir = dir_entry(&dj);
  if (dir[DIR_Attr] & AM_DIR) return FR_NO_FILE;
  // The entry found lies in the window, so winsect is its sector and the distance from win its
  // offset there.
  file->dir_sect = fs->winsect;
  file->dir_ofs = static_cast<UINT>(dir - fs->win);
  file->flag = FA_READ;
  file->err = 0;
  file->sclust = ld_clust(fs, dir);
  file->fsize = ld_dword(dir + DIR_FileSize);
  file->fptr = 0;
  file->dsect = 0;
  file->clust = 0;
  file->run_idx = file->run_end = 0;
  file->fs = fs;
  // The module compares this with the volume's id, so a file opened before a remount is no longer
  // accepted.
  file->id = fs->id;
  return FR_OK;
}

FRESULT open_folder(const std::string& card_path, DIR* folder) {
  folder->fs = nullptr;
  WCHAR lbuf[_MAX_LFN + 1];
  bool root = false;
  FRESULT res = find(card_path, false, folder, lbuf, &root);
  if (res == FR_OK && !root) {
    const BYTE* dir = dir_entry(folder);
    if (!(dir[DIR_Attr] & AM_DIR)) res = FR_NO_PATH;
    // find stops on the folder's entry in its parent; this steps into the folder itself. For the
    // root find has set sclust already.
    if (res == FR_OK) folder->sclust = ld_clust(folder->fs, dir);
  }
  if (res == FR_OK) {
    folder->id = folder->fs->id;
    res = dir_sdi(folder, 0);
  }
  // lbuf ends with this function, so the folder must not keep a pointer to it.
  folder->lfn = nullptr;
  if (res != FR_OK) folder->fs = nullptr;
  return res == FR_NO_FILE ? FR_NO_PATH : res;
}

// get_fileinfo reads lfname and lfsize from info, so the caller sets them beforehand.
FRESULT stat(const std::string& card_path, FILINFO* info) {
  DIR dj{};
  WCHAR lbuf[_MAX_LFN + 1];
  bool root = false;
  const FRESULT res = find(card_path, false, &dj, lbuf, &root);
  if (res != FR_OK) return res;
  if (root) return FR_INVALID_NAME;
  get_fileinfo(&dj, info);
  return FR_OK;
}

FRESULT remove(const std::string& card_path) {
  DIR dj{};
  WCHAR lbuf[_MAX_LFN + 1];
  bool root = false;
  FRESULT res = find(card_path, true, &dj, lbuf, &root);
  if (res != FR_OK) return res;
  if (root) return FR_INVALID_NAME;
  FATFS* fs = dj.fs;
  const BYTE* dir = dir_entry(&dj);
  if (dir[DIR_Attr] & AM_RDO) return FR_DENIED;
  // Taken now because reading the folder below can load another sector into the window that dir
  // points to.
  const DWORD first = ld_clust(fs, dir);
  if (dir[DIR_Attr] & AM_DIR) {
    // Only an empty folder goes (its first two entries are "." and "..").
    DIR inside{};
    inside.fs = fs;
    inside.lfn = nullptr;
    inside.sclust = first;
    // Start cluster 0 would make dir_sdi read the root folder instead of this one.
    if (first == 0) return FR_INT_ERR;
    res = dir_sdi(&inside, 2);
    if (res != FR_OK) return res;
    res = dir_read(&inside, false);
    // Here success is the bad case: an entry was found, so the folder is not empty. FR_NO_FILE is
    // what lets the removal go on.
    if (res == FR_OK) return FR_DENIED;
    if (res != FR_NO_FILE) return res;
  }
  // The entry goes before its clusters are freed: an interruption in between leaves lost clusters,
  // not an entry pointing at free ones. An empty file has first = 0 and no chain to free.
  res = dir_remove(&dj);
  if (res == FR_OK && first) res = remove_chain(fs, first);
  if (res == FR_OK) res = sync_fs(fs);
  return res;
}

// Rebuilds the path from the 8.3 names find collects on the way, the last entry's included; the
// root becomes "0:/".
FRESULT short_path(const std::string& card_path, std::string* out) {
  DIR dj{};
  WCHAR lbuf[_MAX_LFN + 1];
  bool root = false;
  std::vector<std::string> names;
  const FRESULT res = find(card_path, false, &dj, lbuf, &root, &names);
  if (res != FR_OK) return res;
  *out = card_path.substr(0, kDriveLength);
  for (const std::string& name : names) {
    // In a path the FAT module takes a backslash as a separator and a control byte as the end, so
    // such a name cannot be passed on. unsigned char keeps bytes from 0x80 up from counting as
    // negative and thus below ' '.
    for (unsigned char c : name)
      if (c < ' ' || c == '\\') return FR_INVALID_NAME;
    *out += "/" + name;
  }
  if (root) *out += "/";
  return FR_OK;
}

}  // namespace card_entries
