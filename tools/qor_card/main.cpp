// qor-card: makes and edits SD card images with the firmware's own FAT module,
// and converts pictures to the layout the firmware's viewer reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card_check.h"
#include "card_cli.h"
#include "card_entries.h"
#include "card_files.h"
#include "card_names.h"
#include "demo_pictures.h"
#include "ff.h"
#include "fsck_command.h"
#include "host_files.h"
#include "image_disk.h"
#include "picture.h"
#include "sector_device.h"

namespace {

namespace fs = std::filesystem;
using card_cli::Invocation;
using card_names::Use;

constexpr int kExitError = 1;
// Also the status when picture input is flagged unreadable, in put and bmp, not just for a bad
// command line.
constexpr int kExitUsage = 2;
// SIGINT (2) thus gives 130 and SIGTERM (15) gives 143.
constexpr int kExitSignalBase = 128;  // a command ended by signal N exits with 128 + N, as a shell reports it
constexpr uint64_t kDemoCardBytes = 64ull << 20;  // FAT16 with 2 KiB clusters
// Copy loops look for a signal once per chunk, so this also bounds how much is copied before a
// stop takes effect.
constexpr UINT kChunk = 64 * 1024;
constexpr UINT kDirEntrySize = 32;
// plan_tree and get_tree both count from 0 for the top folder and fail only above this value, so
// depth 64 itself still passes.
constexpr size_t kMaxFolderDepth = 64;  // a host tree deeper than this is taken for a loop of links
constexpr int kFatEpochYear = 1980;
// The year has 7 bits counted from 1980, so 1980 + 127 is the last.
constexpr int kFatLastYear = 2107;

// Thrown rather than exiting on the spot, so that unwinding to main runs the destructors of Card,
// NewImage and open files before the message is printed.
struct Failure {
  std::string message;
  int status = kExitError;
};

[[noreturn]] void fail(const std::string& msg, int status = kExitError) { throw Failure{msg, status}; }

// Set from the parsed command line in main before run(), then used for each image lock a command
// takes.
double g_lock_wait = card_cli::kDefaultLockWaitSeconds;

// SIGINT or SIGTERM: the command stops at its next chunk and cleans up.
volatile std::sig_atomic_t g_signal = 0;

// Only stores the number: printing, throwing or closing the image is not allowed inside a signal
// handler, so stop_if_signalled does that work from normal code.
void on_signal(int signal) { g_signal = signal; }

// Turns a recorded signal into a Failure. Long loops must call this between steps, because nothing
// else ends them early.
void stop_if_signalled() {
  if (g_signal)
    throw Failure{g_signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM", kExitSignalBase + g_signal};
}

// --- Times ------------------------------------------------------------------------------------------------------

// A host time as a packed FAT date and time (local time, as FAT keeps it).
uint32_t fat_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  // The year field stays 0; bit 21 is month 1 and bit 16 is day 1, since FAT counts both from one.
  if (year < kFatEpochYear) return 1u << 21 | 1u << 16;  // 1980-01-01 00:00:00, the first time FAT holds
  // Later times are held at 2107-12-31 23:59:58; the seconds field counts in twos, so 29 stands
  // for 58.
  if (year > kFatLastYear) return 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 29u;
  // Date in the upper 16 bits, time in the lower. 2024-03-05 14:30:21 packs as year 44, month 3,
  // day 5, hour 14, minute 30 and seconds 10, which reads back as 20: odd seconds are rounded
  // down.
  return static_cast<uint32_t>(year - kFatEpochYear) << 25 | static_cast<uint32_t>(tm.tm_mon + 1) << 21 |
         static_cast<uint32_t>(tm.tm_mday) << 16 | static_cast<uint32_t>(tm.tm_hour) << 11 |
         static_cast<uint32_t>(tm.tm_min) << 5 | static_cast<uint32_t>(tm.tm_sec / 2);
}

// The date word holds the year in bits 9-15, the month in 5-8 and the day in 0-4: 0x5865 is year
// 44, month 3, day 5, that is 2024-03-05.
unsigned fat_month(WORD date) { return (date >> 5) & 15u; }
unsigned fat_day(WORD date) { return date & 31u; }
// An entry without a date holds 0, so month 0 and day 0 are refused here; otherwise mktime would
// turn them into a date in the year before.
bool valid_fat_date(WORD date) { return fat_month(date) >= 1 && fat_month(date) <= 12 && fat_day(date) >= 1; }

void stamp_now() { card_disk::set_time(fat_time(std::time(nullptr))); }

// --- Card paths ---------------------------------------------------------------------------------------------------

// A card path as typed and as the FAT module takes it.
struct CardPath {
  // Used for messages, while fat goes to the FAT module. The two must be extended together, as
  // child_path does.
  std::string typed;
  std::string fat;                                    // "0:/..." in GBK
  bool escaped = false;                               // holds bytes only an entry-by-entry walk reaches
  const std::string& shown() const { return typed; }  // typed control characters are refused
};

// Throws on a name that cannot be converted, so a CardPath made here has a converted fat path.
CardPath card_path(const std::string& typed, Use use) {
  CardPath p{typed, {}, false};
  std::string error;
  if (!card_names::to_card(typed, use, &p.fat, &error, &p.escaped)) fail(error);
  return p;
}

// The path of `child` (a card name, GBK) inside folder `parent`.
CardPath child_path(const CardPath& parent, const std::string& child_gbk) {
  // The copy carries the escaped flag along, so whatever lies below an escaped folder is also
  // reached entry by entry.
  CardPath p = parent;
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "text" + std::string.
  if (p.fat.back() != '/') p.fat += '/';
  p.fat += child_gbk;
  // Avoids a double slash: "/" and "A" give "/A", "/DCIM" and "A" give "/DCIM/A". The empty test
  // comes first because back() needs at least one character.
  if (!p.typed.empty() && p.typed.back() != '/') p.typed += '/';
  p.typed += card_names::shown(child_gbk);
  return p;
}

// The root has no directory entry to describe, so is_card_folder, cmd_get and cmd_ls handle "0:/"
// before they call this.
FRESULT stat_path(const CardPath& p, FILINFO* info) {
  return p.escaped ? card_entries::stat(p.fat, info) : f_stat(p.fat.c_str(), info);
}

// The first folder on the way to p that is missing or is a file, for an error line.
std::string missing_part(const CardPath& p) {
  // Tests each prefix that ends before a slash or at the end of the path. For "0:/A/B/C.TXT" these
  // are "0:/A", "0:/A/B" and the whole path; the first bad one is reported.
  for (size_t at = 3; at <= p.fat.size(); at++) {
    if (at < p.fat.size() && p.fat[at] != '/') continue;
    const CardPath prefix{p.typed, p.fat.substr(0, at), p.escaped};
    FILINFO info{};
    const FRESULT r = stat_path(prefix, &info);
    // Drops the "0:" so the message shows "/A/B", as a user would type it.
    const std::string shown = card_names::shown(prefix.fat.substr(2));
    if (r == FR_NO_FILE || r == FR_NO_PATH) return "no such folder " + shown;
    // A file at the very end of the path blocks nothing; only one with more path behind it does.
    if (r == FR_OK && !(info.fattrib & AM_DIR) && at < p.fat.size()) return shown + " is a file, not a folder";
  }
  return "no such folder";
}

// FR_NO_PATH does not say which folder is at fault, so the path is walked again to find it. The
// volume must still be mounted for that.
[[noreturn]] void fail_result(FRESULT r, const CardPath& p) {
  if (r == FR_NO_PATH) fail(p.shown() + ": " + missing_part(p));
  fail(p.shown() + ": " + fresult_text(r));
}

void check(FRESULT r, const CardPath& p) {
  if (r != FR_OK) fail_result(r, p);
}

// For calls that concern the whole volume or image, where there is no card path to look into.
void check(FRESULT r, const std::string& what) {
  if (r != FR_OK) fail(what + ": " + fresult_text(r));
}

// The name a card entry lists under (GBK): its long name, else its 8.3 name.
std::string entry_name(const FILINFO& info) { return info.lfname && info.lfname[0] ? info.lfname : info.fname; }

// A FILINFO together with the long-name buffer it points to, ready for f_stat and f_readdir. FatFs
// needs lfname and lfsize set before the call. A long name has up to 255 characters, in GBK up to
// two bytes each, so 511 bytes with the terminator fit in 512.
struct EntryInfo {
  FILINFO info{};
  char lfn[512]{};
  EntryInfo() {
    info.lfname = lfn;
    info.lfsize = sizeof lfn;
  }
  // A copy's lfname would still point into the buffer of the object it was copied from, so copying
  // is ruled out.
  EntryInfo(const EntryInfo&) = delete;
  EntryInfo& operator=(const EntryInfo&) = delete;
  bool folder() const { return (info.fattrib & AM_DIR) != 0; }
  std::string name() const { return entry_name(info); }
};

// Whether p names a folder on the card (the root is one).
bool is_card_folder(const CardPath& p) {
  if (p.fat == "0:/") return true;
  EntryInfo e;
  // A path that cannot be looked up counts as no folder; the error itself is not reported here, so
  // callers see a missing path and a file alike.
  return stat_path(p, &e.info) == FR_OK && e.folder();
}

// --- The card ----------------------------------------------------------------------------------------------------

// The card in an image file, mounted for the command's life; the image is
// locked (shared or exclusive) until then.
class Card {
 public:
  Card(const std::string& image, bool writable) : writable_(writable) {
    std::string err;
    if (!image_disk::open(image, writable, &err, g_lock_wait)) fail(err);
    // The 1 mounts at once, so an image without a usable FAT volume fails here and not at the
    // first file call.
    check(f_mount(&fs_, "0:", 1), image);
    if (writable) stamp_now();
  }
  ~Card() {
    // A call that failed half-way may have left its last changes unwritten:
    // written now, they keep the FAT and the folders in step.
    if (writable_) f_syncvol("0:");
    // FatFs keeps a pointer to fs_, so it must be unregistered before the member goes away, and
    // the image closed only after the last disk access.
    f_mount(nullptr, "0:", 0);
    image_disk::close();
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  FATFS& fs() { return fs_; }

 private:
  // Registered with FatFs by address while mounted, hence the deleted copy operations.
  FATFS fs_{};
  bool writable_;
};

// Formats the open image; with want_fat the cluster size is chosen so that the type comes out.
void format_card(const std::string& image, uint64_t size, const std::string& size_text, BYTE sfd, int want_fat) {
  FATFS fs{};
  // The 0 only registers the work area f_mkfs needs; there is no volume to mount yet.
  check(f_mount(&fs, "0:", 0), image);
  const BYTE want = want_fat == 12 ? FS_FAT12 : want_fat == 16 ? FS_FAT16 : want_fat == 32 ? FS_FAT32 : 0;
  // 0 leaves the cluster size to f_mkfs; the others double from the smallest. Without a wanted
  // type the first format that succeeds is kept. With one, the image is formatted again until the
  // mounted volume reports that type.
  const UINT tries[] = {0, 1, 2, 4, 8, 16, 32, 64, 128};
  FRESULT last = FR_OK;
  for (UINT au : tries) {
    last = f_mkfs("0:", sfd, au);
    // A cluster size that does not suit the card is no failure yet, as a later one may.
    if (last != FR_OK) continue;
    check(f_mount(&fs, "0:", 1), image + ": mounting the new volume");
    if (!want || fs.fs_type == want) {
      f_mount(nullptr, "0:", 0);
      return;
    }
  }
  f_mount(nullptr, "0:", 0);
  // Without a wanted type, coming this far means that no size could be formatted; last holds the
  // result of the final try.
  if (last == FR_MKFS_ABORTED && !want) fail("--size " + size_text + ": too small for a FAT volume");
  if (last != FR_OK && !want) fail("--size " + size_text + ": " + fresult_text(last));
  fail("--fat " + std::to_string(want_fat) + ": a card of " + size_text + " (" + std::to_string(size) + " bytes)" +
       " cannot hold that FAT type (FAT12 below 4086 clusters, FAT16 below 65526, FAT32 above)");
}

// Fails with an error line naming what did not go onto the card, unless it went.
void expect_written(const CardWrite& written, const CardPath& p) {
  if (written.ok()) return;
  // The write may have failed at a folder on the way and not at the file itself, so the message
  // names the path where it stopped.
  const std::string where = written.where == p.fat ? p.shown() : card_names::shown(written.where.substr(2));
  if (written.result == FR_NO_PATH) fail(p.shown() + ": " + missing_part(p));
  fail(where + ": " + written.problem());
}

// Lets a unique_ptr close the stream when a Failure is thrown in the middle of a copy.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void write_host(const std::string& path, const std::vector<uint8_t>& data) {
  qor::host::ReplacingFile out;
  std::string err;
  if (!out.open(path, err)) fail(err);
  // A short fwrite skips commit and leaves err empty, which selects the plain write error; a
  // failed commit brings its own text.
  if (std::fwrite(data.data(), 1, data.size(), out.file()) != data.size() || !out.commit(err))
    fail(err.empty() ? path + ": write error" : err);
}

// A new image file, built under a temporary name beside IMAGE and put in its
// place at the end, while an old IMAGE stays locked against other commands.
class NewImage {
 public:
  NewImage(const std::string& image, uint64_t size) {
    std::string err;
    // The lock is taken first, so that no other command changes the old image while the new one is
    // being built.
    if (!image_disk::lock_for_replacing(image, &err, g_lock_wait)) fail(err);
    if (!file_.open(image, err)) fail(err);
    if (!image_disk::adopt(file_.descriptor(), image, size, &err)) fail(err);
  }
  ~NewImage() {
    // The disk is let go before the lock, so another command gets its turn only once this one has
    // finished with the image.
    image_disk::close();
    image_disk::release_lock();
  }
  NewImage(const NewImage&) = delete;
  NewImage& operator=(const NewImage&) = delete;
  void commit() {
    // The last point at which a signal stops the command; from here on the new image goes into
    // place.
    stop_if_signalled();
    // Drive 0 stops using the descriptor before file_ is committed. The destructor calls close()
    // again, so it has to bear a second call.
    image_disk::close();
    std::string err;
    if (!file_.commit(err)) fail(err);
  }

 private:
  qor::host::ReplacingFile file_;
};

int cmd_create(const Invocation& in) {
  const std::string& image = in.operands[0];
  struct stat st {};
  // Anything found at the path counts, not just a regular file.
  if (!in.has("--force") && ::stat(image.c_str(), &st) == 0) fail("create: " + image + " exists (--force replaces it)");
  // A failure leaves an existing IMAGE as it was.
  NewImage made(image, in.size);
  // For f_mkfs, 1 puts the volume straight at the start of the image and 0 puts a partition table
  // before it.
  format_card(image, in.size, in.size_text, in.has("--no-partition") ? 1 : 0, in.fat);
  made.commit();
  return 0;
}

// --- put -----------------------------------------------------------------------------------------------------------

// One thing a put makes on the card, planned (and its card path checked) before anything is written.
struct PutItem {
  std::string host;  // empty for a folder that a put -r makes
  CardPath card;
  bool folder = false;
  std::time_t mtime = 0;
};

bool ends_with_bmp(const std::string& path) {
  // Without this, size() - 4 would wrap around for a short path and substr would throw.
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".bmp";
}

std::string host_name(const std::string& host_path) {
  const fs::path p(host_path);
  std::string name = p.filename().string();
  // A source such as "." or "dir/" has no last name of its own. The absolute, resolved path then
  // supplies one: "." inside /tmp/pics gives "pics". For "/" the result stays empty.
  if (name.empty() || name == "." || name == "..") name = fs::path(host_path).lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..")
    name = fs::weakly_canonical(fs::absolute(host_path)).filename().string();
  return name;
}

std::string joined(const std::string& folder, const std::string& name) {
  // An empty folder still gets the slash, so "" and "A" give "/A".
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

void plan_tree(const std::string& host, const std::string& card_typed, size_t depth, std::vector<PutItem>* plan) {
  if (depth > kMaxFolderDepth)
    fail(card_names::shown_host(host) + ": folders nested deeper than " + std::to_string(kMaxFolderDepth) +
         " (a loop of links?)");
  // The folder goes into the plan before its contents, so put_one makes a parent before it reaches
  // the children.
  plan->push_back({"", card_path(card_typed, Use::kNew), true, 0});
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // The listing is read to its end before any recursion, so no directory handle stays open while
  // deeper folders are walked. An error ends the loop and is reported just below.
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) fail(card_names::shown_host(host) + ": " + ec.message());
  // Directory order varies between host file systems; sorting makes the plan, and the order of
  // writing, the same on each run.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& e : entries) {
    const std::string path = e.path().string();
    const std::string card_child = joined(card_typed, e.path().filename().string());
    struct stat st {};
    // stat follows links, so a link to a folder is copied as a folder. That is how a loop can
    // arise, and why the depth is limited.
    if (::stat(path.c_str(), &st) != 0) fail(card_names::shown_host(path) + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      plan_tree(path, card_child, depth + 1, plan);
    } else if (S_ISREG(st.st_mode)) {
      plan->push_back({path, card_path(card_child, Use::kNew), false, st.st_mtime});
    } else {
      fail(card_names::shown_host(path) + ": neither a file nor a folder");
    }
  }
}

// Looks up the destination on the card, so the volume must be mounted before this runs. Nothing is
// written here.
std::vector<PutItem> plan_put(const Invocation& in) {
  const std::string& image = in.operands[0];
  const std::string& dest = in.operands.back();
  const std::vector<std::string> sources(in.operands.begin() + 1, in.operands.end() - 1);
  const CardPath dest_path = card_path(dest, Use::kNew);
  const bool recursive = in.has("-r");
  // Several sources, a trailing slash or an existing card folder make the destination a folder.
  // With "a.txt" and "/PICS", the target is "/PICS/a.txt" if PICS is a folder there, and otherwise
  // a file named PICS.
  const bool into_folder = sources.size() > 1 || dest.back() == '/' || is_card_folder(dest_path);
  std::vector<PutItem> plan;
  for (const std::string& src : sources) {
    if (qor::host::same_file(src, image)) fail("put: " + src + " is the card image itself");
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) fail(card_names::shown_host(src) + ": " + std::strerror(errno));
    const std::string target = into_folder ? joined(dest, host_name(src)) : dest;
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) fail(card_names::shown_host(src) + ": a folder (put -r copies it with what it holds)");
      plan_tree(src, target, 0, &plan);
    } else {
      plan.push_back({src, card_path(target, Use::kNew), false, st.st_mtime});
    }
  }
  return plan;
}

// Makes the folder p and those on the way to it; a folder that is there is fine.
void make_folders(const CardPath& p, bool last_too) {
  // Starts at 4 because "0:/" takes three characters and a name at least one. "0:/A/B" gives
  // "0:/A" and, if last_too is set, "0:/A/B"; for the root the loop does not run at all.
  for (size_t at = 4; at <= p.fat.size(); at++) {
    if (at < p.fat.size() && p.fat[at] != '/') continue;
    if (at == p.fat.size() && !last_too) break;
    const CardPath prefix{card_names::shown(p.fat.substr(2, at - 2)), p.fat.substr(0, at), false};
    const FRESULT r = f_mkdir(prefix.fat.c_str());
    // f_mkdir answers FR_EXIST for a file as well as for a folder, so the entry has to be looked
    // at to tell them apart.
    if (r == FR_EXIST && is_card_folder(prefix)) continue;
    if (r == FR_EXIST) fail(prefix.shown() + ": a file is in the way of the folder");
    check(r, prefix);
  }
}

// Whether a .bmp put must convert the file: it is not in the firmware's layout yet.
bool needs_conversion(const PutItem& item) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(item.host.c_str(), "rb"));
  if (!f) fail(item.host + ": " + std::strerror(errno));
  uint8_t header[kBmpPixelOffset];
  struct stat st {};
  // A file too short for the header, or one whose size cannot be learned, counts as needing
  // conversion, so the picture loader gets to judge it.
  return std::fread(header, 1, sizeof header, f.get()) != sizeof header || fstat(fileno(f.get()), &st) != 0 ||
         !S_ISREG(st.st_mode) || !is_firmware_bmp(header, static_cast<uint64_t>(st.st_size));
}

std::vector<uint8_t> converted_picture(const PutItem& item) {
  Picture picture;
  std::string error;
  bool unreadable = false;
  if (!load_picture(item.host, &picture, &error, &unreadable)) {
    // A host file that cannot be read would not be helped by --raw, so only the other failures get
    // that hint.
    if (unreadable) fail(error, kExitUsage);
    fail(error + " (put --raw stores it as it is)");
  }
  return encode_firmware_bmp(picture);
}

void put_one(const PutItem& item, bool raw) {
  stop_if_signalled();
  if (item.folder) {
    stamp_now();
    make_folders(item.card, true);
    return;
  }
  // Folders made on the way carry the present time. Only then is the clock set to the source's own
  // time for the file entry, so these two steps must stay in this order.
  stamp_now();
  make_folders(item.card, false);
  card_disk::set_time(fat_time(item.mtime));
  // The name on the card decides, not the host name: a picture put as "/A.BMP" is converted
  // whatever its source is called.
  if (!raw && ends_with_bmp(item.card.fat) && needs_conversion(item)) {
    const std::vector<uint8_t> bmp = converted_picture(item);
    expect_written(put_file(item.card.fat, bmp.data(), bmp.size(), Folders::kMake), item.card);
    return;
  }
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(item.host.c_str(), "rb"));
  if (!in) fail(item.host + ": " + std::strerror(errno));
  std::vector<uint8_t> buffer(kChunk);
  // put_file pulls the data through this. The chunk points into one shared buffer, so it is valid
  // only until the next call; false marks the end of the data.
  const NextChunk next = [&](const uint8_t** chunk, size_t* size) {
    stop_if_signalled();
    *size = std::fread(buffer.data(), 1, buffer.size(), in.get());
    // A signal interrupts a read from a pipe, and one that came with the
    // end of the data still stops the put.
    stop_if_signalled();
    // fread returns 0 both at the end and on an error; without this test a failed read would leave
    // a shortened file on the card as if complete.
    if (std::ferror(in.get())) fail(item.host + ": read error: " + std::strerror(errno));
    *chunk = buffer.data();
    return *size > 0;
  };
  expect_written(put_file(item.card.fat, next, Folders::kMake), item.card);
}

int cmd_put(const Invocation& in) {
  Card card(in.operands[0], true);
  // The whole plan is made first, so a bad name or a missing source ends the command before the
  // first file is written, with the card locked from planning to the end.
  const std::vector<PutItem> plan = plan_put(in);
  for (const PutItem& item : plan) put_one(item, in.has("--raw"));
  return 0;
}

// --- get and cat
// ------------------------------------------------------------------------------------------------------

FRESULT open_read(const CardPath& p, FIL* f) {
  return p.escaped ? card_entries::open_file(p.fat, f) : f_open(f, p.fat.c_str(), FA_READ);
}

// Hands the file's bytes to `sink` in bounded chunks: the size in the entry
// is the card's word, not a promise, and a chain that ends early is an error.
template <typename Sink>
void read_card_file(const CardPath& p, Sink sink) {
  FIL f;
  check(open_read(p, &f), p);
  std::vector<uint8_t> buffer(kChunk);
  const DWORD size = f_size(&f);
  for (DWORD done = 0; done < size;) {
    stop_if_signalled();
    UINT br = 0;
    // Never asks for more than is left: a 150000-byte file comes in pieces of 65536, 65536 and
    // 18928.
    const FRESULT r = f_read(&f, buffer.data(), static_cast<UINT>(std::min<DWORD>(kChunk, size - done)), &br);
    // FatFs reports success with no bytes at the end of a file. Before size is reached, that would
    // keep the loop turning forever, so it counts as a broken chain.
    if (r == FR_INT_ERR || (r == FR_OK && br == 0)) {
      fail(p.shown() + ": its cluster chain ends after " + std::to_string(done + br) + " of its " +
           std::to_string(size) + " bytes (qor-card check shows the damage)");
    }
    check(r, p);
    sink(buffer.data(), br);
    done += br;
  }
  f_close(&f);
}

void set_host_time(const std::string& host, const FILINFO& info) {
  // Without a usable date the host file keeps the time it got when it was written.
  if (!valid_fat_date(info.fdate)) return;
  std::tm tm{};
  // tm_year counts from 1900, so FAT year 44 becomes 1980 + 44 - 1900 = 124, that is 2024.
  tm.tm_year = kFatEpochYear + (info.fdate >> 9) - 1900;
  tm.tm_mon = static_cast<int>(fat_month(info.fdate)) - 1;
  tm.tm_mday = static_cast<int>(fat_day(info.fdate));
  tm.tm_hour = info.ftime >> 11;
  tm.tm_min = (info.ftime >> 5) & 63;
  tm.tm_sec = (info.ftime & 31) * 2;
  // FAT stores local time with no daylight-saving mark, so mktime is left to work it out for that
  // date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // The first is the access time, the second the modification time.
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  if (utimensat(AT_FDCWD, host.c_str(), times, 0) != 0) fail(host + ": cannot set its time: " + std::strerror(errno));
}

void get_file(const CardPath& p, const std::string& host, const FILINFO& info, bool keep_time) {
  qor::host::ReplacingFile out;
  std::string err;
  if (!out.open(host, err)) fail(err);
  read_card_file(p, [&](const uint8_t* data, UINT n) {
    if (std::fwrite(data, 1, n, out.file()) != n) fail(host + ": write error: " + std::strerror(errno));
  });
  if (!out.commit(err)) fail(err);
  // Set after the commit: the file must be at its final path, and later writing would change its
  // time again.
  if (keep_time) set_host_time(host, info);
}

// Opens the folder p for f_readdir.
FRESULT open_folder(const CardPath& p, DIR* d) {
  return p.escaped ? card_entries::open_folder(p.fat, d) : f_opendir(d, p.fat.c_str());
}

// Calls each(info) for the entries of folder p, each cluster of the folder read once.
template <typename Each>
void for_each_entry(const CardPath& p, FATFS& volume, Each each) {
  DIR d;
  check(open_folder(p, &d), p);
  EntryInfo e;
  // A damaged folder's chain can lead back into itself: each cluster is read once.
  const UINT per_cluster = volume.csize * volume.ssize / kDirEntrySize;
  // The first cluster is recorded up front, so a chain that leads back to the start is caught too.
  std::set<DWORD> seen{d.clust};
  for (UINT step = 0;;) {
    check(f_readdir(&d, &e.info), p);
    // FatFs marks the end of the folder with an empty name, not with an error.
    if (!e.info.fname[0]) break;
    each(e.info);
    // Nothing to check at the end of the table, in a FAT12 or FAT16 root, which is a fixed area
    // without a chain, or while still inside the same cluster.
    if (d.sect == 0 || d.clust == 0 || d.index / per_cluster == step) continue;
    step = d.index / per_cluster;
    if (!seen.insert(d.clust).second) {
      // The entries that ls has already printed should appear before the error line on stderr.
      std::fflush(stdout);
      fail(p.shown() + ": the folder's cluster chain loops back to cluster " + std::to_string(d.clust) +
           " (qor-card check shows the damage)");
    }
  }
  f_closedir(&d);
}

void get_tree(const CardPath& p, const std::string& host, FATFS& volume, bool keep_time, size_t depth) {
  if (depth > kMaxFolderDepth) fail(p.shown() + ": folders nested deeper than " + std::to_string(kMaxFolderDepth));
  std::error_code ec;
  // A folder that is already there is used as it is, so get -r adds to what it holds.
  if (!fs::is_directory(host, ec) && !fs::create_directory(host, ec))
    fail(host + ": cannot make the folder: " + (ec ? ec.message() : "a file is in the way"));
  struct Child {
    std::string name;
    bool folder;
  };
  std::vector<Child> children;
  // Names are gathered first and the folder is closed before any child is opened, so recursion
  // holds no open card folder at each level.
  for_each_entry(p, volume, [&](const FILINFO& info) {
    const std::string name = entry_name(info);
    // Following "." or ".." would lead the recursion back into this folder or its parent.
    if (name != "." && name != "..") children.push_back({name, (info.fattrib & AM_DIR) != 0});
  });
  for (const Child& c : children) {
    const CardPath child = child_path(p, c.name);
    const std::string host_child = joined(host, card_names::shown(c.name));
    if (c.folder) {
      get_tree(child, host_child, volume, keep_time, depth + 1);
    } else {
      EntryInfo e;
      // The list kept only names, so the entry is read again for the date that get_file may need.
      check(stat_path(child, &e.info), child);
      get_file(child, host_child, e.info, keep_time);
    }
  }
}

int cmd_get(const Invocation& in) {
  const std::string& image = in.operands[0];
  const std::string& dest = in.operands.back();
  const std::vector<std::string> sources(in.operands.begin() + 1, in.operands.end() - 1);
  // Checked before the image is opened, so the output cannot take the place of the card being
  // read.
  if (qor::host::same_file(dest, image)) fail("get: " + dest + " is the card image itself");
  std::error_code ec;
  const bool into_folder = fs::is_directory(dest, ec);
  if (sources.size() > 1 && !into_folder)
    fail("get: " + dest + ": not a folder (several files go into a folder that exists)");
  Card card(image, false);
  std::vector<CardPath> paths;
  paths.reserve(sources.size());
  for (const std::string& src : sources) paths.push_back(card_path(src, Use::kExisting));
  for (const CardPath& p : paths) {
    EntryInfo e;
    const bool root = p.fat == "0:/";
    if (!root) check(stat_path(p, &e.info), p);
    // The root has no name of its own, so its contents go straight into the destination: a folder
    // DCIM lands in dest/DCIM.
    const std::string name = root ? "" : card_names::shown(e.name());
    const std::string host = into_folder && !name.empty() ? joined(dest, name) : dest;
    if (root || e.folder()) {
      if (!in.has("-r")) fail(p.shown() + ": a folder (get -r copies it with what it holds)");
      get_tree(p, host, card.fs(), in.has("-m"), 0);
    } else {
      get_file(p, host, e.info, in.has("-m"));
    }
  }
  return 0;
}

int cmd_cat(const Invocation& in) {
  Card card(in.operands[0], false);
  for (size_t i = 1; i < in.operands.size(); i++) {
    const CardPath p = card_path(in.operands[i], Use::kExisting);
    read_card_file(p, [&](const uint8_t* data, UINT n) {
      if (std::fwrite(data, 1, n, stdout) != n)
        fail("standard output: write error: " + std::string(std::strerror(errno)));
    });
  }
  // stdout is buffered, so a full disk or closed pipe may show only when the rest is flushed.
  if (std::fflush(stdout) != 0) fail("standard output: write error: " + std::string(std::strerror(errno)));
  return 0;
}

// --- mv, ls, rm, mkdir
// ------------------------------------------------------------------------------------------------

int cmd_mv(const Invocation& in) {
  Card card(in.operands[0], true);
  const std::vector<std::string> sources(in.operands.begin() + 1, in.operands.end() - 1);
  const CardPath dest = card_path(in.operands.back(), Use::kNew);
  // Decided once before the first move and used for all sources.
  const bool into_folder = is_card_folder(dest);
  if (sources.size() > 1 && !into_folder)
    fail("mv: " + dest.shown() + ": not a folder (several go into a folder that exists)");
  for (const std::string& src : sources) {
    // Not const: for an escaped path, fat is replaced below by a form that f_rename can parse.
    CardPath from = card_path(src, Use::kExisting);
    EntryInfo e;
    check(stat_path(from, &e.info), from);
    if (from.escaped) {
      // f_rename parses its paths: the entry is named by its 8.3 names.
      const FRESULT r = card_entries::short_path(from.fat, &from.fat);
      if (r == FR_INVALID_NAME) fail(from.shown() + ": its 8.3 name holds a control character too; mv cannot name it");
      check(r, from);
    }
    // Inside a folder the entry keeps the name stored on the card, not the spelling typed for the
    // source.
    const CardPath to = into_folder ? card_path(joined(dest.typed, card_names::shown(e.name())), Use::kNew) : dest;
    const FRESULT r = f_rename(from.fat.c_str(), to.fat.c_str());
    if (r == FR_EXIST) fail(to.shown() + ": already exists");
    if (r == FR_INVALID_NAME && e.folder()) fail(from.shown() + ": a folder cannot move into itself");
    // The source was found just above, so a missing folder must be on the way to the target, and
    // that path is named.
    if (r == FR_NO_PATH) fail_result(r, to);
    check(r, from);
  }
  return 0;
}

std::string shown_date(const FILINFO& fi) {
  if (!valid_fat_date(fi.fdate)) return "----------";  // no date, or one FAT cannot hold
  char text[16];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", kFatEpochYear + (fi.fdate >> 9), fat_month(fi.fdate),
                fat_day(fi.fdate));
  return text;
}

void print_entry(const FILINFO& fi) {
  const std::string name = card_names::shown(entry_name(fi));
  std::printf("%c %10lu %s %02u:%02u %s\n", (fi.fattrib & AM_DIR) ? 'd' : '-', static_cast<unsigned long>(fi.fsize),
              shown_date(fi).c_str(), fi.ftime >> 11, (fi.ftime >> 5) & 63u, name.c_str());
}

int cmd_ls(const Invocation& in) {
  Card card(in.operands[0], false);
  const CardPath p = card_path(in.operands.size() == 2 ? in.operands[1] : "/", Use::kExisting);
  EntryInfo e;
  // A path that cannot be found falls through to for_each_entry, whose attempt to open it reports
  // the reason.
  if (p.fat != "0:/" && stat_path(p, &e.info) == FR_OK && !e.folder()) {
    print_entry(e.info);  // a file
    return 0;
  }
  unsigned files = 0, folders = 0;
  uint64_t bytes = 0;
  for_each_entry(p, card.fs(), [&](const FILINFO& fi) {
    print_entry(fi);
    const std::string name = entry_name(fi);
    if (fi.fattrib & AM_DIR) {
      // The comparison adds 0 or 1: "." and ".." are printed but not counted.
      folders += name != "." && name != "..";
    } else {
      files++;
      bytes += fi.fsize;
    }
  });
  DWORD free_clusters = 0;
  FATFS* volume = nullptr;
  check(f_getfree("0:", &free_clusters, &volume), in.operands[0]);
  const unsigned long long cluster = static_cast<unsigned long long>(volume->csize) * volume->ssize;
  // n_fatent counts FAT entries, and the first two stand for no cluster: 1002 entries mean 1000
  // clusters.
  const unsigned long long free_bytes = free_clusters * cluster, volume_bytes = (volume->n_fatent - 2) * cluster;
  std::printf("%u files, %u folders, %llu bytes; %llu bytes free of %llu\n", files, folders,
              static_cast<unsigned long long>(bytes), free_bytes, volume_bytes);
  return 0;
}

int cmd_rm(const Invocation& in) {
  Card card(in.operands[0], true);
  std::vector<CardPath> paths;
  // All paths are converted before the first removal, so a bad name among them stops the command
  // with nothing removed.
  for (size_t i = 1; i < in.operands.size(); i++) paths.push_back(card_path(in.operands[i], Use::kExisting));
  for (const CardPath& p : paths) {
    const FRESULT r = p.escaped ? card_entries::remove(p.fat) : f_unlink(p.fat.c_str());
    // f_unlink gives the same FR_DENIED for both cases, so the message offers both.
    if (r == FR_DENIED) fail(p.shown() + ": a folder that is not empty, or a read-only file");
    check(r, p);
  }
  return 0;
}

int cmd_mkdir(const Invocation& in) {
  Card card(in.operands[0], true);
  std::vector<CardPath> paths;
  for (size_t i = 1; i < in.operands.size(); i++) paths.push_back(card_path(in.operands[i], Use::kNew));
  for (const CardPath& p : paths) {
    if (p.fat == "0:/") fail(p.shown() + ": the card's root is there already");
    if (in.has("-p")) {
      // Unlike the plain form below, this accepts a folder that exists already.
      make_folders(p, true);
      continue;
    }
    const FRESULT r = f_mkdir(p.fat.c_str());
    if (r == FR_NO_PATH) fail(p.shown() + ": " + missing_part(p) + " (mkdir -p makes it)");
    if (r == FR_EXIST) fail(p.shown() + ": already exists");
    check(r, p);
  }
  return 0;
}

// --- bmp, demo, check
// --------------------------------------------------------------------------------------------------

int cmd_bmp(const Invocation& in) {
  std::vector<uint8_t> bmp;
  std::string err;
  bool unreadable = false;
  if (!convert_to_firmware_bmp(in.operands[0], in.width, in.height, &bmp, &err, &unreadable))
    fail(err, unreadable ? kExitUsage : kExitError);
  // Written only after the conversion has succeeded, so a bad picture leaves an existing output
  // file alone.
  write_host(in.operands[1], bmp);
  return 0;
}

int cmd_demo(const Invocation& in) {
  const std::string& image = in.operands[0];
  NewImage made(image, kDemoCardBytes);
  format_card(image, kDemoCardBytes, "64M", 0, 0);
  // NewImage already serves the file as drive 0, so the volume is mounted directly; a Card would
  // open the image by its path.
  FATFS fs{};
  check(f_mount(&fs, "0:", 1), image);
  for (const DemoPicture& d : demo_pictures()) {
    stop_if_signalled();
    const std::vector<uint8_t> bmp = encode_firmware_bmp(d.picture);
    // The path skips card_path, so the demo table must supply it with a leading slash and in the
    // card's encoding.
    const CardPath p{d.path, "0:" + d.path, false};
    expect_written(put_file(p.fat, bmp.data(), bmp.size(), Folders::kMake), p);
  }
  f_mount(nullptr, "0:", 0);
  made.commit();
  return 0;
}

int cmd_check(const Invocation& in) {
  const std::string& image = in.operands[0];
  Card card(image, false);
  CardCheck result;
  std::string err;
  if (!check_card(card.fs(), &result, &err)) fail(image + ": " + err);
  // The findings go to stdout and the summary, through fail, to stderr with status 1, so a script
  // can tell by the status alone.
  for (const std::string& line : result.problems) std::printf("%s\n", line.c_str());
  if (!result.problems.empty()) {
    fail(image + ": " + std::to_string(result.problems.size()) + " problem" + (result.problems.size() == 1 ? "" : "s"));
  }
  std::printf("%s: clean: %u files, %u folders, %u of %u clusters in use\n", image.c_str(), result.files,
              result.folders, result.used_clusters, result.clusters);
  return 0;
}

int run(const Invocation& in) {
  struct Runner {
    const char* name;
    int (*run)(const Invocation&);
  };
  // Names must match those the command-line parser accepts. fsck alone is handed the image path
  // directly, with no volume mounted by this code; its lambda captures nothing, so it converts to
  // the plain function pointer.
  static const Runner runners[] = {
      {"create", cmd_create},
      {"put", cmd_put},
      {"get", cmd_get},
      {"cat", cmd_cat},
      {"mv", cmd_mv},
      {"ls", cmd_ls},
      {"rm", cmd_rm},
      {"mkdir", cmd_mkdir},
      {"bmp", cmd_bmp},
      {"demo", cmd_demo},
      {"check", cmd_check},
      {"fsck", [](const Invocation& i) { return fsck_command(i.operands[0], i.timeout, g_lock_wait); }}};
  for (const Runner& r : runners)
    if (std::strcmp(in.command->name, r.name) == 0) return r.run(in);
  fail(std::string(in.command->name) + ": not a command", kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  Invocation in;
  std::string error;
  if (!card_cli::parse(words, &in, &error)) {
    std::fprintf(stderr, "qor-card: %s\n", error.c_str());
    return kExitUsage;
  }
  switch (in.action) {
    case Invocation::Action::kVersion:
      std::fputs(card_cli::version().c_str(), stdout);
      return 0;
    case Invocation::Action::kHelp:
      // Without a command the general usage is printed. Help and version return before any handler
      // is set or image opened.
      std::fputs((in.command ? card_cli::command_help(*in.command) : card_cli::usage()).c_str(), stdout);
      return 0;
    case Invocation::Action::kRun:
      break;
  }
  g_lock_wait = in.lock_wait;
  // The flags stay 0, without SA_RESTART, so a signal breaks off a blocking read, such as one from
  // a pipe, and the put loop gets to see it.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
  try {
    return run(in);
  } catch (const Failure& f) {
    // By now unwinding has closed the image and given up its lock, so the message is the last
    // thing the command does.
    std::fprintf(stderr, "qor-card: %s\n", f.message.c_str());
    return f.status;
  }
}
