#pragma once
// Host files as the tools write them: an output replaces its target only when
// it is complete, and an output is never the same file as an input.

#include <cstdio>
#include <string>

namespace qor::host {

// Whether `a` and `b` name one file: the same device and inode when both
// exist, else the same absolute path once links and "." and ".." are resolved.
bool same_file(const std::string& a, const std::string& b);

// Whether `path` exists and is a regular file or a link to one.
bool is_regular_file(const std::string& path);

// Removes the temporary files of every ReplacingFile still open, for a
// process about to _exit() from a signal handler; async-signal-safe.
void remove_open_temporaries();

// A file written under a temporary name beside its target and renamed onto it
// by commit(), so that a crash or an error never leaves a half-written file in
// place of a good one; without commit() the temporary file is removed. A
// target that exists and is not a regular file (/dev/null, a pipe, a
// terminal) is written directly.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile() { abandon(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Opens the temporary file; false with a one-line reason naming `target`.
  bool open(const std::string& target, std::string& error);
  std::FILE* file() const { return file_; }
  // The file's descriptor; a temporary file is open for reading too.
  int descriptor() const { return file_ != nullptr ? fileno(file_) : -1; }
  const std::string& target() const { return target_; }
  bool is_open() const { return file_ != nullptr; }
  // Flushes, closes and renames onto the target; false with a reason.
  bool commit(std::string& error);
  // Closes and removes the temporary file; the target stays as it was.
  void abandon();

 private:
  std::string target_;
  std::string destination_;  // the target, or the file a link as target names
  std::string temporary_;    // empty when the target is written directly
  int temporary_slot_ = -1;  // its entry among the temporaries a signal removes
  std::FILE* file_ = nullptr;
};

}  // namespace qor::host
