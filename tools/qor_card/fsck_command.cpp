// qor-card fsck: fsck.fat takes no offset, so the volume (found by the FAT
// module, behind a partition table or not) is copied to a private scratch file,
// sparsely, and fsck.fat -n checks that; its report names IMAGE instead.
#include "fsck_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card_files.h"
#include "ff.h"
#include "image_disk.h"

extern char** environ;

namespace {

constexpr int kExitError = 1;
// Also the grain of the holes in the copy: a single nonzero byte gets its whole chunk written.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
constexpr const char* kFsck = "fsck.fat";

int fail_line(const std::string& message) {
  std::fprintf(stderr, "qor-card: %s\n", message.c_str());
  return kExitError;
}

// Reads errno, so it has to be called before anything else can change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owns the descriptor and closes it on every way out of a scope. A negative value stands for a
// failed open and is never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A folder of its own in TMPDIR for the copy, removed with it at the end.
class ScratchVolume {
 public:
  // Makes only the folder; copy_volume creates the file. A failure leaves error() non-empty and
  // both paths empty, so the destructor then removes nothing.
  explicit ScratchVolume(const std::string& image) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, which is why the pattern
    // is a mutable string.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qor-card-fsck-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = system_error(pattern);
      return;
    }
    dir_ = pattern;
    // Named as the image, so that fsck.fat's own lines read naturally until renamed.
    const std::size_t slash = image.find_last_of('/');
    file_ = dir_ + "/" + (slash == std::string::npos ? image : image.substr(slash + 1));
  }
  ~ScratchVolume() {
    // The file goes first because rmdir takes only an empty folder. If the copy was never created,
    // unlink just fails and rmdir still works.
    if (!file_.empty()) unlink(file_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  ScratchVolume(const ScratchVolume&) = delete;
  ScratchVolume& operator=(const ScratchVolume&) = delete;
  const std::string& path() const { return file_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string file_;
  std::string error_;
};

// pwrite may store less than asked, so this goes on from where it stopped. Writing past the
// current end leaves a hole before the data, which copy_volume relies on.
bool write_all(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Copies image from byte `start` to its end into `to`; runs of zeros stay holes.
bool copy_volume(const std::string& image, std::uint64_t start, const std::string& to, std::string* error) {
  // A second open of the image. The flock taken by image_disk belongs to its own open file, so
  // closing this descriptor does not release it.
  const FileDescriptor in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    *error = system_error(image);
    return false;
  }
  // O_EXCL refuses a file that is already there, and mode 0600 keeps the card's contents readable
  // by this user only.
  const FileDescriptor out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) {
    *error = system_error(to);
    return false;
  }
  std::vector<char> chunk(kCopyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    // The source offset includes start and the target offset does not, so the volume's first
    // sector lands at byte 0, where fsck.fat looks for it.
    const ssize_t n = pread(in.get(), chunk.data(), chunk.size(), static_cast<off_t>(start + copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = system_error(image);
      return false;
    }
    if (n == 0) break;
    const auto end = chunk.begin() + n;
    if (std::any_of(chunk.begin(), end, [](char c) { return c != 0; }) &&
        !write_all(out.get(), chunk.data(), static_cast<std::size_t>(n), copied)) {
      *error = system_error(to);
      return false;
    }
    // Advances over skipped zero chunks too, so later data keeps its offset.
    copied += static_cast<std::uint64_t>(n);
  }
  // Zero chunks at the end were never written, so the length is set here. A 3 MiB volume whose
  // last MiB is zeros would otherwise give a 2 MiB copy.
  if (ftruncate(out.get(), static_cast<off_t>(copied)) != 0) {
    *error = system_error(to);
    return false;
  }
  return true;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop. The searched text must not be empty.
  for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// fsck.fat -n on volume, its output and errors collected in *report; false with
// *error when it could not run or did not end by itself.
bool run_fsck(const std::string& volume, double timeout_seconds, std::string* report, int* status, std::string* error) {
  int pipe_fds[2];
  // Both ends are close-on-exec; the child keeps only the duplicates made below as its standard
  // output and error.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = system_error("a pipe for fsck.fat");
    return false;
  }
  const FileDescriptor reader(pipe_fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // Both streams share one pipe, so the report keeps them in the order they were written.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::string program = kFsck, no_changes = "-n", device = volume;
  char* argv[] = {program.data(), no_changes.data(), device.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, kFsck, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawnp returns its error number, so the message uses that value and not errno.
  if (spawned != 0) {
    *error = spawned == ENOENT ? std::string(kFsck) + " is missing (Debian's dosfstools has it)"
                               : std::string("cannot run ") + kFsck + ": " + std::strerror(spawned);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  char buffer[4096];
  for (;;) {
    // Worked out again on each round, so output that keeps coming does not extend the time
    // allowed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{reader.get(), POLLIN, 0};
    // Time used up counts as a timeout without calling poll, which would take a negative value as
    // waiting for ever.
    const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // Some damaged volumes send fsck.fat round a loop for good.
      kill(pid, SIGKILL);
      // Collects the killed child so that it does not stay behind as a zombie.
      waitpid(pid, nullptr, 0);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", timeout_seconds);
      *error = std::string(kFsck) + " did not finish within " + seconds +
               " s and was stopped (it loops on some damaged volumes; qor-card check reads them safely; "
               "--timeout sets how long)";
      return false;
    }
    const ssize_t n = read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file arrives only when no write end is left open, which is why the parent closed its
    // own right after the spawn.
    if (n <= 0) break;
    report->append(buffer, static_cast<std::size_t>(n));
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      *error = system_error(std::string("waiting for ") + kFsck);
      return false;
    }
  }
  // A process ended by a signal has no exit status, so this counts as a failure to run and the
  // caller prints no report.
  if (!WIFEXITED(wait_status)) {
    *error = std::string(kFsck) + " ended by signal " + std::to_string(WTERMSIG(wait_status));
    return false;
  }
  *status = WEXITSTATUS(wait_status);
  return true;
}

}  // namespace

int fsck_command(const std::string& image, double timeout_seconds, double lock_wait_seconds) {
  std::string error;
  // Held shared until fsck.fat is done, so no put changes the card under it.
  if (!image_disk::open(image, false, &error, lock_wait_seconds)) return fail_line(error);
  // Detaches the disk and drops the lock on every return from here on. Declared before the scratch
  // volume, it is destroyed after it, so the copy is gone before the lock is released.
  struct DiskCloser {
    ~DiskCloser() { image_disk::close(); }
  } closer;

  FATFS fs{};
  // The last argument mounts at once, not at the first file access, so volbase is already set when
  // it is read below.
  const FRESULT mounted = f_mount(&fs, "0:", 1);
  if (mounted != FR_OK) return fail_line(image + ": " + fresult_text(mounted));
  // Widened before multiplying because the byte offset may not fit in 32 bits. With 512-byte
  // sectors, a volume at sector 2048 starts at byte 1048576.
  const std::uint64_t volume_start = std::uint64_t{fs.volbase} * image_disk::kSectorSize;
  // The module holds a pointer to the local fs, so it is unregistered once volbase has been read.
  // The copy reads the image file directly.
  f_mount(nullptr, "0:", 0);

  const ScratchVolume volume(image);
  if (!volume.error().empty()) return fail_line(volume.error());
  if (!copy_volume(image, volume_start, volume.path(), &error)) return fail_line(error);
  std::string report;
  int status = 0;
  if (!run_fsck(volume.path(), timeout_seconds, &report, &status, &error)) return fail_line(error);
  replace_all(&report, volume.path(), image);
  std::fputs(report.c_str(), stdout);
  // Sends the report out before the line on stderr, so the two appear in that order.
  std::fflush(stdout);
  if (status != 0) {
    fail_line(image + ": " + kFsck + " -n found problems (status " + std::to_string(status) + ")");
    // Passed on unchanged, so a status of 1 can come from fsck.fat as well as from a failure here;
    // the printed line tells them apart.
    return status;
  }
  return 0;
}
