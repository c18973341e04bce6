#include "sim/front/log_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace qor::sim {
namespace {

// A periodic log's stdio buffer: a fast trace writes hundreds of megabytes.
constexpr std::size_t kPeriodicBuffer = std::size_t{256} * 1024;

std::string reason(const std::string& path) { return "cannot write " + path + ": " + std::strerror(errno); }

}  // namespace

LogFile::~LogFile() {
  std::string ignored;
  if (file_ != nullptr) close(ignored);
}

bool LogFile::open(const std::string& path, Flush flush, std::string& error) {
  path_ = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "cannot write " + path + ": it is a folder";
    return false;
  }
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    error = reason(path);
    return false;
  }
  if (flush == Flush::kLines) {
    std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
    return true;
  }
  std::setvbuf(file_, nullptr, _IOFBF, kPeriodicBuffer);
  // The flusher takes no stop signal: they reach the thread that runs the board.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  flusher_ = std::thread([this] { flush_periodically(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

void LogFile::flush_periodically() {
  std::unique_lock lock(mutex_);
  while (!stop_requested_.wait_for(lock, kFlushPeriod, [this] { return stopping_; })) {
    // stdio locks the stream: the writer's calls and this one take turns.
    std::fflush(file_);
  }
}

void LogFile::stop_flusher() {
  if (!flusher_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_one();
  flusher_.join();
}

bool LogFile::close(std::string& error) {
  if (file_ == nullptr) return true;
  stop_flusher();
  const bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  const int write_errno = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (written && closed) return true;
  if (!written) errno = write_errno != 0 ? write_errno : EIO;
  error = reason(path_);
  return false;
}

}  // namespace qor::sim
