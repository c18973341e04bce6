#include "image_disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "sector_device.h"

namespace {

// A freed lock is noticed after about this long at the latest.
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// Test hook: QOR_CARD_TEST_FAULT=kill-after-writes=N ends the process with
// SIGKILL in place of write N+1, fail-after-writes=N fails write N+1 once, so
// tests can stop or break a command at any of its writes.
struct WriteFault {
  // `writes` counts over the whole process, across images; `after` is the N of the setting.
  enum Kind { kNone, kKill, kFail } kind = kNone;
  unsigned long after = 0;
  unsigned long writes = 0;
};

// A missing variable, a text without '=' or an unknown kind leaves kNone, so no write is touched.
// A value that is not a number reads as 0 and takes the first write.
WriteFault read_fault() {
  WriteFault fault;
  const char* fault_text = std::getenv("QOR_CARD_TEST_FAULT");
  if (!fault_text) return fault;
  const std::string text = fault_text;
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return fault;
  const std::string kind = text.substr(0, eq);
  fault.after = std::strtoul(text.c_str() + eq + 1, nullptr, 10);
  if (kind == "kill-after-writes") fault.kind = WriteFault::kKill;
  if (kind == "fail-after-writes") fault.kind = WriteFault::kFail;
  return fault;
}

WriteFault g_fault = read_fault();

// False when the fault hook takes this write.
bool write_allowed() {
  // The count is compared before it is raised: with N = 2, writes 0 and 1 pass and the third is
  // taken. The count then moves past N, so a failure happens once and later writes pass.
  if (g_fault.kind == WriteFault::kNone || g_fault.writes++ != g_fault.after) return true;
  if (g_fault.kind == WriteFault::kKill) std::raise(SIGKILL);
  return false;
}

// The image file's sectors; the file is closed with it when it owns it.
class ImageFile : public SectorDevice {
 public:
  ImageFile(int fd, bool owned, bool writable, uint32_t sectors)
      : fd_(fd), owned_(owned), writable_(writable), sectors_(sectors) {}
  ~ImageFile() override {
    if (owned_) ::close(fd_);
  }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  uint32_t sectors() const override { return sectors_; }
  bool writable() const override { return writable_; }
  bool read(uint32_t sector, uint32_t count, uint8_t* out) override {
    const size_t n = static_cast<size_t>(count) * kSectorSize;
    // A short read counts as failure, so true means that all the sectors asked for are in `out`.
    // The sector is widened to off_t before multiplying, for offsets beyond 4 GiB.
    return pread(fd_, out, n, static_cast<off_t>(sector) * kSectorSize) == static_cast<ssize_t>(n);
  }
  bool write(uint32_t sector, uint32_t count, const uint8_t* data) override {
    // Asked before anything is written, so a write taken by the hook changes no byte of the image.
    if (!write_allowed()) return false;
    const size_t n = static_cast<size_t>(count) * kSectorSize;
    return pwrite(fd_, data, n, static_cast<off_t>(sector) * kSectorSize) == static_cast<ssize_t>(n);
  }

 private:
  int fd_;
  bool owned_;
  bool writable_;
  uint32_t sectors_;
};

// The disk adapter keeps a plain pointer to this object, so it must be detached before the object
// goes.
std::unique_ptr<ImageFile> g_image;
int g_replace_lock_fd = -1;

// Takes the lock on fd, polling while another program holds it.
bool lock(int fd, int operation, const std::string& path, double wait_seconds, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  bool said = false;
  while (flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *error = path + ": cannot lock: " + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%g", wait_seconds);
      *error = path + ": in use by another program (waited " + waited + " s; --lock-wait sets how long)";
      return false;
    }
    if (!said) {
      // A wait of seconds must not look like a hang.
      char waiting[32];
      std::snprintf(waiting, sizeof waiting, "%g", wait_seconds);
      std::fprintf(stderr, "qor-card: %s: in use by another program; waiting up to %s s for it\n", path.c_str(),
                   waiting);
      said = true;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
  return true;
}

// Whether fd is still the file at path: a create may have replaced it while we waited.
bool still_at(int fd, const std::string& path) {
  struct stat held {
  }, now{};
  return fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// Does not close fd on failure; that is left to the caller. Sizes are cut to whole sectors, so
// 1000 bytes would serve one sector. The count must be at least 1 and fit 32 bits.
bool serve(int fd, bool owned, bool writable, off_t size, const std::string& path, std::string* error) {
  if (size < static_cast<off_t>(image_disk::kSectorSize) || size / image_disk::kSectorSize > 0xFFFFFFFFll) {
    *error = path + ": image size " + std::to_string(size) + " is not a usable card size";
    return false;
  }
  g_image = std::make_unique<ImageFile>(fd, owned, writable, static_cast<uint32_t>(size / image_disk::kSectorSize));
  card_disk::attach(g_image.get());
  return true;
}

}  // namespace

namespace image_disk {

bool open(const std::string& path, bool writable, std::string* error, double lock_wait_seconds) {
  close();
  for (;;) {
    // O_CLOEXEC matters for the lock as well: a program started from here would otherwise inherit
    // the descriptor and could hold the lock after this one closed it.
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path + ": not a regular file";
      ::close(fd);
      return false;
    }
    if (!lock(fd, writable ? LOCK_EX : LOCK_SH, path, lock_wait_seconds, error)) {
      ::close(fd);
      return false;
    }
    // The lock is on the file that was opened, not on its name. If the name now leads to another
    // file, locking this one protects nothing, so the loop starts again with the new one and a
    // fresh wait.
    if (!still_at(fd, path)) {
      ::close(fd);
      continue;
    }
    // The size now, under the lock: a writer before us may have changed it.
    if (fstat(fd, &st) != 0) st.st_size = 0;
    if (!serve(fd, true, writable, st.st_size, path, error)) {
      ::close(fd);
      return false;
    }
    return true;
  }
}

// Takes no lock. The file must be empty: ftruncate then extends it with zeros, while older content
// would stay in place.
bool adopt(int fd, const std::string& name, uint64_t size, std::string* error) {
  close();
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *error = name + ": " + std::strerror(errno);
    return false;
  }
  return serve(fd, false, true, static_cast<off_t>(size), name, error);
}

// True means that the caller may go ahead, with or without a lock held. The descriptor stays in
// g_replace_lock_fd, as closing it would drop the lock.
bool lock_for_replacing(const std::string& path, std::string* error, double lock_wait_seconds) {
  release_lock();
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return true;  // a new image: nobody else can be using it
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return true;  // not an image: nothing to wait for
    }
    // flock grants an exclusive lock on a descriptor opened for reading too, so the old image need
    // not be writable.
    if (!lock(fd, LOCK_EX, path, lock_wait_seconds, error)) {
      ::close(fd);
      return false;
    }
    if (still_at(fd, path)) {
      g_replace_lock_fd = fd;
      return true;
    }
    ::close(fd);
  }
}

void release_lock() {
  if (g_replace_lock_fd >= 0) ::close(g_replace_lock_fd);
  g_replace_lock_fd = -1;
}

// Detaches first, so the disk functions cannot reach a destroyed device. Calling it with no image
// open does nothing.
void close() {
  card_disk::attach(nullptr);
  g_image.reset();
}

uint32_t sectors() { return g_image ? g_image->sectors() : 0; }

}  // namespace image_disk
