#pragma once
// Test helpers for qor-sim's window: a private virtual X server, a child
// process with its output in files, and input through xdotool.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

std::string read_text(const std::string& path);

// A program running in the background, stdout and stderr each in a file.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out_path,
             const std::string& err_path);
  bool running();
  // Waits for the exit; the exit status, or nullopt on time-out or a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb on a display number of its own choosing.
class VirtualDisplay {
 public:
  ~VirtualDisplay();
  // Starts the server; on failure returns false with the reason.
  bool start(std::string& why);
  const std::string& name() const { return name_; }  // ":N"

  // Runs xdotool with these arguments on this display; returns its stdout, trimmed.
  std::string xdotool(const std::string& args) const;
  // A pixel of the window's contents, RGB888; -1s when it cannot be read.
  std::array<int, 3> pixel(unsigned long window, int x, int y) const;
  // Asks the window to close, as a window manager's close button does.
  bool close_window(unsigned long window) const;
  // Drops the file `path` onto the window as a file manager does (the XDND
  // protocol, a text/uri-list), with the pointer where it is now. Returns false
  // with the reason when the window did not take the drop within `timeout`.
  bool drop_file(unsigned long window, const std::string& path, std::chrono::milliseconds timeout,
                 std::string& why) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace qor::test
