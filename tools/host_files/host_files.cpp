/*
 * Gives a target new contents by renaming a finished temporary file over it. ReplacingFile::open()
 * creates the temporary file in the target's folder, the caller writes through the stream, and
 * commit() renames it or abandon() unlinks it. An empty temporary_ tells both that the target is
 * written directly, with nothing to rename or remove. g_temporaries is shared by the whole
 * process, so that a signal handler can find the names without touching the objects.
 */
#include "host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qor::host {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any new file

// weakly_canonical() also takes a path whose last parts do not exist yet, so two names of a future
// output can be compared: in /work, "./new.bin" and "/work/new.bin" come out alike. When it fails,
// the absolute path is tidied as text only.
std::string resolved(const std::string& path) {
  std::error_code ignored;
  const fs::path absolute = fs::absolute(path, ignored);
  const fs::path canonical = fs::weakly_canonical(absolute, ignored);
  return (canonical.empty() ? absolute.lexically_normal() : canonical).string();
}

// A name beside `target` that no other writer of this process or another one picks.
std::string temporary_name(const fs::path& target) {
  // The process id separates processes and the counter separates files within one: card.img
  // becomes .card.img.tmp-1234-0, then .card.img.tmp-1234-1.
  static std::atomic<unsigned> counter{0};
  std::string name(1, '.');
  name.append(target.filename().string());
  name.append(".tmp-").append(std::to_string(::getpid())).append("-").append(std::to_string(counter++));
  return (target.parent_path() / name).string();
}

// Reads errno, so it must run before any cleanup call that could change it.
std::string reason(const std::string& target) { return "cannot write " + target + ": " + std::strerror(errno); }

// The temporary files open in this process, for remove_open_temporaries(): a
// fixed table a signal handler can walk, each entry claimed and released
// through its state. A file beyond the table's size is not removed by a signal.
constexpr int kTemporarySlots = 32;
constexpr std::size_t kTemporaryPathMax = 4096;
// kClaimed covers the time the path is being copied; a signal then skips the slot instead of
// unlinking half a name.
enum SlotState : int { kFree, kClaimed, kNamed };
struct TemporarySlot {
  std::atomic<int> state{kFree};
  char path[kTemporaryPathMax] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
TemporarySlot g_temporaries[kTemporarySlots];

int note_temporary(const std::string& path) {
  if (path.size() >= kTemporaryPathMax) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    // A failed exchange overwrites this with the state it found, so it is set afresh for each
    // slot.
    int expected = kFree;
    if (!g_temporaries[i].state.compare_exchange_strong(expected, kClaimed)) continue;
    std::memcpy(g_temporaries[i].path, path.c_str(), path.size() + 1);
    g_temporaries[i].state.store(kNamed);
    return i;
  }
  return -1;
}

// Setting the slot to -1 makes a second call harmless; otherwise it could free an entry that
// another file has claimed since.
void forget_temporary(int& slot) {
  if (slot < 0) return;
  g_temporaries[slot].state.store(kFree);
  slot = -1;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return resolved(a) == resolved(b);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_open_temporaries() {
  for (TemporarySlot& slot : g_temporaries) {
    if (slot.state.load() == kNamed) ::unlink(slot.path);
  }
}

bool ReplacingFile::open(const std::string& target, std::string& error) {
  abandon();
  target_ = target;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "cannot write " + target + ": it is a folder";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      file_ = std::fopen(target.c_str(), "w");
      if (file_ == nullptr) error = reason(target);
      return file_ != nullptr;
    }
  }
  // Through a link the file it names is replaced, and the link stays.
  std::error_code ignored;
  fs::path real = fs::path(target);
  if (fs::is_symlink(real, ignored)) real = fs::weakly_canonical(real, ignored);
  // A path such as "new/" with no such folder ends in an empty file name.
  if (real.filename().empty()) {
    error = "cannot write " + target + ": not a file name";
    return false;
  }
  destination_ = real.string();
  temporary_ = temporary_name(real);
  // O_EXCL makes an existing file of this name an error instead of emptying it.
  const int fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    error = reason(target);
    temporary_.clear();
    return false;
  }
  temporary_slot_ = note_temporary(temporary_);
  file_ = ::fdopen(fd, "w+");
  if (file_ == nullptr) {
    error = reason(target);
    ::close(fd);
    ::unlink(temporary_.c_str());
    forget_temporary(temporary_slot_);
    temporary_.clear();
    return false;
  }
  return true;
}

bool ReplacingFile::commit(std::string& error) {
  if (file_ == nullptr) {
    error = "cannot write " + target_ + ": not open";
    return false;
  }
  const bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  // Saved because fclose() may change errno. A write that failed earlier can leave ferror() set
  // with errno 0, which is then reported as EIO.
  const int write_errno = errno;
  const bool closed = std::fclose(file_) == 0;
  // fclose() ends the stream even when it fails, so abandon() must not close it again.
  file_ = nullptr;
  if (!written || !closed) {
    if (!written) errno = write_errno != 0 ? write_errno : EIO;
    error = reason(target_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    forget_temporary(temporary_slot_);
    temporary_.clear();
    return false;
  }
  if (temporary_.empty()) return true;
  if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    error = reason(target_);
    ::unlink(temporary_.c_str());
    forget_temporary(temporary_slot_);
    temporary_.clear();
    return false;
  }
  // Renamed: a signal from here on finds no file by the temporary name.
  forget_temporary(temporary_slot_);
  temporary_.clear();
  return true;
}

void ReplacingFile::abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  forget_temporary(temporary_slot_);
  temporary_.clear();
}

}  // namespace qor::host
