/*
 * Answers the text commands a GDB user types after `monitor`. `run` splits a line into a name and
 * an argument and picks the method, which returns the reply text, with false beside it when the
 * command is refused. Commands that let the board go on only set `resume` in their result and
 * leave the running to the caller. The history pointer may be null, so each command that uses it
 * checks first. Going to another moment and looking for a store both work by replay inside the
 * history.
 */
#include "sim/debug/monitor_commands.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "sim/core/interrupts.h"
#include "sim/cortex_m3/arch.h"

namespace qor::sim::debug {
namespace {

// Also appended to the reply for an unknown command, so a new command needs its line here as well
// as its entry in `run`.
constexpr const char* kHelp =
    "monitor reset [halt]  power-on reset of the whole board; the core waits at the reset vector\n"
    "monitor reset run     power-on reset, then the board runs on (GDB still shows it halted)\n"
    "monitor halt          the core is halted already while GDB talks to it: says where\n"
    "monitor resume        the board runs on (GDB still shows it halted; its next command halts it)\n"
    "monitor time          virtual time, the core's cycles and instructions\n"
    "monitor stats         what the core has done: instructions, cycles, exceptions, faults\n"
    "monitor step-irq on|off  whether a single step may enter a pending interrupt (default off)\n"
    "monitor history       the span of virtual time kept for reverse commands and the memory it holds\n"
    "monitor who-wrote ADDR [LEN]  the last store to ADDR (LEN bytes, default 1) before this moment\n"
    "monitor goto SECONDS  the board to that moment of its history (then: maintenance flush register-cache)\n"
    "monitor help          this text\n";

// Text of nothing but blanks gives an empty view. The result points into the caller's text and
// must not outlive it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Cuts the result at 255 characters without a sign of it, so long replies are put together from
// several calls. The values go through C varargs: a `std::string` has to be passed as `c_str()`,
// and 64-bit counts are cast to match `%llu`.
std::string format(const char* pattern, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Numbers below `kSystemExceptions` have names in the table; from there on interrupts count from
// zero, so `kSystemExceptions` itself is IRQ0 and `kSystemExceptions` + 28 is IRQ28.
std::string exception_label(int exception) {
  if (exception < kSystemExceptions) return std::string(m3::kSystemExceptionNames[exception]);
  return "IRQ" + std::to_string(exception - kSystemExceptions);
}

}  // namespace

// "who-wrote 0x20000000 4" gives the name "who-wrote" and the argument "0x20000000 4", which the
// method splits further. Commands that take an argument are tried first, the rest through the
// table.
MonitorResult MonitorCommands::run(std::string_view line) {
  line = trim(line);
  const auto space = line.find_first_of(" \t");
  const std::string_view name = line.substr(0, space);
  const std::string_view argument = space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
  if (name == "reset") return reset(argument);
  if (name == "step-irq") return step_irq(argument);
  if (name == "who-wrote") return who_wrote(argument);
  if (name == "goto") return go_to(argument);
  using Command = MonitorResult (MonitorCommands::*)();
  // Commands without arguments. The empty name is a bare `monitor`, which gets the help text.
  const std::pair<std::string_view, Command> plain[] = {
      {"halt", &MonitorCommands::halt},   {"resume", &MonitorCommands::resume},   {"time", &MonitorCommands::time},
      {"stats", &MonitorCommands::stats}, {"history", &MonitorCommands::history}, {"help", &MonitorCommands::help},
      {"", &MonitorCommands::help}};
  for (const auto& [command, run] : plain) {
    if (name != command) continue;
    if (!argument.empty()) return {"monitor " + std::string(name) + " takes no argument\n", false};
    return (this->*run)();
  }
  return {"unknown monitor command '" + std::string(line) + "'\n" + kHelp, false};
}

// An empty mode means the same as `halt`. The mode is checked before the board is touched, so a
// mistyped one resets nothing.
MonitorResult MonitorCommands::reset(std::string_view mode) {
  const bool run = mode == "run";
  if (!run && !mode.empty() && mode != "halt") {
    return {"monitor reset: expected halt or run, not '" + std::string(mode) + "'\n", false};
  }
  board_.power_on_reset();
  // What came before the reset is another run: the history starts again here.
  std::string error;
  // The history has to start after the reset, since its first snapshot is of the board as it
  // stands. When that snapshot fails the reset still counts: the reason is only logged, and the
  // history begins at the first snapshot that can be taken.
  if (history_ != nullptr && !history_->start(error)) board_.log().warn("gdb", "the history after the reset: " + error);
  const m3::CortexM3& core = *board_.core();
  MonitorResult result{
      format("board reset to its power-on state at %.6f s of virtual time; the core %s the reset "
             "vector: pc 0x%08x, sp 0x%08x\n",
             to_seconds(board_.now()), run ? "runs from" : "waits at", core.reg(15), core.reg(13))};
  result.resume = run;
  return result;
}

// Changes nothing: it only reports where the core stands.
MonitorResult MonitorCommands::halt() {
  const m3::CortexM3& core = *board_.core();
  return {format("the core is halted at pc 0x%08x, %.6f s of virtual time\n", core.reg(15), to_seconds(board_.now()))};
}

MonitorResult MonitorCommands::resume() {
  MonitorResult result{
      format("the board runs on from pc 0x%08x; GDB's next command halts it\n", board_.core()->reg(15))};
  result.resume = true;
  return result;
}

MonitorResult MonitorCommands::time() {
  const m3::CoreStats stats = board_.core()->stats();
  const double hclk_mhz = static_cast<double>(board_.clock_tree().hz().hclk_hz) / 1e6;
  return {format("virtual time %.9f s; the core: %llu cycles awake, %llu instructions; HCLK %.3f MHz\n",
                 to_seconds(board_.now()), static_cast<unsigned long long>(stats.cycles),
                 static_cast<unsigned long long>(stats.instructions), hclk_mhz)};
}

// Counters are read, not cleared, so asking twice without running the board gives the same
// figures.
MonitorResult MonitorCommands::stats() {
  const m3::CoreStats s = board_.core()->stats();
  auto n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  std::string out;
  out += format("instructions %llu (%llu of them in %llu idle-loop passes skipped whole)\n", n(s.instructions),
                n(s.skipped_instructions), n(s.skipped_passes));
  // The ratio is printed as 0 before the first instruction, which avoids dividing by zero. 300
  // cycles awake over 200 instructions print as 1.500; cycles asleep are not in it.
  out += format("cycles %llu awake (%llu skipped), %llu asleep; %.3f cycles per instruction\n", n(s.cycles),
                n(s.skipped_cycles), n(s.sleep_cycles),
                s.instructions == 0 ? 0.0 : static_cast<double>(s.cycles) / static_cast<double>(s.instructions));
  out += format("faults: hard %llu, bus %llu, usage %llu, mem_manage %llu; lockups %llu\n", n(s.hard_faults),
                n(s.bus_faults), n(s.usage_faults), n(s.mem_manage_faults), n(s.lockups));
  std::string taken;
  // Starts at 1 because exception number 0 does not exist on this core. Exceptions never taken are
  // left out, giving for example "exceptions taken: IRQ28 4, IRQ37 1".
  for (int exception = 1; exception < kVectorCount; ++exception) {
    const std::uint64_t count = board_.nvic().taken(exception);
    if (count == 0) continue;
    taken += (taken.empty() ? " " : ", ") + exception_label(exception) + " " + std::to_string(count);
  }
  out += "exceptions taken:" + (taken.empty() ? std::string(" none") : taken) + "\n";
  out += format("clock events %llu\n", n(board_.clock().events_run()));
  return {out};
}

// Without an argument the setting stays as it is and is only reported; a wrong word leaves it
// alone too.
MonitorResult MonitorCommands::step_irq(std::string_view argument) {
  if (argument == "on" || argument == "off") {
    step_irq_ = argument == "on";
  } else if (!argument.empty()) {
    return {"monitor step-irq: expected on or off, not '" + std::string(argument) + "'\n", false};
  }
  return {std::string("single steps ") + (step_irq_ ? "may enter a pending interrupt" : "take no interrupt") + "\n"};
}

MonitorResult MonitorCommands::help() { return {kHelp}; }

namespace {

constexpr const char* kNoHistory = "no history is kept: reverse commands need --gdb or --history SIZE\n";

double mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1u << 20); }

// A number as GDB users write addresses: 0x hex, or decimal.
bool parse_number(std::string_view text, std::uint32_t& value) {
  // The size must be over 2, so a bare "0x" is read as decimal and refused at the `x`.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits(hex ? text.substr(2) : text);
  // Eight hex digits always fit in 32 bits, ten decimal ones may not: 4294967296 passes here and
  // is refused below by its value. The limit also keeps `strtoull` far from overflow.
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  // `strtoull` accepts a sign and would wrap "-1" round to a huge number, so signs are refused by
  // hand. `value` is written only on success.
  if (*end != '\0' || parsed > 0xFFFF'FFFFull || digits[0] == '-' || digits[0] == '+') return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

}  // namespace

MonitorResult MonitorCommands::history() {
  if (history_ == nullptr) return {kNoHistory};
  const HistoryFigures f = history_->figures();
  // Without a snapshot there is no kept span to print.
  if (f.snapshots == 0) return {"history: nothing kept yet: the board could not be saved so far\n"};
  std::string out = format(
      "history: %.6f s to %.6f s of virtual time (instructions %llu to %llu), %zu snapshots and %zu inputs\n",
      to_seconds(f.first.time), to_seconds(f.present.time), static_cast<unsigned long long>(f.first.instructions),
      static_cast<unsigned long long>(f.present.instructions), f.snapshots, f.inputs);
  out +=
      format("memory: %.1f MiB held of %.1f MiB allowed; a snapshot every %.3f ms of virtual time, thinned with age\n",
             mebibytes(f.bytes), mebibytes(history_->policy().memory), to_seconds(history_->policy().interval) * 1e3);
  const Moment now = history_->now();
  out += history_->in_past()
             ? format("now: %.6f s (instruction %llu), in the past: going forward replays until the present\n",
                      to_seconds(now.time), static_cast<unsigned long long>(now.instructions))
             : std::string("now: the present\n");
  return {out};
}

MonitorResult MonitorCommands::go_to(std::string_view argument) {
  const std::string text(argument);
  char* end = nullptr;
  // `end` stays null for empty text, so the check below has to test for that before it reads
  // `*end`.
  const double seconds = text.empty() ? -1 : std::strtod(text.c_str(), &end);
  // Written as `!(seconds >= 0)` so that "nan", which `strtod` accepts, is refused too. The upper
  // limit shuts out infinity and keeps the conversion to ticks from huge values.
  if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e9) {
    return {"monitor goto: expected a virtual time in seconds, not '" + text + "'\n", false};
  }
  if (history_ == nullptr) return {kNoHistory, false};
  std::string error;
  if (!history_->seek_time(static_cast<Ticks>(seconds * static_cast<double>(kTicksPerSecond)), error)) {
    return {"monitor goto " + text + ": " + error + "\n", false};
  }
  // The moment is read back from the board because the seek ends on an instruction boundary, which
  // may lie a little after the time asked for.
  const Moment now = history_->now();
  return {format("the board is at %.9f s of virtual time (instruction %llu), pc 0x%08x\n", to_seconds(now.time),
                 static_cast<unsigned long long>(now.instructions), board_.core()->reg(15))};
}

MonitorResult MonitorCommands::who_wrote(std::string_view arguments) {
  const auto space = arguments.find_first_of(" \t");
  const std::string_view address_text = arguments.substr(0, space);
  const std::string_view length_text =
      space == std::string_view::npos ? std::string_view{} : trim(arguments.substr(space));
  // The length stays 1 when none is given, which watches a single byte.
  std::uint32_t address = 0, length = 1;
  if (address_text.empty() || !parse_number(address_text, address)) {
    return {"monitor who-wrote: expected an address (0x hex or decimal), not '" + std::string(address_text) + "'\n",
            false};
  }
  if (!length_text.empty() && (!parse_number(length_text, length) || length == 0 || length > 0x1'0000)) {
    return {"monitor who-wrote: expected a length from 1 to 65536 bytes, not '" + std::string(length_text) + "'\n",
            false};
  }
  if (history_ == nullptr) return {kNoHistory, false};
  std::string error;
  const std::optional<StoreRecord> store = history_->last_store(address, length, error);
  // The error is looked at before the record: an empty record alone cannot tell a failed search
  // from one that found no store.
  if (!error.empty()) return {"monitor who-wrote: " + error + "\n", false};
  const HistoryFigures f = history_->figures();
  if (!store) {
    // The range is printed with its last byte included: address 0x20000000 with length 4 shows as
    // 0x20000000..0x20000003.
    return {format("no store to 0x%08x..0x%08x since the history's start at %.6f s of virtual time\n", address,
                   address + length - 1, to_seconds(f.first.time))};
  }
  // Channel 0 stands for the core, whose PC then names the storing instruction. For a DMA store
  // the PC only tells where the core was at that time, so the instruction's text is left out.
  const std::string by = store->dma_channel == 0
                             ? format("the core: pc 0x%08x, %s", store->pc, store->instruction.c_str())
                             : format("DMA2 channel %d (the core at pc 0x%08x)", store->dma_channel, store->pc);
  return {format("0x%08x last written at %.9f s of virtual time (instruction %llu) by %s\n", store->address,
                 to_seconds(store->at.time), static_cast<unsigned long long>(store->at.instructions), by.c_str())};
}

}  // namespace qor::sim::debug
