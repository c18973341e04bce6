#include "sim/debug/gdb_server.h"

#include <cstdio>

#include "sim/core/stop_signal.h"

namespace qor::sim::debug {
namespace {

constexpr const char* kLogSource = "gdb";
// While the core runs, the client's interrupt byte and new connections are
// looked for this often in virtual time.
constexpr Ticks kPollPeriod = from_ms(1);
// While it is halted, the server waits for input this long between looks at
// the window and the stop signals.
constexpr int kHaltedWaitMs = 10;

// An O packet: text for GDB's console, in hex.
std::string console_output(std::string_view text) {
  std::string packet = "O";
  packet += to_hex(text);
  return packet;
}

}  // namespace

// The board must already have a core, since core_ binds to *board.core() here, and the board must
// outlive the server.
GdbServer::GdbServer(QorBoard& board, GdbServerConfig config)
    : board_(board), core_(*board.core()), config_(config), stub_(board, kPacketSize), kill_status_([] {
        return SimulationStop{1, "killed by the debugger"};
      }) {}

GdbServer::~GdbServer() {
  // The pending event's lambda captures this, so it must not outlive the server. Id 0 means that
  // none is pending.
  if (poll_event_ != 0) board_.clock().cancel(poll_event_);
}

bool GdbServer::listen(std::string& error) { return listener_.open(config_.port, error); }

void GdbServer::set_history(History* history) {
  history_ = history;
  stub_.set_history(history);
  if (history == nullptr) return;
  // Back in time the next look for the client's bytes is due from the new moment on.
  history->on_moved([this] {
    if (poll_event_ == 0) return;
    board_.clock().cancel(poll_event_);
    arm_poll();
  });
}

SimulationStop GdbServer::run() {
  core_.reset();
  std::string error;
  if (history_ != nullptr && !history_->start(error)) {
    board_.log().note(kLogSource, "the history starts at the first moment the board can be saved: " + error);
  }
  halted_ = config_.wait;
  arm_poll();
  try {
    for (;;) {
      if (halted_) {
        serve_halted();
        continue;
      }
      run_once();
    }
  } catch (const SimulationStop& stop) {
    end_run(stop);
    return stop;
  }
}

void GdbServer::arm_poll() {
  poll_event_ = board_.clock().observe_in(kPollPeriod, [this] {
    poll_event_ = 0;
    poll_while_running();
    arm_poll();
  });
}

void GdbServer::halt_core() {
  if (history_ != nullptr) {
    history_->request_halt();
  } else {
    core_.request_halt();
  }
}

void GdbServer::poll_while_running() {
  if (take_client()) {
    // GDB expects to find the target stopped when it connects.
    cause_ = HaltCause::kAttach;
    halt_core();
    return;
  }
  const bool closed = receive();
  process_input(false);
  if (closed && client_.connected()) {
    drop_client("closed the connection");
    return;
  }
  // GDB believes the core halted after `monitor resume`: its next packet halts it, as an attach does.
  if (running_on_ && !waiting_packets_.empty()) {
    cause_ = HaltCause::kAttach;
    halt_core();
  }
}

void GdbServer::serve_halted() {
  board_.set_halted(true);
  // Packets queued while the core ran go first, without waiting for new bytes. If one of them
  // resumes the core, the loop is not entered.
  process_input(true);
  while (halted_) {
    wait_for_input(listener_.fd(), client_.connected() ? client_.fd() : -1, kHaltedWaitMs);
    take_client();
    const bool closed = receive();
    process_input(true);
    if (closed && client_.connected()) drop_client("closed the connection");
    if (!halted_) break;
    if (halted_tick_) halted_tick_();
    stop_if_signalled();
  }
  // A SimulationStop thrown above skips this line; end_run() clears the flag in that case.
  board_.set_halted(false);
}

bool GdbServer::take_client() {
  TcpClient client = listener_.accept_client();
  if (!client.connected()) return false;
  // A probe that closed its connection just before this one came makes room for it.
  if (client_.connected() && receive()) drop_client("closed the connection");
  if (client_.connected()) {
    // One debugger at a time: the newcomer's connection closes as `client` goes.
    board_.log().warn(kLogSource,
                      "refused a second debugger from " + client.peer() + ": " + client_.peer() + " is attached");
    return false;
  }
  client_ = std::move(client);
  client_spoke_ = false;
  halted_before_client_ = halted_;
  framer_ = RspFramer(kPacketSize);
  waiting_packets_.clear();
  unacknowledged_.clear();
  acknowledging_ = true;
  core_.set_debugger_attached(true);
  board_.log().note(kLogSource, "debugger attached from " + client_.peer());
  return true;
}

bool GdbServer::receive() {
  if (!client_.connected()) return false;
  std::string bytes;
  const TcpClient::Received got = client_.receive(bytes);
  framer_.feed(bytes);
  return got == TcpClient::Received::kClosed;
}

void GdbServer::process_input(bool halted) {
  if (halted) {
    while (halted_ && client_.connected() && !waiting_packets_.empty()) {
      const std::string body = std::move(waiting_packets_.front());
      waiting_packets_.pop_front();
      handle_packet(body);
    }
  }
  while (client_.connected() && framer_.has_event()) {
    // A resume leaves the rest for the next halt.
    if (halted && !halted_) return;
    RspEvent event = framer_.take_event();
    switch (event.kind) {
      case RspEvent::Kind::kPacket:
        client_spoke_ = true;
        if (acknowledging_) send_raw("+");
        if (halted) {
          handle_packet(event.body);
        } else {
          waiting_packets_.push_back(std::move(event.body));
        }
        break;
      case RspEvent::Kind::kBadChecksum:
        // GDB sends the packet again.
        if (acknowledging_) send_raw("-");
        board_.log().warn(kLogSource, "a packet with a bad checksum; asked for it again");
        break;
      case RspEvent::Kind::kTooLong:
        if (acknowledging_) send_raw("+");
        board_.log().warn(kLogSource, "a packet of " + std::to_string(event.size) + " bytes, over the PacketSize of " +
                                          std::to_string(kPacketSize) + "; refused");
        send_packet("E01");
        break;
      case RspEvent::Kind::kInterrupt:
        if (!halted) {
          cause_ = HaltCause::kInterrupt;
          halt_core();
        }
        break;
      case RspEvent::Kind::kAck:
        unacknowledged_.clear();
        break;
      case RspEvent::Kind::kNak:
        if (!unacknowledged_.empty()) send_raw(unacknowledged_);
        break;
    }
  }
}

void GdbServer::handle_packet(const std::string& body) {
  // The order matters: console text precedes the reply, the OK to QStartNoAckMode still goes out
  // under the old mode, and apply() comes last because a detach closes the connection and a kill
  // throws.
  const StubReply reply = stub_.handle(body);
  for (const std::string& text : reply.output) send_packet(console_output(text));
  if (reply.reply) send_packet(*reply.reply);
  if (reply.start_no_ack) acknowledging_ = false;
  apply(reply.resume);
}

void GdbServer::apply(Resume resume) {
  switch (resume) {
    case Resume::kNone:
      return;
    case Resume::kContinue:
    case Resume::kStep:
    case Resume::kRunOn:
      stepping_ = resume == Resume::kStep;
      running_on_ = resume == Resume::kRunOn;
      halted_ = false;
      return;
    case Resume::kDetach:
      drop_client("detached");
      return;
    case Resume::kKill:
      killed_ = true;
      throw kill_status_();
  }
}

void GdbServer::send_packet(std::string_view body) {
  const std::string packet = RspFramer::frame(body);
  if (acknowledging_) unacknowledged_ = packet;
  send_raw(packet);
}

// A failed send drops the client, so callers must expect client_ to be closed afterwards.
void GdbServer::send_raw(std::string_view bytes) {
  if (client_.connected() && !client_.send_all(bytes)) drop_client("went away");
}

void GdbServer::run_once() {
  cause_ = HaltCause::kNone;
  if (history_ == nullptr) {
    const m3::DebugStop stop = core_.debug_run(stepping_, stub_.step_takes_interrupts());
    core_stopped(stop.event, StubReply{stub_.stop_reply(stop, cause_ == HaltCause::kInterrupt)});
    return;
  }
  const HistoryStop stop = history_->run_forward(stepping_, stub_.step_takes_interrupts());
  const m3::DebugEvent event = stop.drifted                                   ? m3::DebugEvent::kStep
                               : stop.stop.kind == RunStop::Kind::kHalted     ? m3::DebugEvent::kHaltRequest
                               : stop.stop.kind == RunStop::Kind::kStopped    ? m3::DebugEvent::kStopped
                               : stop.stop.kind == RunStop::Kind::kBreakpoint ? m3::DebugEvent::kBreakpoint
                                                                              : m3::DebugEvent::kStep;
  core_stopped(event, stub_.history_reply(stop, cause_ == HaltCause::kInterrupt));
}

void GdbServer::core_stopped(m3::DebugEvent event, const StubReply& reply) {
  // A halt nobody is waiting for any more (the client went away meanwhile): run on.
  if (event == m3::DebugEvent::kHaltRequest && cause_ == HaltCause::kNone) return;
  if (!client_.connected()) return;
  halted_ = true;
  stepping_ = false;
  running_on_ = false;
  stub_.set_last_stop(*reply.reply);
  // An attach halts the core quietly: GDB asks why with '?'.
  if (event == m3::DebugEvent::kHaltRequest && cause_ == HaltCause::kAttach) return;
  if (event == m3::DebugEvent::kStopped) send_packet(console_output("qor-sim: " + core_.stop_reason() + "\n"));
  for (const std::string& text : reply.output) send_packet(console_output(text));
  send_packet(*reply.reply);
}

void GdbServer::drop_client(const char* why) {
  stub_.clear_points();
  // The scenario goes on from the present, whatever moment the debugger left the board at.
  std::string error;
  if (history_ != nullptr && !history_->to_present(error)) board_.log().warn(kLogSource, "the present: " + error);
  core_.set_debugger_attached(false);
  const std::string peer = client_.peer();
  client_.close();
  waiting_packets_.clear();
  unacknowledged_.clear();
  halted_ = !client_spoke_ && halted_before_client_;
  stepping_ = false;
  running_on_ = false;
  if (halted_) {
    board_.log().note(kLogSource, "a connection from " + peer + " " + why + " without a packet; the core waits on");
  } else {
    board_.log().note(kLogSource, "debugger at " + peer + " " + why + "; the board runs on");
  }
}

void GdbServer::end_run(const SimulationStop& stop) {
  board_.set_halted(false);
  if (client_.connected() && !killed_) {
    // W: the run ended with a status; X: a signal to qor-sim ended it.
    const int signal = g_stop_signal;
    char reply[8];
    // Both tests are needed: a signal may have arrived while the run ended by itself with another
    // status.
    if (signal != 0 && stop.exit_code == stop_signal_exit_code(signal)) {
      std::snprintf(reply, sizeof reply, "X%02x", signal & 0xFF);
    } else {
      // The packet has room for two hex digits, so a status of 256 shows as W00 and -1 as Wff.
      std::snprintf(reply, sizeof reply, "W%02x", stop.exit_code & 0xFF);
    }
    send_packet(reply);
  }
  client_.close();
}

}  // namespace qor::sim::debug
