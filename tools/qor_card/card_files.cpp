/*
 * Stores a stream of byte chunks as one file on the mounted FAT volume, using the FAT module's own
 * calls. put_file first walks the folders above the file, then opens it and lets write_chunks pull
 * data from the caller until there is no more. Any failure after the open goes through
 * discard_file, so a write ends either complete or with an attempt to remove the file. Outcomes
 * travel as CardWrite values, in which a full card is kept apart from an FRESULT error.
 */
#include "card_files.h"

#include <algorithm>

namespace {

constexpr size_t kChunk = size_t{64} * 1024;
constexpr size_t kFirstSeparator = 3;  // after the drive prefix "0:/"

// Also carries success: with FR_OK the value passes ok(), as at the end of write_chunks.
CardWrite failed(FRESULT result, const std::string& where) { return CardWrite{result, false, false, where}; }
CardWrite card_full(const std::string& where) { return CardWrite{FR_OK, true, false, where}; }

// Visits each prefix that ends before a slash: "0:/a/b/c.bmp" gives "0:/a", then "0:/a/b", and the
// file name itself is left alone. Folders made before a later failure stay on the card.
CardWrite find_parents(const std::string& card_path, Folders folders) {
  for (size_t i = kFirstSeparator; i < card_path.size(); i++) {
    if (card_path[i] != '/') continue;
    const std::string folder = card_path.substr(0, i);
    FILINFO info{};
    const bool make = folders == Folders::kMake;
    const FRESULT r = make ? f_mkdir(folder.c_str()) : f_stat(folder.c_str(), &info);
    if (r == FR_OK || (make && r == FR_EXIST)) continue;
    // f_stat reports a missing last component as FR_NO_FILE, but here that component is a folder.
    return failed(r == FR_NO_FILE ? FR_NO_PATH : r, folder);
  }
  return {};
}

// Gives back what a failed write of card_path took: its clusters and its entry.
// The file's own error is already in hand, so it is cleared for the clean-up.
bool discard_file(FIL& f, const std::string& card_path) {
  f.err = 0;
  f.flag &= static_cast<BYTE>(~FA__DIRTY);  // the sector that failed is not written again
  // Truncating at offset 0 frees the whole cluster chain. The close is tried even if this fails,
  // but the entry is unlinked only after both succeed.
  const bool emptied = f_lseek(&f, 0) == FR_OK && f_truncate(&f) == FR_OK;
  const bool closed = f_close(&f) == FR_OK;
  return emptied && closed && f_unlink(card_path.c_str()) == FR_OK;
}

CardWrite write_chunks(FIL& f, const std::string& card_path, const NextChunk& next) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  while (next(&data, &size)) {
    UINT bw = 0;
    FRESULT r = f_write(&f, data, static_cast<UINT>(size), &bw);
    // Syncing after each chunk brings the directory entry up to date with the clusters taken so
    // far.
    if (r == FR_OK && bw == size) r = f_sync(&f);
    if (r != FR_OK) return failed(r, card_path);
    // f_write reports a full volume as FR_OK with a short count, so the count has to be compared.
    if (bw != size) return card_full(card_path);
  }
  // Cuts at the write position, which matters when the old file was longer: 100 KiB written over
  // 200 KiB leaves 100 KiB.
  FRESULT r = f_truncate(&f);
  if (r == FR_OK) r = f_close(&f);
  return failed(r, card_path);
}

}  // namespace

std::string CardWrite::problem() const {
  std::string text = full ? "the card is full" : fresult_text(result);
  if (partial_left) text += " (the partial file could not be removed: qor-card check shows what is left)";
  return text;
}

CardWrite put_file(const std::string& card_path, const NextChunk& next, Folders folders) {
  CardWrite found = find_parents(card_path, folders);
  if (!found.ok()) return found;
  FIL f;
  // FA_OPEN_ALWAYS keeps an existing file's clusters, where FA_CREATE_ALWAYS would free them
  // first.
  const FRESULT opened = f_open(&f, card_path.c_str(), FA_WRITE | FA_OPEN_ALWAYS);
  if (opened != FR_OK) return failed(opened, card_path);
  CardWrite written;
  try {
    written = write_chunks(f, card_path, next);
  } catch (...) {
    // The caller's reason to stop is the one that counts; what the clean-up
    // could not give back, qor-card check finds.
    discard_file(f, card_path);
    throw;
  }
  // This removes a file that existed before as well, since its old content is already partly
  // overwritten.
  if (!written.ok()) written.partial_left = !discard_file(f, card_path);
  return written;
}

CardWrite put_file(const std::string& card_path, const uint8_t* data, size_t size, Folders folders) {
  size_t at = 0;
  return put_file(
      card_path,
      [&](const uint8_t** chunk, size_t* chunk_size) {
        // For 150000 bytes the chunks are 65536, 65536 and 18928. With size 0 the first call ends
        // the stream and an empty file results.
        if (at == size) return false;
        *chunk = data + at;
        *chunk_size = std::min(kChunk, size - at);
        at += *chunk_size;
        return true;
      },
      folders);
}

const char* fresult_text(FRESULT result) {
  static const char* const kText[] = {"ok",
                                      "disk error",
                                      "inconsistent file system",
                                      "drive not ready",
                                      "no such file",
                                      "no such folder",
                                      "invalid name",
                                      "access denied (full, not empty or read-only)",
                                      "already exists",
                                      "invalid object",
                                      "write protected",
                                      "invalid drive",
                                      "no work area",
                                      "no FAT file system",
                                      "format aborted (size unusable)",
                                      "timeout",
                                      "locked",
                                      "out of memory",
                                      "too many open files",
                                      "invalid parameter"};
  // The table is indexed by FRESULT value, so its order must follow the enum. The unsigned cast
  // sends negative values to the fallback too.
  return static_cast<unsigned>(result) < sizeof kText / sizeof kText[0] ? kText[result] : "unknown error";
}
