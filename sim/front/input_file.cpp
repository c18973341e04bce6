/*
 * Checks a path's kind and size before its contents are taken into memory. Both public functions
 * go through check_kind, which fills the caller's stat record, and report failure as false with
 * one line in error. Regular files are refused by their stat size before opening, while pipes and
 * character devices have no usable size and are bounded by the read loop instead.
 */
#include "sim/front/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qor::sim {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The shift divides by 1048576 and drops the remainder, so a limit of 1572864 bytes reads as 1 MB.
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

std::string too_large(const std::string& path, const InputKind& kind) {
  return std::string(kind.what) + " " + path + " is larger than " + megabytes(kind.limit) + ", more than any " +
         kind.what + " needs";
}

bool check_kind(const std::string& path, const InputKind& kind, struct stat& st, std::string& error) {
  if (::stat(path.c_str(), &st) != 0) {
    error = std::string("cannot read ") + kind.what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  // A terminal is a character device, so it counts as a stream along with FIFOs.
  const bool stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
  if (S_ISREG(st.st_mode) || (kind.streams && stream)) return true;
  error = std::string(kind.what) + " " + path + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a regular file");
  return false;
}

}  // namespace

bool check_input_file(const std::string& path, const InputKind& kind, std::string& error) {
  struct stat st {};
  // A missing file in the words its reader would use.
  if (::stat(path.c_str(), &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Streams are switched off whatever the caller's kind says, because the size test below means
  // something only for a regular file.
  if (!check_kind(path, InputKind{kind.what, kind.limit, false}, st, error)) return false;
  if (static_cast<std::uint64_t>(st.st_size) <= kind.limit) return true;
  error = too_large(path, kind);
  return false;
}

bool read_input_file(const std::string& path, const InputKind& kind, std::string& bytes, std::string& error) {
  struct stat st {};
  if (!check_kind(path, kind, st, error)) return false;
  // Only a regular file's st_size is its length.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kind.limit) {
    error = too_large(path, kind);
    return false;
  }
  const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    error = std::string("cannot read ") + kind.what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  // One byte past the limit tells a stream that is too long (or endless) from one that fits.
  bytes.clear();
  char buffer[64 * 1024];
  // Each pass adds at most 64 KB, so an endless stream stops less than one buffer beyond the
  // limit.
  while (bytes.size() <= kind.limit) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, in.get());
    bytes.append(buffer, got);
    // A short count means end of file or a read error; ferror below tells them apart.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(in.get()) != 0) {
    error = std::string("cannot read ") + kind.what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  // This also catches a regular file that grew after the stat.
  if (bytes.size() > kind.limit) {
    error = too_large(path, kind);
    return false;
  }
  return true;
}

}  // namespace qor::sim
