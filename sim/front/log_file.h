#pragma once
// A log written under its own name as the run goes (console log, link log,
// value change dump): a reader can follow it while the run lasts, and a
// killed run leaves everything up to the kill. Whole-file outputs (stats,
// pictures, dumps) go through host::ReplacingFile instead.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qor::sim {

class LogFile {
 public:
  // kLines: each line reaches the file as it ends. kPeriodic: written in large
  // pieces, and whatever is pending reaches the file every kFlushPeriod of wall time.
  enum class Flush { kLines, kPeriodic };
  static constexpr std::chrono::milliseconds kFlushPeriod{5};

  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Creates or empties `path` (a device or pipe is written as it is); false
  // with a one-line reason naming it.
  bool open(const std::string& path, Flush flush, std::string& error);
  std::FILE* file() const { return file_; }
  bool is_open() const { return file_ != nullptr; }
  // Writes what is pending and closes; false with a reason when any write failed.
  bool close(std::string& error);

 private:
  void flush_periodically();
  void stop_flusher();

  std::string path_;
  std::FILE* file_ = nullptr;
  std::thread flusher_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
};

}  // namespace qor::sim
