#pragma once
// The core's architectural registers: R0-R15, the banked stack pointer, the
// xPSR's parts, the exception masks and CONTROL. Plain data, so that saving
// and restoring the core's state copies it whole.

#include <array>
#include <cstdint>
#include <utility>

#include "sim/cortex_m3/arch.h"

namespace qor::sim::m3 {

struct ArchState {
  std::array<std::uint32_t, 16> r{};  // r[13] is the current SP, r[15] PC + 4 while executing
  std::uint32_t pc = 0;
  std::uint32_t other_sp = 0;  // the banked SP not in use
  bool n = false, z = false, c = false, v = false, q = false;
  std::uint8_t it = 0;  // ITSTATE
  bool thumb = true;
  std::uint32_t ipsr = 0;
  bool primask = false, faultmask = false;
  std::uint8_t basepri = 0;
  bool npriv = false, spsel = false;
  bool using_psp = false;  // Thread mode with CONTROL.SPSEL: r[13] is PSP

  std::uint32_t apsr() const { return pack_flags(n, z, c, v, q); }
  void set_apsr(std::uint32_t value) {
    n = (value & kApsrN) != 0;
    z = (value & kApsrZ) != 0;
    c = (value & kApsrC) != 0;
    v = (value & kApsrV) != 0;
    q = (value & kApsrQ) != 0;
  }
  std::uint32_t xpsr() const { return apsr() | it_to_xpsr(it) | (thumb ? kXpsrThumb : 0) | ipsr; }
  bool condition_passed(unsigned cond) const { return condition_holds(cond, n, z, c, v); }
  bool privileged() const { return ipsr != 0 || !npriv; }
  std::uint32_t msp() const { return using_psp ? other_sp : r[13]; }
  std::uint32_t psp() const { return using_psp ? r[13] : other_sp; }
  std::uint32_t control() const { return (npriv ? 1u : 0u) | (spsel ? 2u : 0u); }
  // Makes r[13] the process (true) or main stack pointer.
  void switch_stack(bool use_psp) {
    if (use_psp != using_psp) std::swap(r[13], other_sp);
    using_psp = use_psp;
  }
};

}  // namespace qor::sim::m3
