/*
 * Runs a program's window on a private X server and handles it from outside. Forked children carry
 * the server and the program, and short-lived Xlib connections or xdotool read and act on the
 * window. `VirtualDisplay::start` must succeed first, because the display name it learns from the
 * server is what the later X calls connect to. A running program is watched by polling, so that
 * waits can end at a deadline, and the destructors stop what is left. A file drop plays the source
 * side of the XDND exchange, answering the window's messages as they arrive.
 */
#include "x_session.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qor::test {
namespace {

// The result points into `strings`, so it is valid only while they live unchanged. The closing
// null is the end marker `execv` needs.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size());
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Stops a child that is still there: a polite signal first, then a hard one.
void stop_child(pid_t pid) {
  // Zero from `waitpid` means still running; anything else means it was just reaped or is no child
  // of ours, so no signal goes out.
  if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) != 0) return;
  kill(pid, SIGTERM);
  // Up to 100 checks 20 ms apart give the child about two seconds to end by itself.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
  waitpid(pid, nullptr, 0);
}

}  // namespace

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Child::~Child() {
  // A known status means the child was already reaped, and its pid may belong to another process
  // by now.
  if (!status_) stop_child(pid_);
}

// True means only that the fork worked. A file that cannot be opened or a failed `execv` shows
// later as exit status 127. `argv` starts with the program's path, since `execv` does not search
// PATH.
bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& out_path, const std::string& err_path) {
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // `_exit` skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    if (out < 0 || err < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // `putenv` keeps the pointer instead of copying, which works because `env` outlives the
    // `execv` below.
    for (const std::string& assignment : env) putenv(const_cast<char*>(assignment.c_str()));
    std::vector<char*> args = c_strings(argv);
    execv(args[0], args.data());
    _exit(127);
  }
  return true;
}

bool Child::running() {
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // The status can be collected only once, so it is kept for later calls. Death by a signal
  // becomes 128 plus its number: SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = WallClock::now() + timeout;
  // The exit is checked before the deadline, so a child that has already ended is reported even
  // with a zero timeout. A time-out leaves the child running, and `wait` may be called again.
  while (running()) {
    if (WallClock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

VirtualDisplay::~VirtualDisplay() { stop_child(pid_); }

bool VirtualDisplay::start(std::string& why) {
  int fds[2];
  if (pipe(fds) != 0) {
    why = "no pipe for Xvfb";
    return false;
  }
  pid_ = fork();
  if (pid_ < 0) {
    why = "cannot fork Xvfb";
    return false;
  }
  if (pid_ == 0) {
    close(fds[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // The server inherits the pipe's write end across the exec, so its number is passed as the
    // `-displayfd` argument.
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  // With the parent's copy of the write end closed, a server that dies ends the pipe, and the loop
  // below stops at once instead of waiting out its 20 seconds.
  close(fds[1]);
  // Xvfb writes its display number to the pipe once it accepts clients.
  std::string number;
  pollfd wait_for{fds[0], POLLIN, 0};
  const auto deadline = WallClock::now() + 20s;
  while (WallClock::now() < deadline && poll(&wait_for, 1, 100) >= 0) {
    if ((wait_for.revents & (POLLIN | POLLHUP)) == 0) continue;
    char c;
    // One byte at a time up to the newline: "99\n" gives "99" and the name ":99". End of file with
    // nothing read leaves `number` empty, which is reported as a failed start.
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    why = "Xvfb did not start (is the xvfb package installed?)";
    return false;
  }
  name_ = ":" + number;
  return true;
}

// `args` becomes part of a shell command line, so callers quote it as for a shell. A failed
// command and one that prints nothing both give "".
std::string VirtualDisplay::xdotool(const std::string& args) const {
  const std::string command = "DISPLAY=" + name_ + " xdotool " + args + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::array<int, 3> VirtualDisplay::pixel(unsigned long window, int x, int y) const {
  std::array<int, 3> rgb{-1, -1, -1};
  Display* display = XOpenDisplay(name_.c_str());
  if (display == nullptr) return rgb;
  // A window that is not (yet) viewable answers with an error: report -1s, do not exit.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image != nullptr) {
    // Red sits in bits 16-23, green in 8-15 and blue in 0-7: 0x123456 gives {18, 52, 86}.
    const unsigned long value = XGetPixel(image, 0, 0);
    rgb = {static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
           static_cast<int>(value & 0xFF)};
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return rgb;
}

bool VirtualDisplay::close_window(unsigned long window) const {
  Display* display = XOpenDisplay(name_.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // True says the request was sent, not that the window closed. Closing the connection flushes it
  // to the server.
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XCloseDisplay(display);
  return sent;
}

namespace {

struct XdndAtoms {
  explicit XdndAtoms(Display* display)
      : enter(XInternAtom(display, "XdndEnter", False)),
        position(XInternAtom(display, "XdndPosition", False)),
        status(XInternAtom(display, "XdndStatus", False)),
        drop(XInternAtom(display, "XdndDrop", False)),
        finished(XInternAtom(display, "XdndFinished", False)),
        selection(XInternAtom(display, "XdndSelection", False)),
        copy(XInternAtom(display, "XdndActionCopy", False)),
        uri_list(XInternAtom(display, "text/uri-list", False)) {}
  Atom enter, position, status, drop, finished, selection, copy, uri_list;
};

constexpr long kXdndVersion = 5;

void send_xdnd(Display* display, unsigned long target, Atom type, std::array<long, 5> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) event.xclient.data.l[i] = data[i];
  // With an empty event mask the server delivers the event to the client that created the target
  // window.
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace

bool VirtualDisplay::drop_file(unsigned long window, const std::string& path, std::chrono::milliseconds timeout,
                               std::string& why) const {
  Display* display = XOpenDisplay(name_.c_str());
  if (display == nullptr) {
    why = "cannot open the display";
    return false;
  }
  const XdndAtoms atoms(display);
  // Never mapped: it only gives the drag a source that can own the selection and receive the
  // window's replies.
  const Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  // Ownership comes before the first message, since the window may ask for the data as soon as it
  // knows of the drag.
  XSetSelectionOwner(display, atoms.selection, source, CurrentTime);
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask);
  const long src = static_cast<long>(source);
  // The protocol version travels in the top byte, so 5 becomes 0x05000000. The low bit stays clear
  // because the three type slots that follow are enough for one type.
  send_xdnd(display, window, atoms.enter, {src, kXdndVersion << 24, static_cast<long>(atoms.uri_list), 0, 0});
  send_xdnd(display, window, atoms.position,
            {src, 0, (root_x << 16) | root_y, CurrentTime, static_cast<long>(atoms.copy)});
  const std::string uri = "file://" + path + "\r\n";
  bool dropped = false, finished = false;
  const auto deadline = WallClock::now() + timeout;
  while (!finished && WallClock::now() < deadline) {
    // `XNextEvent` blocks on an empty queue, which would overrun the deadline, so it is called
    // only when an event is pending.
    if (XPending(display) == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    // A window may send more than one status; only the first leads to a drop.
    if (event.type == ClientMessage && event.xclient.message_type == atoms.status && !dropped) {
      if ((event.xclient.data.l[1] & 1) == 0) {
        why = "the window refused the drop (no text/uri-list)";
        break;
      }
      send_xdnd(display, window, atoms.drop, {src, 0, CurrentTime, 0, 0});
      dropped = true;
    } else if (event.type == SelectionRequest) {
      // The window asks for the dragged data: the file's URI.
      const XSelectionRequestEvent& request = event.xselectionrequest;
      // The data must be on the requestor's property before the notification below tells it to
      // read there.
      XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = request.requestor;
      reply.xselection.selection = request.selection;
      reply.xselection.target = request.target;
      reply.xselection.property = request.property;
      reply.xselection.time = request.time;
      XSendEvent(display, request.requestor, False, NoEventMask, &reply);
      XFlush(display);
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
      finished = true;
    }
  }
  // A refusal has already set its own reason, which is kept. The caller passes `why` in empty, or
  // its old text stays.
  if (!finished && why.empty()) why = dropped ? "the window never finished the drop" : "the window never answered";
  XDestroyWindow(display, source);
  XCloseDisplay(display);
  return finished;
}

}  // namespace qor::test
