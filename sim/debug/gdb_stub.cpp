/*
 * Decodes a packet by its first letter, acts on the core, the memory or the monitor at once, and
 * hands back the answer. Forward running is left to the caller: a continue or step returns a
 * Resume value without reply text, and the caller later turns the debug event into a stop reply
 * with stop_reply() or history_reply(). Register and memory writes made here end in
 * changed_board(), so that a recorded future is dropped. The client's breakpoints and watchpoints
 * are held both in the sets and in the core, and the two must change together. An empty reply
 * tells GDB that a packet is not supported.
 */
#include "sim/debug/gdb_stub.h"

#include <algorithm>
#include <cstdio>

#include "sim/debug/memory_map.h"
#include "sim/debug/rsp_framer.h"
#include "sim/debug/target_description.h"

namespace qor::sim::debug {
namespace {

// Goes into each stop reply ahead of any extra field; the id must match the one qC and
// qfThreadInfo give.
constexpr const char* kThread = "thread:1;";
constexpr const char* kError = "E01";
constexpr const char* kMemoryError = "E14";  // EFAULT: nothing answers at the address
// Four bytes at two hex digits each.
constexpr std::size_t kHexPerRegister = 8;
// A G packet carries at least r0..pc and xpsr.
constexpr std::size_t kMinimumGRegisters = 17;

// Z and z types.
constexpr std::uint32_t kSoftwareBreakpoint = 0;
constexpr std::uint32_t kHardwareBreakpoint = 1;
constexpr std::uint32_t kWriteWatchpoint = 2;
constexpr std::uint32_t kReadWatchpoint = 3;
constexpr std::uint32_t kAccessWatchpoint = 4;

// A text shorter than the prefix yields a shorter substr, which compares unequal, so no length
// check is needed.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A register's value as the g packet carries it: four bytes, low byte first.
std::string register_hex(std::uint32_t value) {
  // For example 0x08000100 goes out as "00010008".
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return to_hex(std::string_view(bytes, 4));
}

// Takes exactly eight hex digits, low byte first. On failure `value` keeps what it held.
bool parse_register_hex(std::string_view hex, std::uint32_t& value) {
  std::string bytes;
  if (hex.size() != kHexPerRegister || !from_hex(hex, bytes)) return false;
  value = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes above
  // it.
  for (int i = 0; i < 4; ++i)
    value |= std::uint32_t{static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)])} << (8 * i);
  return true;
}

// "A,B" as two hex numbers; `rest` gets what follows B (from the first ':' or ';' on).
bool parse_pair(std::string_view text, std::uint32_t& first, std::uint32_t& second, std::string_view* rest = nullptr) {
  // "20000000,4:aabb" gives 0x20000000 and 4, with ":aabb" in `rest`. The separator stays in
  // `rest`, so the caller can check which one it was.
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  auto end = text.find_first_of(":;", comma + 1);
  if (end == std::string_view::npos) end = text.size();
  if (rest != nullptr) *rest = text.substr(end);
  return parse_hex32(text.substr(0, comma), first) && parse_hex32(text.substr(comma + 1, end - comma - 1), second);
}

// Signal 5 with the extra text "watch:20000010;" gives "T05thread:1;watch:20000010;".
std::string stop_text(int signal, std::string_view extra = {}) {
  char head[8];
  std::snprintf(head, sizeof head, "T%02x", signal);
  return std::string(head) + kThread + std::string(extra);
}

}  // namespace

// The board must already have its core, which is dereferenced here, and must outlive the stub,
// which keeps a reference to it. The first stop is a SIGTRAP, so '?' has an answer before anything
// has run.
GdbStub::GdbStub(QorBoard& board, std::size_t packet_size)
    : core_(*board.core()),
      memory_(core_, board.bus()),
      monitor_(board),
      packet_size_(packet_size),
      last_stop_(stop_text(kSigTrap)) {}

StubReply GdbStub::handle(std::string_view packet) {
  // Also keeps packet[0] below within bounds.
  if (packet.empty()) return {""};
  const std::string_view rest = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return {last_stop_};
    case 'g':
      return {read_registers()};
    case 'G':
      return {write_registers(rest)};
    case 'p':
      return {read_register(rest)};
    case 'P':
      return {write_register(rest)};
    case 'm':
      return {read_memory(rest)};
    case 'M':
      return {write_memory(rest, false)};
    case 'X':
      return {write_memory(rest, true)};
    case 'c':
    case 's':
      return resume(rest, packet[0] == 's');
    case 'C':
    case 'S': {
      // The signal to deliver means nothing to a bare-metal core; an address may follow it.
      const auto semicolon = rest.find(';');
      // "C05;8000100" resumes at 0x8000100; with no semicolon the empty text means resuming at the
      // current pc.
      return resume(semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1),
                    packet[0] == 'S');
    }
    case 'b':
      // The whole packet goes along, since the second letter tells a step back from a continue
      // back.
      return reverse(packet);
    case 'Z':
    case 'z':
      return {point(rest, packet[0] == 'Z')};
    case 'H':  // thread selection: there is one thread
    case 'T':  // is the thread alive
      return {"OK"};
    case 'D':
      return {"OK", Resume::kDetach};
    case 'k':
      // The protocol has no answer to k, unlike vKill, which gets an OK.
      return {std::nullopt, Resume::kKill};
    case 'q':
    case 'Q':
      return query(packet);
    case 'v':
      return verbose(packet);
    default:
      return {""};
  }
}

StubReply GdbStub::query(std::string_view packet) {
  if (starts_with(packet, "qSupported")) {
    char features[160];
    // The reverse features are announced only while a history is set; without one, reverse() would
    // answer GDB's requests with an empty reply.
    std::snprintf(features, sizeof features,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+%s",
                  packet_size_, history_ != nullptr ? ";ReverseStep+;ReverseContinue+" : "");
    return {features};
  }
  if (packet == "QStartNoAckMode") return {"OK", Resume::kNone, true};
  // The number is the length of the prefix, so what remains is "target.xml:OFFSET,LENGTH". The
  // memory map below has no document name, so its prefix takes in the second colon too and leaves
  // just the range.
  if (starts_with(packet, "qXfer:features:read:")) return transfer_features(packet.substr(20));
  if (starts_with(packet, "qXfer:memory-map:read::")) return transfer(memory_map_xml(), packet.substr(23));
  if (starts_with(packet, "qRcmd,")) return monitor(packet.substr(6));
  if (starts_with(packet, "qAttached")) return {"1"};  // quitting GDB detaches instead of killing the run
  if (packet == "qC") return {"QC1"};
  // The thread list takes two packets: "m1" names the one thread, and "l" to the next query ends
  // the list.
  if (packet == "qfThreadInfo") return {"m1"};
  if (packet == "qsThreadInfo") return {"l"};
  if (starts_with(packet, "qSymbol")) return {"OK"};
  return {""};
}

StubReply GdbStub::verbose(std::string_view packet) {
  // GDB uses vCont only if all four of these actions are listed, although the signal forms act
  // here just like the plain ones.
  if (packet == "vCont?") return {"vCont;c;C;s;S"};
  if (starts_with(packet, "vCont;")) return vcont(packet.substr(6));
  if (starts_with(packet, "vKill")) return {"OK", Resume::kKill};
  return {""};
}

// ---- registers ----

std::optional<std::uint32_t> GdbStub::register_value(std::uint32_t number) const {
  // The core registers from r0 to pc go by their number; the special registers have numbers of
  // their own below. A number that matches none gives no value, which read_register() turns into
  // an error.
  if (number <= static_cast<std::uint32_t>(kRegPc)) return core_.reg(static_cast<int>(number));
  switch (static_cast<int>(number)) {
    case kRegXpsr:
      return core_.xpsr();
    case kRegMsp:
      return core_.msp();
    case kRegPsp:
      return core_.psp();
    case kRegPrimask:
      return core_.primask() ? 1u : 0u;
    case kRegBasepri:
      return core_.basepri();
    case kRegFaultmask:
      return core_.faultmask() ? 1u : 0u;
    case kRegControl:
      return core_.control();
    default:
      return std::nullopt;
  }
}

// Must know the same numbers as register_value(): write_registers() does not look at the result,
// so a register missing here would be dropped without an error.
bool GdbStub::set_register(std::uint32_t number, std::uint32_t value) {
  if (number <= static_cast<std::uint32_t>(kRegPc)) {
    core_.set_reg(static_cast<int>(number), value);
    return true;
  }
  switch (static_cast<int>(number)) {
    case kRegXpsr:
      core_.set_xpsr(value);
      return true;
    case kRegMsp:
      core_.set_msp(value);
      return true;
    case kRegPsp:
      core_.set_psp(value);
      return true;
    case kRegPrimask:
      core_.set_primask((value & 1u) != 0);
      return true;
    case kRegBasepri:
      // BASEPRI takes the low eight bits, so 0x120 is written as 0x20.
      core_.set_basepri(static_cast<std::uint8_t>(value));
      return true;
    case kRegFaultmask:
      core_.set_faultmask((value & 1u) != 0);
      return true;
    case kRegControl:
      core_.set_control(value);
      return true;
    default:
      return false;
  }
}

std::string GdbStub::read_registers() const {
  std::string hex;
  // The order of kGRegisters is the layout of the packet. The optional is dereferenced unchecked,
  // so each number in that list needs a case in register_value().
  for (const int number : kGRegisters) hex += register_hex(*register_value(static_cast<std::uint32_t>(number)));
  return hex;
}

std::string GdbStub::write_registers(std::string_view hex) {
  // A packet of 136 digits holds 17 registers, the fewest taken; a shorter one, or one that ends
  // inside a register, is refused.
  const std::size_t count = hex.size() / kHexPerRegister;
  if (hex.size() % kHexPerRegister != 0 || count < kMinimumGRegisters || count > kGRegisters.size()) return kError;
  // Everything is decoded before the first register is set, so a bad digit in the last value
  // leaves the core as it was.
  std::vector<std::uint32_t> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!parse_register_hex(hex.substr(i * kHexPerRegister, kHexPerRegister), values[i])) return kError;
  }
  // CONTROL first: its SPSEL decides which stack pointer sp names.
  const auto control = std::find(kGRegisters.begin(), kGRegisters.end(), kRegControl) - kGRegisters.begin();
  // A packet that ends before CONTROL leaves it unchanged. Otherwise the loop below writes it
  // again with the same value.
  if (static_cast<std::size_t>(control) < count) set_register(kRegControl, values[static_cast<std::size_t>(control)]);
  for (std::size_t i = 0; i < count; ++i) set_register(static_cast<std::uint32_t>(kGRegisters[i]), values[i]);
  changed_board();
  return "OK";
}

std::string GdbStub::read_register(std::string_view number) const {
  std::uint32_t n = 0;
  // Register numbers are hexadecimal: "f" asks for register 15.
  if (!parse_hex32(number, n)) return kError;
  const std::optional<std::uint32_t> value = register_value(n);
  return value ? register_hex(*value) : kError;
}

std::string GdbStub::write_register(std::string_view assignment) {
  // "3=78563412" sets register 3 to 0x12345678: the number is plain hex, the value is in target
  // byte order.
  const auto equals = assignment.find('=');
  std::uint32_t n = 0, value = 0;
  if (equals == std::string_view::npos || !parse_hex32(assignment.substr(0, equals), n) ||
      !parse_register_hex(assignment.substr(equals + 1), value)) {
    return kError;
  }
  if (!set_register(n, value)) return kError;
  // Reached only after a successful write, so a refused packet keeps the recorded future.
  changed_board();
  return "OK";
}

// ---- memory ----

std::string GdbStub::read_memory(std::string_view arguments) const {
  std::uint32_t address = 0, length = 0;
  if (!parse_pair(arguments, address, length)) return kError;
  // The reply carries two hex digits a byte and must fit the packet size.
  length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(packet_size_ / 2));
  // With a packet size of 0x4000 the length is at most 0x2000 here, however much was asked for,
  // which also bounds this buffer.
  std::string bytes(length, '\0');
  const std::size_t got = memory_.read(address, length, reinterpret_cast<std::uint8_t*>(bytes.data()));
  // A read that runs into unmapped space answers with the part before it.
  if (got == 0 && length != 0) return kMemoryError;
  bytes.resize(got);
  return to_hex(bytes);
}

std::string GdbStub::write_memory(std::string_view arguments, bool binary) {
  std::uint32_t address = 0, length = 0;
  std::string_view rest;
  // parse_pair() also ends the second number at a ';', so the ':' before the data has to be
  // checked here.
  if (!parse_pair(arguments, address, length, &rest) || rest.empty() || rest[0] != ':') return kError;
  std::string bytes;
  const std::string_view data = rest.substr(1);
  // The length is compared after decoding, because it counts memory bytes: M spends two digits on
  // a byte, and X two characters on an escaped one.
  if (!(binary ? RspFramer::unescape_binary(data, bytes) : from_hex(data, bytes)) || bytes.size() != length) {
    return kError;
  }
  if (!memory_.write(address, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) return kMemoryError;
  changed_board();
  return "OK";
}

// ---- breakpoints and watchpoints ----

std::string GdbStub::point(std::string_view arguments, bool insert) {
  // "2,20000010,4" is a write watchpoint on four bytes at 0x20000010. The last number is the
  // watched length; for a breakpoint it has to parse but is not used.
  const auto comma = arguments.find(',');
  std::uint32_t type = 0, address = 0, kind = 0;
  if (comma == std::string_view::npos || !parse_hex32(arguments.substr(0, comma), type) ||
      !parse_pair(arguments.substr(comma + 1), address, kind)) {
    return kError;
  }
  if (type == kSoftwareBreakpoint || type == kHardwareBreakpoint) {
    // Both kinds patch the core's decoded instruction, never flash.
    if (insert) {
      core_.add_breakpoint(address);
      // The set drops the Thumb bit, as breakpoint_at() does, so 0x8000101 and 0x8000100 name the
      // same breakpoint.
      breakpoints_.insert(address & ~1u);
    } else {
      core_.remove_breakpoint(address);
      breakpoints_.erase(address & ~1u);
    }
    return "OK";
  }
  m3::WatchKind watch;
  switch (type) {
    case kWriteWatchpoint:
      watch = m3::WatchKind::kWrite;
      break;
    case kReadWatchpoint:
      watch = m3::WatchKind::kRead;
      break;
    case kAccessWatchpoint:
      watch = m3::WatchKind::kAccess;
      break;
    default:
      return "";  // not supported
  }
  const Watch key{address, kind, watch};
  if (insert) {
    // A repeated insert reaches the core once, and a removal reaches it only for a watchpoint in
    // the set. One removal is therefore enough, however often GDB sent the insert.
    if (watchpoints_.insert(key).second) core_.add_watchpoint(address, kind, watch);
  } else if (watchpoints_.erase(key) != 0) {
    core_.remove_watchpoint(address, kind, watch);
  }
  return "OK";
}

// The sets stay as they are, so a later call with true can put the same points back, and
// breakpoint_at() still answers meanwhile. Calls must alternate, since nothing here checks whether
// the core already has a point.
void GdbStub::set_points_active(bool active) {
  for (const std::uint32_t address : breakpoints_) {
    if (active) {
      core_.add_breakpoint(address);
    } else {
      core_.remove_breakpoint(address);
    }
  }
  for (const auto& [address, length, kind] : watchpoints_) {
    if (active) {
      core_.add_watchpoint(address, length, kind);
    } else {
      core_.remove_watchpoint(address, length, kind);
    }
  }
}

void GdbStub::clear_points() {
  // The sets are the list of what to take out of the core, so they are emptied last.
  for (const std::uint32_t address : breakpoints_) core_.remove_breakpoint(address);
  for (const auto& [address, length, kind] : watchpoints_) core_.remove_watchpoint(address, length, kind);
  breakpoints_.clear();
  watchpoints_.clear();
}

// ---- run control ----

StubReply GdbStub::resume(std::string_view arguments, bool step) {
  // An address that does not parse is refused before pc is touched, and the core stays halted.
  if (!arguments.empty()) {
    std::uint32_t address = 0;
    if (!parse_hex32(arguments, address)) return {kError};
    // A moved pc leaves the recorded course, so it counts as a change to the board.
    core_.set_reg(kRegPc, address);
    changed_board();
  }
  return {std::nullopt, step ? Resume::kStep : Resume::kContinue};
}

StubReply GdbStub::vcont(std::string_view actions) {
  // One thread: a step anywhere in the list steps it, otherwise it continues.
  bool step = false;
  // Stays false for a list without a single action, such as ";", which is an error rather than a
  // continue.
  bool any = false;
  while (!actions.empty()) {
    const auto end = actions.find(';');
    const std::string_view action = actions.substr(0, end);
    // The rest is cut off before the action is looked at, so that skipping an empty action still
    // moves the loop on. "s:1;c" is taken as "s:1", then "c", and steps.
    actions = end == std::string_view::npos ? std::string_view{} : actions.substr(end + 1);
    if (action.empty()) continue;
    switch (action[0]) {
      case 's':
      case 'S':
        step = true;
        break;
      case 'c':
      case 'C':
        break;
      default:
        // One unknown action refuses the whole list; nothing has run yet at this point.
        return {kError};
    }
    any = true;
  }
  if (!any) return {kError};
  return {std::nullopt, step ? Resume::kStep : Resume::kContinue};
}

std::string GdbStub::stop_reply(const m3::DebugStop& stop, bool interrupted) const {
  switch (stop.event) {
    case m3::DebugEvent::kHaltRequest:
      // SIGINT tells the user that their own interrupt arrived; a halt for another reason, such as
      // a new connection, is a SIGTRAP.
      return stop_text(interrupted ? kSigInt : kSigTrap);
    case m3::DebugEvent::kWatchpoint: {
      const char* name = stop.kind == m3::WatchKind::kWrite  ? "watch"
                         : stop.kind == m3::WatchKind::kRead ? "rwatch"
                                                             : "awatch";
      char field[32];
      // GDB finds the watchpoint that was hit by this address, and the field's name tells it the
      // type.
      std::snprintf(field, sizeof field, "%s:%x;", name, stop.address);
      return stop_text(kSigTrap, field);
    }
    case m3::DebugEvent::kStopped:
      return stop_text(kSigSegv);
    case m3::DebugEvent::kStep:
    case m3::DebugEvent::kBreakpoint:
    case m3::DebugEvent::kBreakpointInstruction:
      break;
  }
  return stop_text(kSigTrap);
}

// ---- the history ----

void GdbStub::set_history(History* history) {
  history_ = history;
  // The monitor commands must work on the same history as the packets, so both pointers change
  // together.
  monitor_.set_history(history);
}

void GdbStub::changed_board() {
  // At the live end forget_future() returns at once; in the past it makes the current moment the
  // new present.
  if (history_ != nullptr) history_->forget_future();
}

StubReply GdbStub::reverse(std::string_view packet) {
  if (history_ == nullptr || (packet != "bs" && packet != "bc")) return {""};
  // Unlike a forward run, going back is finished when the call returns, so the stop is already in
  // this reply and the run loop stays halted.
  const HistoryStop stop = packet == "bs" ? history_->step_back() : history_->continue_back();
  return history_reply(stop, false);
}

StubReply GdbStub::history_reply(const HistoryStop& stop, bool interrupted) const {
  // Tested first, because at the beginning of the history the stop itself is not filled in. GDB
  // reports this field as the end of the reverse history.
  if (stop.at_begin) return {stop_text(kSigTrap, "replaylog:begin;")};
  m3::DebugStop debug;
  switch (stop.stop.kind) {
    case RunStop::Kind::kReached:
      debug.event = m3::DebugEvent::kStep;
      break;
    case RunStop::Kind::kBreakpoint:
      debug.event = m3::DebugEvent::kBreakpoint;
      break;
    case RunStop::Kind::kWatchpoint:
      debug = {m3::DebugEvent::kWatchpoint, stop.stop.address, stop.stop.watch};
      break;
    case RunStop::Kind::kHalted:
      debug.event = m3::DebugEvent::kHaltRequest;
      break;
    case RunStop::Kind::kStopped:
      // A drifted replay comes as kStopped too, but the program did not fail, so it is shown as a
      // plain SIGTRAP with the message on the console.
      debug.event = stop.drifted ? m3::DebugEvent::kStep : m3::DebugEvent::kStopped;
      break;
  }
  StubReply reply{stop_reply(debug, interrupted)};
  if (stop.drifted) reply.output.push_back("qor-sim: " + stop.message + "\n");
  return reply;
}

// ---- target description and monitor ----

StubReply GdbStub::transfer_features(std::string_view arguments) const {
  const auto colon = arguments.find(':');
  if (colon == std::string_view::npos || arguments.substr(0, colon) != "target.xml") return {"E00"};
  return transfer(target_xml(), arguments.substr(colon + 1));
}

StubReply GdbStub::transfer(std::string_view xml, std::string_view range) {
  std::uint32_t offset = 0, length = 0;
  if (!parse_pair(range, offset, length)) return {kError};
  // This test must come before substr, which throws for an offset beyond the end. For a text of
  // 100 bytes, "0,40" returns 64 bytes marked 'm' and "40,40" the last 36 marked 'l'.
  if (offset >= xml.size()) return {"l"};
  const std::string_view chunk = xml.substr(offset, length);
  // 'm': more follows, 'l': the last part.
  std::string reply(1, offset + chunk.size() >= xml.size() ? 'l' : 'm');
  // Offset and length count the text before escaping, which matches the bytes GDB has after
  // decoding.
  reply += RspFramer::escape_binary(chunk);
  return {reply};
}

StubReply GdbStub::monitor(std::string_view hex) {
  std::string line;
  if (!from_hex(hex, line)) return {kError};
  const MonitorResult result = monitor_.run(line);
  // Even a bad command ends in OK: an error reply would make GDB abort a batch script.
  StubReply reply{"OK", result.resume ? Resume::kRunOn : Resume::kNone};
  // The command's text travels as console output; the reply itself stays a bare OK.
  if (!result.output.empty()) reply.output.push_back(result.output);
  return reply;
}

}  // namespace qor::sim::debug
