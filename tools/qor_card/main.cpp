// qor-card: makes and edits SD card images with the firmware's own FAT module,
// and converts pictures to the layout the firmware's viewer reads.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "card_check.h"
#include "card_files.h"
#include "card_names.h"
#include "demo_pictures.h"
#include "ff.h"
#include "fsck_command.h"
#include "host_files.h"
#include "image_disk.h"
#include "picture.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignalBase = 128;  // a command ended by signal N exits with 128 + N, as a shell reports it
constexpr uint64_t kDemoCardBytes = 64ull << 20;  // FAT16 with 2 KiB clusters
constexpr UINT kChunk = 64 * 1024;
constexpr UINT kDirEntrySize = 32;
constexpr int kMaxViewerWidth = 4095 / 3;  // the viewer reads one row into 4096 bytes

const char* const kUsage =
    "usage: qor-card [--lock-wait SECONDS] COMMAND ARGS\n"
    "  create IMAGE --size N[K|M|G] [--fat 12|16|32] [--no-partition]\n"
    "  put IMAGE SRC DEST       copy a host file onto the card (folders are made)\n"
    "  get IMAGE SRC DEST       copy a file from the card to the host\n"
    "  ls IMAGE [PATH]          list a folder of the card\n"
    "  rm IMAGE PATH            delete a file or an empty folder\n"
    "  mkdir IMAGE PATH         make a folder\n"
    "  bmp SRC DEST --size WxH  convert a PNG or BMP to the firmware's BMP layout\n"
    "  demo IMAGE               write the demo card\n"
    "  check IMAGE              check the card's FAT volume; a line per problem\n"
    "  fsck IMAGE               fsck.fat -n on the card's FAT volume, partitioned or not\n"
    "  --lock-wait SECONDS      how long to wait for another program using IMAGE (default 30)\n"
    "  --version                the version\n";

struct Failure {
  std::string message;
  int status = kExitError;
};

[[noreturn]] void fail(const std::string& msg) { throw Failure{msg}; }

double g_lock_wait = image_disk::kDefaultLockWaitSeconds;

// SIGINT or SIGTERM: the command stops at its next chunk and cleans up.
volatile std::sig_atomic_t g_signal = 0;

void on_signal(int signal) { g_signal = signal; }

void stop_if_signalled() {
  if (g_signal)
    throw Failure{g_signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM", kExitSignalBase + g_signal};
}

void check(FRESULT r, const std::string& what) {
  if (r != FR_OK) fail(what + ": " + fresult_text(r));
}

std::string to_card(const std::string& path) {
  std::string card_path, error;
  if (!card_names::to_card(path, &card_path, &error)) fail(error);
  return card_path;
}

// The card in an image file, mounted for the command's life; the image is
// locked (shared or exclusive) until then.
class Card {
 public:
  Card(const std::string& image, bool writable) : writable_(writable) {
    std::string err;
    if (!image_disk::open(image, writable, &err, g_lock_wait)) fail(err);
    check(f_mount(&fs_, "0:", 1), image);
  }
  ~Card() {
    // A call that failed half-way may have left its last changes unwritten:
    // written now, they keep the FAT and the folders in step.
    if (writable_) f_syncvol("0:");
    f_mount(nullptr, "0:", 0);
    image_disk::close();
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  FATFS& fs() { return fs_; }

 private:
  FATFS fs_{};
  bool writable_;
};

uint64_t parse_size(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])) || errno) fail("--size " + s + ": not a size");
  uint64_t mul = 1;
  std::string suffix = end;
  if (suffix == "K" || suffix == "k")
    mul = 1ull << 10;
  else if (suffix == "M" || suffix == "m")
    mul = 1ull << 20;
  else if (suffix == "G" || suffix == "g")
    mul = 1ull << 30;
  else if (!suffix.empty())
    fail("--size " + s + ": unknown unit '" + suffix + "' (use K, M or G)");
  if (n > (0xFFFFFFFFull * image_disk::kSectorSize) / mul) fail("--size " + s + ": larger than 2 TiB");
  return n * mul;
}

// Formats the open image; with want_fat the cluster size is chosen so that the type comes out.
void format_card(const std::string& image, uint64_t size, const std::string& size_text, BYTE sfd, int want_fat) {
  FATFS fs{};
  check(f_mount(&fs, "0:", 0), image);
  const BYTE want = want_fat == 12 ? FS_FAT12 : want_fat == 16 ? FS_FAT16 : want_fat == 32 ? FS_FAT32 : 0;
  const UINT tries[] = {0, 1, 2, 4, 8, 16, 32, 64, 128};
  FRESULT last = FR_OK;
  for (UINT au : tries) {
    last = f_mkfs("0:", sfd, au);
    if (last != FR_OK) continue;
    check(f_mount(&fs, "0:", 1), image + ": mounting the new volume");
    if (!want || fs.fs_type == want) {
      f_mount(nullptr, "0:", 0);
      return;
    }
  }
  f_mount(nullptr, "0:", 0);
  if (last == FR_MKFS_ABORTED && !want) fail("--size " + size_text + ": too small for a FAT volume");
  if (last != FR_OK && !want) fail("--size " + size_text + ": " + fresult_text(last));
  fail("--fat " + std::to_string(want_fat) + ": a card of " + size_text + " (" + std::to_string(size) + " bytes)" +
       " cannot hold that FAT type (FAT12 below 4086 clusters, FAT16 below 65526, FAT32 above)");
}

// Fails with an error line naming what did not go onto the card, unless it went.
void expect_written(const CardWrite& written, const std::string& card_path, const std::string& what) {
  if (written.ok()) return;
  const std::string where = written.where == card_path ? what : written.where.substr(2);
  fail(where + ": " + written.problem());
}

void put_bytes(const std::string& card_path, const std::vector<uint8_t>& data, const std::string& what) {
  expect_written(put_file(card_path, data.data(), data.size(), Folders::kMake), card_path, what);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void write_host(const std::string& path, const std::vector<uint8_t>& data) {
  qor::host::ReplacingFile out;
  std::string err;
  if (!out.open(path, err)) fail(err);
  if (std::fwrite(data.data(), 1, data.size(), out.file()) != data.size() || !out.commit(err))
    fail(err.empty() ? path + ": write error" : err);
}

// A new image file, built under a temporary name beside IMAGE and put in its
// place at the end, while an old IMAGE stays locked against other commands.
class NewImage {
 public:
  NewImage(const std::string& image, uint64_t size) {
    std::string err;
    if (!image_disk::lock_for_replacing(image, &err, g_lock_wait)) fail(err);
    if (!file_.open(image, err)) fail(err);
    if (!image_disk::adopt(file_.descriptor(), image, size, &err)) fail(err);
  }
  ~NewImage() {
    image_disk::close();
    image_disk::release_lock();
  }
  NewImage(const NewImage&) = delete;
  NewImage& operator=(const NewImage&) = delete;
  void commit() {
    stop_if_signalled();
    image_disk::close();
    std::string err;
    if (!file_.commit(err)) fail(err);
  }

 private:
  qor::host::ReplacingFile file_;
};

int cmd_create(const std::vector<std::string>& a) {
  if (a.empty()) fail("create: IMAGE missing");
  const std::string& image = a[0];
  uint64_t size = 0;
  std::string size_text;
  int fat = 0;
  BYTE sfd = 0;
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--size" && i + 1 < a.size()) {
      size_text = a[++i];
      size = parse_size(size_text);
    } else if (a[i] == "--fat" && i + 1 < a.size()) {
      const std::string& v = a[++i];
      if (v != "12" && v != "16" && v != "32") fail("--fat " + v + ": use 12, 16 or 32");
      fat = std::atoi(v.c_str());
    } else if (a[i] == "--no-partition") {
      sfd = 1;
    } else {
      fail("create: unexpected argument '" + a[i] + "'");
    }
  }
  if (!size) fail("create: --size missing");
  if (size % image_disk::kSectorSize) fail("--size " + size_text + ": not a whole number of 512-byte sectors");
  // A failure leaves an existing IMAGE as it was.
  NewImage made(image, size);
  format_card(image, size, size_text, sfd, fat);
  made.commit();
  return 0;
}

int cmd_put(const std::vector<std::string>& a) {
  if (a.size() != 3) fail("put: expects IMAGE SRC DEST");
  if (qor::host::same_file(a[1], a[0])) fail("put: " + a[1] + " is the card image itself");
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(a[1].c_str(), "rb"));
  if (!in) fail(a[1] + ": " + std::strerror(errno));
  const std::string card_path = to_card(a[2]);
  Card card(a[0], true);
  std::vector<uint8_t> buffer(kChunk);
  const NextChunk next = [&](const uint8_t** chunk, size_t* size) {
    stop_if_signalled();
    *size = std::fread(buffer.data(), 1, buffer.size(), in.get());
    // A signal interrupts a read from a pipe, and one that came with the
    // end of the data still stops the put.
    stop_if_signalled();
    if (std::ferror(in.get())) fail(a[1] + ": read error: " + std::strerror(errno));
    *chunk = buffer.data();
    return *size > 0;
  };
  expect_written(put_file(card_path, next, Folders::kMake), card_path, a[2]);
  return 0;
}

int cmd_get(const std::vector<std::string>& a) {
  if (a.size() != 3) fail("get: expects IMAGE SRC DEST");
  if (qor::host::same_file(a[2], a[0])) fail("get: " + a[2] + " is the card image itself");
  const std::string card_path = to_card(a[1]);
  Card card(a[0], false);
  FIL f;
  check(f_open(&f, card_path.c_str(), FA_READ), a[1]);
  qor::host::ReplacingFile out;
  std::string err;
  if (!out.open(a[2], err)) fail(err);
  // In bounded chunks: the size in the entry is the card's word, not a promise.
  std::vector<uint8_t> buffer(kChunk);
  const DWORD size = f_size(&f);
  for (DWORD done = 0; done < size;) {
    stop_if_signalled();
    UINT br = 0;
    const FRESULT r = f_read(&f, buffer.data(), static_cast<UINT>(std::min<DWORD>(kChunk, size - done)), &br);
    if (r == FR_INT_ERR || (r == FR_OK && br == 0)) {
      fail(a[1] + ": its cluster chain ends after " + std::to_string(done) + " of its " + std::to_string(size) +
           " bytes (qor-card check shows the damage)");
    }
    check(r, a[1]);
    if (std::fwrite(buffer.data(), 1, br, out.file()) != br) fail(a[2] + ": write error: " + std::strerror(errno));
    done += br;
  }
  if (!out.commit(err)) fail(err);
  return 0;
}

void print_entry(const FILINFO& fi) {
  const std::string name = card_names::shown(fi.lfname && fi.lfname[0] ? fi.lfname : fi.fname);
  std::printf("%c %10lu %04u-%02u-%02u %02u:%02u %s\n", (fi.fattrib & AM_DIR) ? 'd' : '-',
              static_cast<unsigned long>(fi.fsize), 1980u + (fi.fdate >> 9), (fi.fdate >> 5) & 15u, fi.fdate & 31u,
              fi.ftime >> 11, (fi.ftime >> 5) & 63u, name.c_str());
}

int cmd_ls(const std::vector<std::string>& a) {
  if (a.empty() || a.size() > 2) fail("ls: expects IMAGE [PATH]");
  Card card(a[0], false);
  const std::string shown = a.size() == 2 ? a[1] : "/";
  const std::string path = to_card(shown);
  char lfn[512];
  FILINFO fi{};
  fi.lfname = lfn;
  fi.lfsize = sizeof lfn;
  DIR d;
  FRESULT r = f_opendir(&d, path.c_str());
  if (r == FR_NO_PATH && f_stat(path.c_str(), &fi) == FR_OK) {
    print_entry(fi);  // a file
    return 0;
  }
  check(r, shown);
  // A damaged folder's chain can lead back into itself: each cluster is read once.
  const UINT per_cluster = card.fs().csize * card.fs().ssize / kDirEntrySize;
  std::set<DWORD> seen{d.clust};
  for (UINT step = 0;;) {
    check(f_readdir(&d, &fi), shown);
    if (!fi.fname[0]) break;
    print_entry(fi);
    if (d.sect == 0 || d.clust == 0 || d.index / per_cluster == step) continue;
    step = d.index / per_cluster;
    if (!seen.insert(d.clust).second) {
      std::fflush(stdout);
      fail(card_names::shown_host(shown) + ": the folder's cluster chain loops back to cluster " +
           std::to_string(d.clust) + " (qor-card check shows the damage)");
    }
  }
  f_closedir(&d);
  return 0;
}

int cmd_rm(const std::vector<std::string>& a) {
  if (a.size() != 2) fail("rm: expects IMAGE PATH");
  Card card(a[0], true);
  const FRESULT r = f_unlink(to_card(a[1]).c_str());
  if (r == FR_DENIED) fail(a[1] + ": a folder that is not empty, or a read-only file");
  check(r, a[1]);
  return 0;
}

int cmd_mkdir(const std::vector<std::string>& a) {
  if (a.size() != 2) fail("mkdir: expects IMAGE PATH");
  Card card(a[0], true);
  check(f_mkdir(to_card(a[1]).c_str()), a[1]);
  return 0;
}

int cmd_bmp(const std::vector<std::string>& a) {
  if (a.size() != 4 || a[2] != "--size") fail("bmp: expects SRC DEST --size WxH");
  int w = 0, h = 0;
  char tail = 0;
  if (std::sscanf(a[3].c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0 || w > kMaxPictureSide ||
      h > kMaxPictureSide)
    fail("--size " + a[3] + ": expects WIDTHxHEIGHT, for example 800x480");
  if (w > kMaxViewerWidth)
    fail("--size " + a[3] + ": wider than the " + std::to_string(kMaxViewerWidth) + " pixels the viewer can show");
  std::vector<uint8_t> bmp;
  std::string err;
  if (!convert_to_firmware_bmp(a[0], w, h, &bmp, &err)) fail(err);
  write_host(a[1], bmp);
  return 0;
}

int cmd_demo(const std::vector<std::string>& a) {
  if (a.size() != 1) fail("demo: expects IMAGE");
  NewImage made(a[0], kDemoCardBytes);
  format_card(a[0], kDemoCardBytes, "64M", 0, 0);
  FATFS fs{};
  check(f_mount(&fs, "0:", 1), a[0]);
  for (const DemoPicture& d : demo_pictures()) {
    stop_if_signalled();
    put_bytes("0:" + d.path, encode_firmware_bmp(d.picture), d.path);
  }
  f_mount(nullptr, "0:", 0);
  made.commit();
  return 0;
}

int cmd_check(const std::vector<std::string>& a) {
  if (a.size() != 1) fail("check: expects IMAGE");
  Card card(a[0], false);
  CardCheck result;
  std::string err;
  if (!check_card(card.fs(), &result, &err)) fail(a[0] + ": " + err);
  for (const std::string& line : result.problems) std::printf("%s\n", line.c_str());
  if (!result.problems.empty()) {
    fail(a[0] + ": " + std::to_string(result.problems.size()) + " problem" + (result.problems.size() == 1 ? "" : "s"));
  }
  std::printf("%s: clean: %u files, %u folders, %u of %u clusters in use\n", a[0].c_str(), result.files, result.folders,
              result.used_clusters, result.clusters);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() >= 2 && words[0] == "--lock-wait") {
    char* end = nullptr;
    g_lock_wait = std::strtod(words[1].c_str(), &end);
    if (words[1].empty() || *end || !(g_lock_wait >= 0)) {
      std::fprintf(stderr, "qor-card: --lock-wait %s: expects a number of seconds\n", words[1].c_str());
      return kExitUsage;
    }
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.size() == 1 && words[0] == "--version") {
    std::printf("qor-card %s\n", QOR_VERSION);
    return 0;
  }
  if (words.empty() || words[0] == "--help" || words[0] == "-h") {
    std::fputs(kUsage, words.empty() ? stderr : stdout);
    return words.empty() ? kExitUsage : 0;
  }
  const std::string cmd = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
  };
  const Command commands[] = {
      {"create", cmd_create}, {"put", cmd_put},
      {"get", cmd_get},       {"ls", cmd_ls},
      {"rm", cmd_rm},         {"mkdir", cmd_mkdir},
      {"bmp", cmd_bmp},       {"demo", cmd_demo},
      {"check", cmd_check},   {"fsck", [](const std::vector<std::string>& a) { return fsck_command(a, g_lock_wait); }}};
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
  for (const Command& c : commands) {
    if (cmd != c.name) continue;
    try {
      return c.run(args);
    } catch (const Failure& f) {
      std::fprintf(stderr, "qor-card: %s\n", f.message.c_str());
      return f.status;
    }
  }
  std::fprintf(stderr, "qor-card: unknown command '%s'\n%s", card_names::shown_host(cmd).c_str(), kUsage);
  return kExitUsage;
}
