// What the firmware's register proxies and intrinsics call on the host: the bus
// and CPU of the active board. Also the reservation of the register window.

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "Libraries/device/qor_reg.h"
#include "Libraries/device/stm32f10x.h"
#include "sim/core/bus.h"
#include "sim/core/cpu.h"
#include "sim/core/fiber.h"
#include "sim/core/stop.h"

namespace qor::host {
namespace {

constexpr std::size_t kWindowSize = std::size_t{1} << 32;

// Keeps the 4 GiB window mapped without access, so nothing else is ever placed
// there and any access that bypasses a proxy faults at once.
struct WindowReservation {
  WindowReservation() {
    void* window = mmap(reinterpret_cast<void*>(kWindowBase), kWindowSize, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (window != reinterpret_cast<void*>(kWindowBase)) {
      std::fprintf(stderr, "qor: cannot reserve the register window at %#lx\n",
                   static_cast<unsigned long>(kWindowBase));
      std::abort();
    }
  }
};
const WindowReservation window_reservation;

sim::Bus& bus() {
  sim::Bus* active = sim::Bus::active();
  if (active == nullptr) throw sim::SimulationStop{1, "firmware register access with no board"};
  return *active;
}

sim::NativeCpu& cpu() {
  sim::NativeCpu* active = sim::NativeCpu::active();
  if (active == nullptr) throw sim::SimulationStop{1, "firmware ran with no board"};
  return *active;
}

std::uint32_t read_now(std::uint32_t address, unsigned size) { return bus().read(address, size); }
void write_now(std::uint32_t address, std::uint32_t value, unsigned size) { bus().write(address, value, size); }
void write_address_now(std::uint32_t address, std::uintptr_t pointer) { bus().write_address(address, pointer); }
std::uintptr_t read_address_now(std::uint32_t address) { return bus().read_address(address); }
void nop_now() { cpu().nop(); }
void wfi_now() { cpu().wait_for_interrupt(); }

// The firmware's clean points: before an access reaches any model, the board
// may take the firmware's turn (to save it, or to stop it where it can go on).
// Out of line, so that the common path stays a flag test and a tail call.
template <auto access, typename... Args>
[[gnu::noinline, gnu::cold]] auto after_clean_point(Args... args) {
  sim::Fiber::yield();
  return access(args...);
}

template <auto access, typename... Args>
auto via_clean_point(Args... args) {
  if (sim::Fiber::yield_requested()) [[unlikely]]
    return after_clean_point<access>(args...);
  return access(args...);
}

}  // namespace

std::uint32_t bus_read(std::uint32_t address, unsigned size) { return via_clean_point<read_now>(address, size); }
void bus_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  via_clean_point<write_now>(address, value, size);
}
void bus_write_address(std::uint32_t address, std::uintptr_t pointer) {
  via_clean_point<write_address_now>(address, pointer);
}
std::uintptr_t bus_read_address(std::uint32_t address) { return via_clean_point<read_address_now>(address); }

void disable_irq() { cpu().set_primask(true); }
void enable_irq() { cpu().set_primask(false); }
void nop() { via_clean_point<nop_now>(); }
void wfi() { via_clean_point<wfi_now>(); }

}  // namespace qor::host

// Firmware sources are built with -finstrument-functions on the host.
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void*, void*) {
  if (qor::sim::NativeCpu* cpu = qor::sim::NativeCpu::active()) cpu->function_entered();
}
extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
