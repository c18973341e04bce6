/*
 * Carries the debugger's bytes over one TCP connection on the loopback interface.
 * TcpListener::open() makes a non-blocking listener, accept_client() hands out a TcpClient that
 * owns its descriptor, and wait_for_input() lets a loop sleep until either has something to read.
 * A descriptor of -1 means closed throughout, and moving a client passes on the duty to close it.
 */
#include "sim/debug/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::sim::debug {
namespace {

constexpr std::size_t kReceiveChunk = 65536;

}  // namespace

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten; setting the other one to -1
    // below keeps its destructor from closing the moved one.
    close();
    fd_ = other.fd_;
    peer_ = std::move(other.peer_);
    other.fd_ = -1;
  }
  return *this;
}

TcpClient::Received TcpClient::receive(std::string& into) {
  if (fd_ < 0) return Received::kClosed;
  char buffer[kReceiveChunk];
  bool got = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    // An end of stream behind fresh data is reported as kData first; the next call meets it again
    // and returns kClosed. The descriptor stays open until close().
    if (n == 0) return got ? Received::kData : Received::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return got ? Received::kData : Received::kNothing;
    return Received::kClosed;
  }
}

bool TcpClient::send_all(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out{fd_, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      return false;
    }
    // send() may take just a part; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpListener::open(int port, std::string& error) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error = "cannot make a socket for " + where + ": " + std::strerror(errno);
    return false;
  }
  // Lets a restarted program bind the port while old connections still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One debugger at a time: a backlog of one is enough to refuse the others politely.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
    // The message is made before ::close(), which may change errno.
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // For port 0 the system has chosen the number, so it is read back from the socket.
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  return true;
}

TcpClient TcpListener::accept_client() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return TcpClient();
  // Every packet is a round trip: no waiting to fill a segment.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  TcpClient client(fd);
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  client.set_peer(std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
  return client;
}

// poll() skips a negative descriptor. Nothing tells which one is ready or whether time ran out, so
// the caller has to try both.
void wait_for_input(int first_fd, int second_fd, int timeout_ms) {
  pollfd fds[2] = {{first_fd, POLLIN, 0}, {second_fd, POLLIN, 0}};
  ::poll(fds, 2, timeout_ms);
}

}  // namespace qor::sim::debug
