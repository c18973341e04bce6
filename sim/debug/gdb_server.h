#pragma once
// The GDB server of `qor-sim --image FILE.elf --gdb PORT`: one debugger at a
// time on 127.0.0.1, driving the image on the board's core. While the core
// runs, a clock event looks for the client's interrupt byte and for a new
// connection (which halts the core, as an attach does); while it is halted,
// nothing on the board runs (no clock events, no scenario steps) and the
// server waits for packets on the wall clock.

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "sim/board/qor_board.h"
#include "sim/debug/gdb_stub.h"
#include "sim/debug/rsp_framer.h"
#include "sim/debug/tcp_socket.h"

namespace qor::sim::debug {

struct GdbServerConfig {
  int port = 0;       // 0: a free port the system picks
  bool wait = false;  // halt at the reset vector until a debugger attaches and continues
};

class GdbServer {
 public:
  // The largest packet taken, and announced: big enough for fast memory transfers.
  static constexpr std::size_t kPacketSize = 0x4000;

  GdbServer(QorBoard& board, GdbServerConfig config);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Opens the listening socket; false with a one-line reason.
  bool listen(std::string& error);
  int port() const { return listener_.port(); }
  // Called about every 10 ms of wall time while the core is halted (the window draws).
  void on_halted(std::function<void()> tick) { halted_tick_ = std::move(tick); }
  // The client's breakpoints and watchpoints, for the history's runs.
  DebugPoints& points() { return stub_; }
  // The board's history for the reverse commands; forward runs then go through it.
  void set_history(History* history);
  // The end of a run the debugger kills; by default status 1.
  void on_kill(std::function<SimulationStop()> status) { kill_status_ = std::move(status); }

  // Runs the loaded image from power-on reset under the server until the run
  // ends (the scenario, semihosting's exit, a kill, a signal); returns why.
  SimulationStop run();

 private:
  enum class HaltCause : std::uint8_t { kNone, kAttach, kInterrupt };

  void arm_poll();
  void poll_while_running();
  void serve_halted();
  // Takes a waiting connection; true when it became the client.
  bool take_client();
  // Feeds what the client sent to the framer; true when the connection closed.
  bool receive();
  // Handles what has arrived; packets that came while the core ran wait until it halts.
  void process_input(bool halted);
  void handle_packet(const std::string& body);
  void apply(Resume resume);
  void send_packet(std::string_view body);
  void send_raw(std::string_view bytes);
  void run_once();
  // Stops the run at the next instruction boundary, for the client.
  void halt_core();
  void core_stopped(m3::DebugEvent event, const StubReply& reply);
  void drop_client(const char* why);
  void end_run(const SimulationStop& stop);

  QorBoard& board_;
  m3::CortexM3& core_;
  GdbServerConfig config_;
  GdbStub stub_;
  History* history_ = nullptr;
  TcpListener listener_;
  TcpClient client_;
  RspFramer framer_{kPacketSize};
  std::string incoming_;
  std::deque<std::string> waiting_packets_;  // arrived while the core ran
  std::string unacknowledged_;               // the last packet sent, until GDB acknowledges it
  bool acknowledging_ = true;
  bool halted_ = false;
  bool stepping_ = false;
  bool running_on_ = false;  // resumed by a monitor command: GDB believes the core halted
  // A connection that closes without a packet (a port probe) leaves the core as it found it.
  bool client_spoke_ = false;
  bool halted_before_client_ = false;
  bool killed_ = false;
  HaltCause cause_ = HaltCause::kNone;
  VirtualClock::EventId poll_event_ = 0;
  std::function<void()> halted_tick_;
  std::function<SimulationStop()> kill_status_;
};

}  // namespace qor::sim::debug
