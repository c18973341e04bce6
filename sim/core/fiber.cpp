#include "sim/core/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/core/saved_bytes.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QOR_FIBER_ASAN 1
#else
#define QOR_FIBER_ASAN 0
#endif

#if !defined(__x86_64__)
#error "the firmware's stack switch below is written for x86-64 hosts"
#endif

// qor_fiber_switch(save, load): pushes the callee-saved registers, the SSE and
// x87 control words, stores the stack pointer in *save, takes `load` as the
// stack pointer and pops the same from there. The pushed words are all of a
// suspended context, so the stack's bytes and its pointer are the whole of it.
// The control words' slots are cleared first: the bytes around them would
// otherwise keep whatever an earlier, deeper frame left there.
extern "C" void qor_fiber_switch(void** save, void* load);
asm(R"(
  .text
  .p2align 4
  .globl qor_fiber_switch
  .hidden qor_fiber_switch
  .type qor_fiber_switch, @function
qor_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushq $0
  pushq $0
  stmxcsr 8(%rsp)
  fnstcw (%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr 8(%rsp)
  fldcw (%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size qor_fiber_switch, .-qor_fiber_switch
)");

namespace qor::sim {
namespace {

constexpr std::size_t kGuardSize = std::size_t{64} * 1024;  // below the stack: an overflow faults
constexpr std::uint32_t kSavedTag = 0x51464942;             // "QFIB"
constexpr std::uint32_t kDefaultMxcsr = 0x1F80;
constexpr std::uint16_t kDefaultFpuControl = 0x037F;
// MXCSR's sticky exception flags say only which inexact or other results came
// before, on whichever path: they are not part of the firmware's position.
constexpr std::uint32_t kMxcsrExceptionFlags = 0x3F;
constexpr std::size_t kMxcsrSlot = 8;  // in the switch's frame, above the x87 control word

// The main context's stack pointer while the fiber runs. Process-wide: one main context.
void* main_sp = nullptr;
#if QOR_FIBER_ASAN
const void* main_stack_bottom = nullptr;
std::size_t main_stack_size = 0;
void* fiber_fake_stack = nullptr;
#endif

unsigned char* stack_bottom() { return reinterpret_cast<unsigned char*>(Fiber::kStackBase); }
unsigned char* stack_top() { return stack_bottom() + Fiber::kStackSize; }

// Maps the stack at its fixed place the first time it is needed.
void map_stack() {
  static const bool mapped = [] {
    void* guard = reinterpret_cast<void*>(Fiber::kStackBase - kGuardSize);
    void* got = mmap(guard, kGuardSize + Fiber::kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != guard || mprotect(guard, kGuardSize, PROT_NONE) != 0) {
      std::fprintf(stderr, "qor: cannot map the firmware's stack at %#lx\n",
                   static_cast<unsigned long>(Fiber::kStackBase));
      std::abort();
    }
    return true;
  }();
  (void)mapped;
}

void unpoison_stack() {
#if QOR_FIBER_ASAN
  __asan_unpoison_memory_region(stack_bottom(), Fiber::kStackSize);
#endif
}

// Clears the stack below `sp`, down to the deepest page the fiber ever
// reached (the lowest resident one): dead frames left there would otherwise
// show in the padding of later frames, and two runs from the same saved point
// would save different bytes for the same state.
void clear_dead_stack(unsigned char* sp) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  static std::array<unsigned char, Fiber::kStackSize / 4096> resident;
  const std::size_t pages = Fiber::kStackSize / page;
  if (pages > resident.size() || mincore(stack_bottom(), Fiber::kStackSize, resident.data()) != 0) return;
  std::size_t lowest = 0;
  while (lowest < pages && (resident[lowest] & 1) == 0) ++lowest;
  unsigned char* from = stack_bottom() + lowest * page;
  if (from >= sp) return;
#if QOR_FIBER_ASAN
  __asan_unpoison_memory_region(from, static_cast<std::size_t>(sp - from));
#endif
  std::memset(from, 0, static_cast<std::size_t>(sp - from));
}

void enter_fiber_stack([[maybe_unused]] void** fake_stack) {
#if QOR_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake_stack, stack_bottom(), Fiber::kStackSize);
#endif
}

void back_on_main_stack([[maybe_unused]] void* fake_stack) {
#if QOR_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

// `leaving` false: the fiber ends and its fake frames go with it.
void leave_fiber_stack([[maybe_unused]] bool leaving) {
#if QOR_FIBER_ASAN
  __sanitizer_start_switch_fiber(leaving ? &fiber_fake_stack : nullptr, main_stack_bottom, main_stack_size);
#endif
}

}  // namespace

void Fiber::switched_in() {
#if QOR_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fiber_fake_stack, &main_stack_bottom, &main_stack_size);
#endif
}

void Fiber::start(Entry entry) {
  map_stack();
  unpoison_stack();
  // The first switch pops this frame: the control words, six registers, then
  // returns into first_entry with the stack aligned as after a call.
  auto* top = reinterpret_cast<std::uint64_t*>(stack_top());
  std::uint64_t* frame = top - 10;
  std::memset(frame, 0, 10 * sizeof(std::uint64_t));
  frame[0] = kDefaultFpuControl;
  frame[1] = kDefaultMxcsr;
  frame[8] = reinterpret_cast<std::uint64_t>(&Fiber::first_entry);
  sp_ = frame;
  entry_ = entry;
  outcome_ = nullptr;
  state_ = State::kSuspended;
}

void Fiber::abandon() {
  state_ = State::kIdle;
  outcome_ = nullptr;
  sp_ = nullptr;
}

bool Fiber::resume(bool yield_soon) {
  if (state_ != State::kSuspended || running_ != nullptr) return false;
  running_ = this;
  state_ = State::kRunning;
  yield_requested_ = yield_soon;
  void* fake_stack = nullptr;
  enter_fiber_stack(&fake_stack);
  qor_fiber_switch(&main_sp, sp_);
  back_on_main_stack(fake_stack);
  return state_ == State::kSuspended;
}

void Fiber::yield() {
  if (running_ == nullptr) return;
  // Everything is read through running_ again after the switch: the fiber may
  // come back on another board, or in another process, with its stack put back.
  Fiber* self = running_;
  self->state_ = State::kSuspended;
  running_ = nullptr;
  yield_requested_ = false;
  leave_fiber_stack(true);
  qor_fiber_switch(&self->sp_, main_sp);
  switched_in();
}

void Fiber::first_entry() {
  switched_in();
  try {
    running_->entry_();
  } catch (...) {
    running_->outcome_ = std::current_exception();
  }
  Fiber* self = running_;
  self->state_ = State::kFinished;
  running_ = nullptr;
  yield_requested_ = false;
  leave_fiber_stack(false);
  void* dead = nullptr;
  qor_fiber_switch(&dead, main_sp);
  __builtin_unreachable();
}

bool Fiber::save(std::vector<std::uint8_t>& out, std::string& error) const {
  if (state_ == State::kRunning || state_ == State::kFinished) {
    error = state_ == State::kRunning ? "the firmware is running: it can be saved only while it waits at a bus access"
                                      : "the firmware has ended (a stop unwound it): there is no position to save";
    return false;
  }
#if QOR_FIBER_ASAN
  if (state_ == State::kSuspended && fiber_fake_stack != nullptr) {
    error = "the address sanitizer keeps the firmware's frames off its stack (detect_stack_use_after_return)";
    return false;
  }
#endif
  put_bytes(out, kSavedTag);
  put_bytes(out, static_cast<std::uint8_t>(state_));
  if (state_ == State::kIdle) return true;
  const auto* sp = static_cast<const unsigned char*>(sp_);
  const auto used = static_cast<std::uint64_t>(stack_top() - sp);
  put_bytes(out, reinterpret_cast<std::uint64_t>(sp_));
  put_bytes(out, reinterpret_cast<std::uint64_t>(entry_));
  const std::size_t at = out.size();
  out.resize(at + used);
  copy_unchecked(out.data() + at, sp, used);
  std::uint32_t mxcsr = 0;
  std::memcpy(&mxcsr, out.data() + at + kMxcsrSlot, sizeof mxcsr);
  mxcsr &= ~kMxcsrExceptionFlags;
  std::memcpy(out.data() + at + kMxcsrSlot, &mxcsr, sizeof mxcsr);
  clear_dead_stack(static_cast<unsigned char*>(sp_));
  return true;
}

bool Fiber::restore(std::span<const std::uint8_t>& in, std::string& error, bool apply) {
  if (running_ != nullptr) {
    error = "the firmware's position can be put back only from the main context";
    return false;
  }
  std::span<const std::uint8_t> rest = in;
  std::uint32_t tag = 0;
  std::uint8_t state = 0;
  if (!take_bytes(rest, tag) || tag != kSavedTag || !take_bytes(rest, state) ||
      (state != static_cast<std::uint8_t>(State::kIdle) && state != static_cast<std::uint8_t>(State::kSuspended))) {
    error = "the firmware's saved position is damaged";
    return false;
  }
  if (state == static_cast<std::uint8_t>(State::kIdle)) {
    if (apply) abandon();
    in = rest;
    return true;
  }
  std::uint64_t sp = 0;
  std::uint64_t entry = 0;
  if (!take_bytes(rest, sp) || !take_bytes(rest, entry)) {
    error = "the firmware's saved position is damaged";
    return false;
  }
  const auto bottom = reinterpret_cast<std::uint64_t>(stack_bottom());
  const auto top = reinterpret_cast<std::uint64_t>(stack_top());
  if (sp < bottom || sp >= top || sp % 8 != 0) {
    error = "the firmware's saved stack lies outside this executable's firmware stack";
    return false;
  }
  const std::uint64_t used = top - sp;
  if (rest.size() < used) {
    error = "the firmware's saved stack is cut short";
    return false;
  }
  in = rest.subspan(used);
  if (!apply) return true;
  map_stack();
  unpoison_stack();
  copy_unchecked(reinterpret_cast<unsigned char*>(sp), rest.data(), used);
  clear_dead_stack(reinterpret_cast<unsigned char*>(sp));
  sp_ = reinterpret_cast<void*>(sp);
  entry_ = reinterpret_cast<Entry>(entry);
  outcome_ = nullptr;
  state_ = State::kSuspended;
  return true;
}

}  // namespace qor::sim
