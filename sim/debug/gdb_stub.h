#pragma once
// The commands of the GDB remote protocol for the image on the board's
// Cortex-M3 core: registers, memory, breakpoints and watchpoints, run
// control, the target description, thread queries and `monitor`. One packet
// body in, the reply and what the run loop is to do next out; no sockets here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/debug/debug_memory.h"
#include "sim/debug/debug_points.h"
#include "sim/debug/history.h"
#include "sim/debug/monitor_commands.h"

namespace qor::sim::debug {

// What the run loop does after a packet.
enum class Resume : std::uint8_t {
  kNone,      // stay halted
  kContinue,  // run until the next debug event
  kRunOn,     // run without a stop reply (`monitor resume`): a packet from GDB halts the core quietly
  kStep,      // one instruction
  kDetach,    // forget the client's breakpoints and run on without it
  kKill,      // end the run
};

struct StubReply {
  // A plain reply converts, so that a handler can return its text.
  StubReply(std::string text) : reply(std::move(text)) {}
  StubReply(std::optional<std::string> text, Resume then, bool no_ack = false)
      : reply(std::move(text)), resume(then), start_no_ack(no_ack) {}

  std::optional<std::string> reply;  // the reply's body; none for a packet that takes no reply (k)
  std::vector<std::string> output;   // text for GDB's console, sent as O packets before the reply
  Resume resume = Resume::kNone;
  bool start_no_ack = false;  // acknowledgements end after this reply
};

// Signals of the stop replies.
inline constexpr int kSigInt = 2;
inline constexpr int kSigTrap = 5;
inline constexpr int kSigSegv = 11;

class GdbStub final : public DebugPoints {
 public:
  // `packet_size` is the largest packet body the stub takes, announced in qSupported.
  GdbStub(QorBoard& board, std::size_t packet_size);

  StubReply handle(std::string_view packet);

  // The board's history: with one the stub offers GDB's reverse commands.
  void set_history(History* history);
  // The stop reply of a debug event; `interrupted` for a halt the client asked for (0x03).
  std::string stop_reply(const m3::DebugStop& stop, bool interrupted) const;
  // The stop reply of a run under the history, with what GDB prints before it.
  StubReply history_reply(const HistoryStop& stop, bool interrupted) const;
  // The reply to '?': why the core is halted now.
  void set_last_stop(std::string reply) { last_stop_ = std::move(reply); }
  // Removes every breakpoint and watchpoint the client set (it detached or went away).
  void clear_points();
  bool breakpoint_at(std::uint32_t address) const override { return breakpoints_.contains(address & ~1u); }
  // Takes the client's points out of the core and puts them back, for the history's own runs.
  void set_points_active(bool active) override;
  bool step_takes_interrupts() const { return monitor_.step_takes_interrupts(); }

 private:
  using Watch = std::tuple<std::uint32_t, std::uint32_t, m3::WatchKind>;

  StubReply query(std::string_view packet);
  StubReply verbose(std::string_view packet);
  std::string read_registers() const;
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view number) const;
  std::string write_register(std::string_view assignment);
  std::optional<std::uint32_t> register_value(std::uint32_t number) const;
  bool set_register(std::uint32_t number, std::uint32_t value);
  std::string read_memory(std::string_view arguments) const;
  std::string write_memory(std::string_view arguments, bool binary);
  std::string point(std::string_view arguments, bool insert);
  StubReply resume(std::string_view arguments, bool step);
  StubReply vcont(std::string_view actions);
  StubReply transfer_features(std::string_view arguments) const;
  // One part of a qXfer document: `range` is "OFFSET,LENGTH".
  static StubReply transfer(std::string_view xml, std::string_view range);
  StubReply monitor(std::string_view hex);
  StubReply reverse(std::string_view packet);
  // The debugger changed the board: a recorded future no longer follows.
  void changed_board();

  m3::CortexM3& core_;
  DebugMemory memory_;
  MonitorCommands monitor_;
  History* history_ = nullptr;
  std::size_t packet_size_;
  std::string last_stop_;
  std::set<std::uint32_t> breakpoints_;
  std::set<Watch> watchpoints_;
};

}  // namespace qor::sim::debug
