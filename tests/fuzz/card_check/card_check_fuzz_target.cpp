// Fuzz target of qor-card check: a mutated card is mounted and checked. The
// check must end, its counts must fit the volume, and every problem is one
// line. Names are then reached entry by entry, as qor-card reaches names with
// control characters: found, named by their 8.3 names, opened, read, and
// (with the write flag) removed.

#include <string>
#include <vector>

#include "card_check.h"
#include "card_entries.h"
#include "fat_fuzz.h"
#include "ff.h"
#include "fuzz_target.h"

namespace {

// check reads the whole FAT at once: a card that claims a larger one (gigabytes
// of sparse disk) would cost the fuzzer seconds an input, and tells nothing new.
constexpr std::uint64_t kMaxFatBytes = 4u << 20;

void check_volume(const FATFS& fs) {
  if (static_cast<std::uint64_t>(fs.fsize) * fs.ssize * fs.n_fats > kMaxFatBytes) return;
  CardCheck result;
  std::string error;
  if (!check_card(fs, &result, &error)) {
    if (error.empty()) __builtin_trap();
    return;
  }
  if (result.clusters != fs.n_fatent - 2 || result.used_clusters > result.clusters) __builtin_trap();
  for (const std::string& line : result.problems)
    if (line.empty() || line.find('\n') != std::string::npos) __builtin_trap();
}

void reach_by_entries(bool write) {
  static const char* const kPaths[] = {"0:/800480/1.bmp", "0:/README.TXT", "0:/\xCD\xBC\xC6\xAC/deeper/x.bin",
                                       "0:/a rather long file name to need two entries.txt", "0:/"};
  for (const char* path : kPaths) {
    char lfn[512];
    FILINFO info{};
    info.lfname = lfn;
    info.lfsize = sizeof lfn;
    card_entries::stat(path, &info);
    std::string short_path;
    if (card_entries::short_path(path, &short_path) == FR_OK && short_path.rfind("0:/", 0) != 0) __builtin_trap();
    FIL f;
    if (card_entries::open_file(path, &f) == FR_OK) {
      static std::uint8_t buffer[4096];
      UINT got = 0;
      for (int chunk = 0; chunk < 4 && f_read(&f, buffer, sizeof buffer, &got) == FR_OK && got > 0; chunk++) {
      }
      f_close(&f);
    }
    DIR d;
    if (card_entries::open_folder(path, &d) == FR_OK) {
      for (int n = 0; n < 64 && f_readdir(&d, &info) == FR_OK && info.fname[0]; n++) {
      }
      f_closedir(&d);
    }
  }
  if (write) {
    card_entries::remove("0:/README.TXT");
    card_entries::remove("0:/\xCD\xBC\xC6\xAC/deeper/x.bin");
    card_entries::remove("0:/\xCD\xBC\xC6\xAC/deeper");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t flags = fatfuzz::load_drive(data, size);
  FATFS fs{};
  if (f_mount(&fs, "0:", 1) == FR_OK) {
    check_volume(fs);
    reach_by_entries((flags & fatfuzz::kFlagWrite) != 0);
    if (flags & fatfuzz::kFlagWrite) check_volume(fs);
  }
  f_mount(nullptr, "0:", 0);
  return 0;
}
