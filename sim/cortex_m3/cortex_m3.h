#pragma once
// The Cortex-M3 core of the STM32F103: an ARMv7-M instruction-set simulator
// that runs the firmware image against the board's models. Flash and SRAM are
// its own memory; every other access goes through the board's bus. Exceptions
// follow the architecture (stacking, EXC_RETURN, tail-chaining, faults and
// escalation, lockup), with their state kept by the NVIC model. Time is the
// instructions' cycles plus the cycles the bus charges.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/interrupts.h"
#include "sim/core/memory_port.h"
#include "sim/core/sim_log.h"
#include "sim/cortex_m3/arch.h"
#include "sim/cortex_m3/arch_state.h"
#include "sim/cortex_m3/flash_fetch.h"
#include "sim/cortex_m3/instruction.h"
#include "sim/mcu/flash.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/scb.h"

namespace qor::sim::m3 {

inline constexpr std::uint32_t kFlashBase = 0x0800'0000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kSramBase = 0x2000'0000;
inline constexpr std::uint32_t kSramSize = 64 * 1024;
inline constexpr std::uint32_t kSramBitbandBase = 0x2200'0000;
inline constexpr std::uint32_t kSystemMemoryBase = 0x1FFF'F000;
inline constexpr std::uint32_t kSystemMemorySize = 0x810;  // boot loader, option bytes
inline constexpr std::uint32_t kFlashLineShift = 3;        // the flash interface reads 64-bit lines
inline constexpr std::uint32_t kCodeLineShift = 5;         // SRAM code invalidation granule
// Decoded code is kept in pages of 2 KB of flash or SRAM, each made when code
// in it is first fetched.
inline constexpr std::uint32_t kCodePageShift = 11;
inline constexpr std::uint32_t kCodePageSlots = (1u << kCodePageShift) / 2;  // one per halfword
inline constexpr std::uint32_t kCodePages = (kFlashSize + kSramSize) >> kCodePageShift;
// Pipeline refill after a taken branch, in cycles.
inline constexpr int kBranchRefill = 2;

// Counts of what the core did, for the run's statistics.
struct CoreStats {
  std::uint64_t instructions = 0;    // including the passes of skipped idle loops
  std::uint64_t cycles = 0;          // HCLK cycles while awake, including bus waits
  std::uint64_t skipped_cycles = 0;  // cycles of idle-loop passes not executed one by one
  std::uint64_t sleep_cycles = 0;    // cycles asleep in WFI or WFE
  std::uint64_t skipped_passes = 0;
  std::uint64_t skipped_instructions = 0;  // of those passes
  std::uint64_t hard_faults = 0;
  std::uint64_t bus_faults = 0;
  std::uint64_t usage_faults = 0;
  std::uint64_t mem_manage_faults = 0;
  std::uint64_t lockups = 0;
};

// What stops the core for a debugger.
enum class DebugEvent : std::uint8_t {
  kStep,                   // the single step is done
  kBreakpoint,             // a breakpoint's address was reached (the instruction has not run)
  kWatchpoint,             // a watched access is about to happen (the instruction has not completed)
  kHaltRequest,            // request_halt(): stopped at the next instruction boundary
  kBreakpointInstruction,  // a BKPT that is not a semihosting call
  kStopped,                // the core no longer executes (lockup): stop_reason() says why
};
enum class WatchKind : std::uint8_t { kWrite = 1, kRead = 2, kAccess = 3 };
struct DebugStop {
  DebugEvent event = DebugEvent::kStep;
  std::uint32_t address = 0;  // the watched address that was accessed
  WatchKind kind = WatchKind::kWrite;
};

// A synchronous fault raised while executing an instruction.
struct Fault {
  int exception;              // MemManage, BusFault or UsageFault (HardFault for vector reads)
  std::uint32_t status;       // CFSR bits (HFSR bits for a HardFault)
  std::uint32_t address = 0;  // BFAR when address_valid
  bool address_valid = false;
  std::string detail;  // what the simulator saw, for the diagnostic line
};

class CortexM3 : public ExecutionState {
 public:
  struct Board {
    VirtualClock& clock;
    ClockTree& tree;
    Bus& bus;
    Nvic& nvic;
    Scb& scb;
    FlashInterface& flash;
    SimLog& log;
  };
  // What a BKPT 0xAB asks: the semihosting service returns r0 (or ends the run).
  using SemihostingCall = std::function<std::uint32_t(CortexM3& core, std::uint32_t operation, std::uint32_t argument)>;

  explicit CortexM3(Board board);
  ~CortexM3() override;
  CortexM3(const CortexM3&) = delete;
  CortexM3& operator=(const CortexM3&) = delete;

  // ---- Loader and test face ----
  // Copies bytes into flash (at 0x0800_0000 or its alias at 0) or SRAM; false
  // when a byte falls outside both.
  bool load(std::uint32_t address, const std::uint8_t* data, std::size_t size);
  // Power-on reset of the core: MSP and PC from the vector table at 0.
  void reset();
  // Runs until something stops the simulation (a SimulationStop unwinds it).
  [[noreturn]] void run();
  // The memory port DMA channels use on this board.
  MemoryPort& memory_port();
  void set_semihosting(SemihostingCall call) { semihosting_ = std::move(call); }
  // Idle loops skipped in whole passes (on by default); off for the equivalence test.
  void set_idle_skip(bool on) { idle_skip_ = on; }
  // Coverage: with a map of one byte per flash halfword (kFlashSize / 2), each
  // instruction executed in flash marks its first halfword: kFellThrough when
  // the next instruction was the one after it, kJumped when it was elsewhere.
  static constexpr std::uint8_t kFellThrough = 1;
  static constexpr std::uint8_t kJumped = 2;
  void set_coverage_map(std::uint8_t* map) { coverage_ = map; }

  // The core's own memory (flash, SRAM, and for reads the system memory's
  // registers) by target address, without side effects or time (semihosting,
  // a debugger, diagnostics); false outside it. A write is seen by the code
  // and the idle loops as any store is.
  bool read_memory(std::uint32_t address, void* data, std::size_t size) const;
  bool write_memory(std::uint32_t address, const void* data, std::size_t size);
  bool write_memory(std::uint32_t address, std::uint32_t word) { return write_memory(address, &word, 4); }
  std::uint32_t reg(int n) const { return n == 15 ? arch_.pc : arch_.r[static_cast<std::size_t>(n)]; }
  std::uint32_t xpsr() const { return arch_.xpsr(); }
  std::uint32_t msp() const { return arch_.msp(); }
  std::uint32_t psp() const { return arch_.psp(); }
  std::uint32_t control() const { return arch_.control(); }
  // The architectural registers as a whole.
  const ArchState& arch() const { return arch_; }
  bool primask() const { return arch_.primask; }
  bool faultmask() const { return arch_.faultmask; }
  std::uint8_t basepri() const { return arch_.basepri; }
  // What the core did so far; its cycles are those of its time awake.
  CoreStats stats() const;
  // After the architectural state, the flash-fetch state or memory was put
  // back from a snapshot (while the core is not running): drops the decoded
  // code, which is derived from memory, and looks at pending exceptions and
  // idle loops afresh.
  void state_restored();
  // Why the core no longer executes (lockup, a breakpoint with no debugger), or empty.
  const std::string& stop_reason() const { return stop_reason_; }
  // Called once when the core stops executing.
  void on_stop(std::function<void(const std::string&)> listener) { stop_listener_ = std::move(listener); }

  int current_exception() const override { return static_cast<int>(arch_.ipsr); }

  // ---- Debug face: a debugger stub drives the core through these ----
  // Runs until a debug event and returns it; time then stands still until the
  // next call. A SimulationStop still ends the run by exception. With
  // `single_step` exactly one instruction runs, or, with
  // `step_takes_interrupts`, a pending exception that may pre-empt is entered
  // instead. A continue starts by stepping over a breakpoint at the PC.
  DebugStop debug_run(bool single_step, bool step_takes_interrupts);
  // Stops a debug_run at the next instruction boundary (called from a clock event).
  void request_halt() {
    halt_requested_ = true;
    deadline_ = 0;
  }
  // With a debugger attached, a BKPT and a lockup stop debug_run instead of halting silently.
  void set_debugger_attached(bool attached) { debugger_attached_ = attached; }
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  // Register writes as a debugger makes them while the core is halted.
  void set_reg(int n, std::uint32_t value);
  void set_xpsr(std::uint32_t value);  // flags, IT state and T; IPSR follows the exceptions
  void set_msp(std::uint32_t value);
  void set_psp(std::uint32_t value);
  void set_primask(bool on) {
    arch_.primask = on;
    deadline_ = 0;
  }
  void set_faultmask(bool on) {
    arch_.faultmask = on;
    deadline_ = 0;
  }
  void set_basepri(std::uint8_t value) {
    arch_.basepri = value & 0xF0u;
    deadline_ = 0;
  }
  void set_control(std::uint32_t value);
  // A debugger changed a peripheral or the NVIC: pending exceptions and idle
  // loops are looked at afresh before the next instruction.
  void outside_state_changed();

  // ---- Snapshot face ----
  // SRAM, the registers, the exclusive monitor, sleep, time, the fetch unit and
  // the retired instruction count. Flash is the image's (the board keeps
  // programmed flash), decodes are rebuilt. Restore only while not executing.
  void list_state(StateList& list);

 private:
  friend struct Executor;
  class CorePort;
  class IdleLoop;
  struct DebugBreak {
    DebugStop stop;
  };
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    WatchKind kind;
  };
  // One instruction for a debugger's step (the real one at a breakpoint).
  DebugStop debug_step(bool take_interrupts);
  struct CodePage {
    std::array<Op, kCodePageSlots> ops;
  };
  // The index of `address` in the decoded code (flash offsets, then SRAM's),
  // or kNoCode where no code can be fetched.
  static constexpr std::uint32_t kNoCode = 0xFFFF'FFFF;
  static std::uint32_t code_index(std::uint32_t address);
  // The decoded slot at a code index, or null while its page was never fetched.
  Op* code_slot(std::uint32_t index, bool in_it) const;
  Op* slot_at(std::uint32_t address, bool in_it);
  void drop_decoded(std::uint32_t first_index, std::uint32_t end_index);
  bool is_breakpoint(std::uint32_t address) const;
  void check_watch(std::uint32_t address, unsigned size, bool is_write);
  void update_fast_limits();
  static void breakpoint_hit(CortexM3& core, const Op& op);

  // ---- execution ----
  void run_slice();
  // Brings the board's clock up to the core's time, running the events due.
  void sync_clock();
  void service();
  void step();
  Op& fetch_fast();
  // Runs straight-line code from PC while nothing asks for a look between
  // instructions: no event due, no IT block, no idle-loop watch, no coverage.
  void run_straight();
  void execute(Op& op);
  void mark_coverage(const Op& op);
  void step_in_it_block(Op& op);
  // Adds the cycles awake so far at the current HCLK period (before it changes).
  void fold_cycles();
  Op& fetch(std::uint32_t pc, bool in_it);
  Op& decode_at(Op& slot, std::uint32_t pc, bool in_it, std::uint32_t index);
  void flash_line(std::uint32_t line_address);
  [[noreturn]] void fetch_fault(std::uint32_t pc);

  // ---- memory ----
  // A data access by an instruction: aligned SRAM inline, the rest (flash,
  // unaligned, bit-band, the bus) out of line. Multiple, dual and exclusive
  // accesses are `aligned_only`: they fault when unaligned whatever CCR says.
  std::uint32_t read(std::uint32_t address, unsigned size, bool aligned_only) {
    const std::uint32_t offset = address - kSramBase;
    if (offset < sram_read_limit_ && (address & (size - 1)) == 0) [[likely]] {
      const std::uint8_t* p = sram_base_ + offset;
      if (size == 4) return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | std::uint32_t{p[3]} << 24;
      if (size == 2) return static_cast<std::uint32_t>(p[0] | p[1] << 8);
      return p[0];
    }
    return read_other(address, size, aligned_only);
  }
  void write(std::uint32_t address, std::uint32_t value, unsigned size, bool aligned_only) {
    const std::uint32_t offset = address - kSramBase;
    if (offset < sram_write_limit_ && (address & (size - 1)) == 0) [[likely]] {
      std::uint8_t* p = sram_base_ + offset;
      for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
      if (sram_code_lines_base_[offset >> 5]) [[unlikely]]
        sram_written(offset, size);
      return;
    }
    write_other(address, value, size, aligned_only);
  }
  std::uint32_t read_other(std::uint32_t address, unsigned size, bool aligned_only);
  void write_other(std::uint32_t address, std::uint32_t value, unsigned size, bool aligned_only);
  std::uint32_t read_slow(std::uint32_t address, unsigned size);
  void write_slow(std::uint32_t address, std::uint32_t value, unsigned size);
  std::uint32_t bus_read(std::uint32_t address, unsigned size);
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned size);
  void sram_written(std::uint32_t offset, unsigned size);
  void flash_changed(std::uint32_t offset, std::uint32_t size);
  [[noreturn]] void unaligned(std::uint32_t address);
  [[noreturn]] void bus_error(std::uint32_t address, bool is_write, const std::string& detail);
  void check_privileged_access(std::uint32_t address, bool is_write);

  // ---- registers ----
  void write_pc_branch(std::uint32_t target) {  // B, BL, ALU writes: bit 0 ignored
    next_pc_ = target & ~1u;
    extra_cycles_ += kBranchRefill;
  }
  void write_pc_interworking(std::uint32_t target);  // BX, BLX, LDR/POP/LDM: bit 0 is T

  // ---- exceptions ----
  int execution_priority() const;
  // The execution priority as it would be with PRIMASK clear: what wakes the core from WFI.
  int execution_priority_ignoring_primask() const;
  void check_pending();
  bool take_pending(int boundary_priority);
  // The handler a fault goes to: the fault itself, HardFault, or 0 (lockup).
  int fault_target(int exception);
  void enter_exception(int exception, std::uint32_t return_address);
  // Enters a handler on the frame already on the stack (after stacking, a tail-chain, INVPC).
  void enter_handler(int exception);
  void push_frame(std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  void invalid_return(std::uint32_t exc_return, const std::string& why);
  void take_fault(const Fault& fault);
  void raise_synchronous(int exception, std::uint32_t return_address);
  void lockup(const std::string& reason);
  void halt(const std::string& reason);
  // One log line; `instruction` is the faulting instruction's text when there is one.
  void report_fault(const Fault& fault, int taken_as, std::uint32_t pc, const std::string& instruction = "");
  // " (mnemonic operands)" of the instruction at `pc`, empty if it cannot be read.
  std::string instruction_text(std::uint32_t pc) const;
  std::string frame_text(std::uint32_t frame) const;
  // A byte of the system memory's registers (flash size, unique ID, option bytes); false elsewhere in it.
  static bool system_memory_byte(std::uint32_t address, std::uint8_t& byte);

  // ---- instructions with side effects beyond registers ----
  void supervisor_call(const Op& op);
  void breakpoint(const Op& op);
  void sleep(bool wait_for_event);
  // The event register, which SCR.SEVONPEND also sets on every new pending exception.
  bool event_pending() const;
  void consume_event();

  Board board_;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::array<std::unique_ptr<CodePage>, kCodePages> code_pages_;
  std::array<std::unique_ptr<CodePage>, kCodePages> it_code_pages_;  // the same code decoded inside an IT block
  std::vector<std::uint8_t> sram_code_lines_;                        // 32-byte lines of SRAM that hold decoded code
  std::unique_ptr<CorePort> port_;
  std::unique_ptr<IdleLoop> idle_;
  std::uint8_t* sram_base_ = nullptr;
  const std::uint8_t* flash_base_ = nullptr;
  std::uint8_t* sram_code_lines_base_ = nullptr;

  ArchState arch_;
  bool exclusive_ = false;
  std::uint32_t exclusive_address_ = 0;
  bool event_register_ = false;
  std::uint64_t pend_events_seen_ = 0;

  // Execution bookkeeping.
  std::uint32_t next_pc_ = 0;
  int extra_cycles_ = 0;              // the current instruction's cycles beyond its base
  bool branched_ = false;             // the current instruction wrote PC
  bool it_touched_ = false;           // the current instruction set the IT state itself
  Previous previous_;                 // the instruction before this one, for load/store pipelining
  bool watching_idle_ = false;        // the idle-loop watch follows every instruction
  std::uint8_t* coverage_ = nullptr;  // see set_coverage_map()
  bool sleeping_ = false;
  bool sleep_on_event_ = false;
  std::string stop_reason_;
  std::function<void(const std::string&)> stop_listener_;
  SemihostingCall semihosting_;
  bool idle_skip_ = true;

  // Time.
  Ticks now_ = 0;
  Ticks deadline_ = 0;
  Ticks period_ = 0;  // ticks per HCLK cycle
  FlashFetch fetch_unit_;
  bool slow_stores_ = false;  // stores take the checked path (idle-loop watch)
  // Accesses to SRAM below these offsets take the inline path; 0 sends every
  // one through the checked path (idle-loop watch for stores, watchpoints).
  std::uint32_t sram_read_limit_ = kSramSize;
  std::uint32_t sram_write_limit_ = kSramSize;
  std::uint32_t flash_read_limit_ = kFlashSize;  // the same for data reads from flash
  // The debugger's state.
  bool debugger_attached_ = false;
  bool halt_requested_ = false;
  bool watching_access_ = false;  // stacking and unstacking are no watched accesses
  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  CoreStats stats_;  // all but the cycles, which follow from time
  std::uint64_t folded_cycles_ = 0;
  Ticks cycles_mark_ = 0;
  Ticks asleep_ticks_ = 0;  // time asleep or stopped
  Ticks asleep_mark_ = 0;
};

}  // namespace qor::sim::m3
