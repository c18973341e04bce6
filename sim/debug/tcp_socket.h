#pragma once
// The debugger's TCP transport: a listener on 127.0.0.1 only, and one
// connected client with non-blocking receives and whole sends.

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::sim::debug {

class TcpClient {
 public:
  TcpClient() = default;
  explicit TcpClient(int fd) : fd_(fd) {}
  ~TcpClient() { close(); }
  TcpClient(TcpClient&& other) noexcept : fd_(other.fd_), peer_(std::move(other.peer_)) { other.fd_ = -1; }
  TcpClient& operator=(TcpClient&& other) noexcept;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }

  enum class Received : std::uint8_t { kData, kNothing, kClosed };
  // Appends what has arrived, without waiting.
  Received receive(std::string& into);
  // Sends all of `bytes` (waiting while the socket is full); false when the connection is gone.
  bool send_all(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
  std::string peer_;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port the system picks); false with a one-line reason.
  bool open(int port, std::string& error);
  int fd() const { return fd_; }
  // The port listened on.
  int port() const { return port_; }
  // A waiting connection, or an unconnected client when there is none.
  TcpClient accept_client();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Waits up to `timeout_ms` until one of the descriptors (-1: none) has input.
void wait_for_input(int first_fd, int second_fd, int timeout_ms);

}  // namespace qor::sim::debug
