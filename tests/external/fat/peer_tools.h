// What the external checks share: running the peer tools (dosfstools,
// mtools) and qor-card, scratch files, and images mounted through our FAT module.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <iconv.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ff.h"
#include "image_disk.h"

namespace peer_tools {

inline constexpr uint32_t kSector = 512;
// In sectors, which makes the volume start at byte 1048576.
inline constexpr uint32_t kPartitionStart = 2048;  // where the partitioned peer images put their volume
// Goes directly in front of an mtools command, hence the space at the end. The UTF-8 locale lets
// Chinese names through, and MTOOLS_SKIP_CHECK turns off mtools' own plausibility checks on the
// volume.
inline constexpr const char* kEnv = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";

struct CmdResult {
  int status;
  std::string out;
};

// Runs a shell command and collects both output streams. The status is the exit code, or -1 when
// the command could not be started or was ended by a signal.
inline CmdResult run(const std::string& cmd) {
  CmdResult r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string tmpdir() {
  // Created on the first call and then shared by the whole process; /tmp itself is the fallback.
  static std::string dir = [] {
    char tmpl[] = "/tmp/qor-fat-ext-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

// Removes this process's scratch folder (card images of up to 600 MiB) at the end.
class ScratchCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // With the fallback in use, the delete would hit /tmp itself.
    if (tmpdir() != "/tmp") run("rm -rf " + quote(tmpdir()));
  }
};
// Being an inline variable, it registers the cleanup once however many sources include this
// header. GoogleTest takes over the object.
inline const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

inline std::string utf8_to_gbk(const std::string& in) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string out(in.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t sl = in.size(), dl = out.size();
  char* dst = out.data();
  const size_t r = iconv(cd, &src, &sl, &dst, &dl);
  iconv_close(cd);
  EXPECT_NE(r, (size_t)-1) << in;
  // dl is the room left over, so this cuts the string to what iconv wrote.
  out.resize(out.size() - dl);
  return out;
}

// Repeatable test content from a xorshift generator: the same seed gives the same bytes, and a
// shorter result is a prefix of a longer one.
inline std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 747796405u + 2891336453u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = (uint8_t)x;
  }
  return v;
}

inline void write_host(const std::string& path, const std::vector<uint8_t>& d) {
  std::ofstream f(path, std::ios::binary);
  f.write((const char*)d.data(), (std::streamsize)d.size());
}

inline std::vector<uint8_t> read_host(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  // tellg gives -1 for a file that did not open, which becomes an empty vector here.
  std::vector<uint8_t> d((size_t)std::max<std::streamoff>(0, f.tellg()));
  f.seekg(0);
  f.read((char*)d.data(), (std::streamsize)d.size());
  return d;
}

// An image as the peer tools see it: mtools needs the volume's byte offset.
struct Image {
  std::string path;
  uint64_t offset = 0;  // bytes
  std::string m() const { return offset ? path + "@@" + std::to_string(offset) : path; }
};

// A volume for fsck.fat, which cannot skip a partition table: copy it out.
inline std::string volume_file(const Image& img) {
  // Without an offset the image is the volume, and fsck.fat gets it directly.
  if (!img.offset) return img.path;
  std::string vol = img.path + ".vol";
  const CmdResult r = run("dd status=none bs=512 if=" + quote(img.path) + " of=" + quote(vol) +
                          " skip=" + std::to_string(img.offset / kSector));
  EXPECT_EQ(r.status, 0) << r.out;
  return vol;
}

inline void expect_fsck_clean(const Image& img) {
  // -n keeps fsck.fat from changing anything.
  const CmdResult r = run("fsck.fat -n " + quote(volume_file(img)));
  EXPECT_EQ(r.status, 0) << r.out;
  // Complaints with these words fail the check even if the exit status is 0.
  EXPECT_EQ(r.out.find("differ"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("wrong"), std::string::npos) << r.out;
}

// Mounts an image as drive 0: for as long as the object lives. The drive and image_disk are shared
// by the process, so two of these must not overlap.
class FatFile {
 public:
  explicit FatFile(const Image& img, bool writable = false) {
    std::string err;
    ok_ = image_disk::open(img.path, writable, &err);
    EXPECT_TRUE(ok_) << err;
    // The 1 mounts at once, so a bad volume fails here and not at the first file access.
    EXPECT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
  }
  ~FatFile() {
    // Unmounted first, while the image beneath the volume is still open.
    f_mount(nullptr, "0:", 0);
    image_disk::close();
  }
  FATFS& fs() { return fs_; }

 private:
  FATFS fs_{};
  bool ok_ = false;
};

}  // namespace peer_tools
