#pragma once
// Facts of the ARMv7-M programmer's model that the core, its idle-loop watch,
// the disassembler and the debugger all use: condition codes, the IT state,
// the APSR flag bits and the names of the system exceptions.

#include <array>
#include <cstdint>
#include <string_view>

#include "sim/core/interrupts.h"

namespace qor::sim::m3 {

// ---- registers and the system region ----
inline constexpr std::uint8_t kSp = 13;
inline constexpr std::uint8_t kLr = 14;
inline constexpr std::uint8_t kPc = 15;
inline constexpr std::uint32_t kXpsrThumb = 1u << 24;  // EPSR.T
// The private peripheral bus: NVIC, SCB, SysTick, DWT; privileged access only.
inline constexpr std::uint32_t kPpbBase = 0xE000'0000, kPpbEnd = 0xE010'0000;

// ---- APSR ----
inline constexpr std::uint32_t kApsrN = 1u << 31;
inline constexpr std::uint32_t kApsrZ = 1u << 30;
inline constexpr std::uint32_t kApsrC = 1u << 29;
inline constexpr std::uint32_t kApsrV = 1u << 28;
inline constexpr std::uint32_t kApsrQ = 1u << 27;
inline constexpr std::uint32_t kApsrNzcv = kApsrN | kApsrZ | kApsrC | kApsrV;

// N, Z, C, V (and Q) as the APSR holds them.
constexpr std::uint32_t pack_flags(bool n, bool z, bool c, bool v, bool q = false) {
  return (n ? kApsrN : 0) | (z ? kApsrZ : 0) | (c ? kApsrC : 0) | (v ? kApsrV : 0) | (q ? kApsrQ : 0);
}

// ---- condition codes ----
// Whether condition `cond` (0-15, as in B<cond> and IT) holds for the flags;
// 14 (AL) and 15 always hold.
constexpr bool condition_holds(unsigned cond, bool n, bool z, bool c, bool v) {
  bool result;
  switch (cond >> 1) {
    case 0:
      result = z;
      break;
    case 1:
      result = c;
      break;
    case 2:
      result = n;
      break;
    case 3:
      result = v;
      break;
    case 4:
      result = c && !z;
      break;
    case 5:
      result = n == v;
      break;
    case 6:
      result = n == v && !z;
      break;
    default:
      return true;
  }
  return (cond & 1u) ? !result : result;
}

// Condition 1111 is no condition; objdump prints it as "<und>".
inline constexpr std::array<const char*, 16> kConditionNames = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                                                "hi", "ls", "ge", "lt", "gt", "le", "al", "<und>"};

// ---- IT state ----
// ITSTATE holds the current instruction's condition in [7:4] and the rest of
// the block's mask in [3:0]; 0 outside a block.

// ITSTATE after one instruction of the block: the mask shifts, and a mask of x000 ends it.
constexpr std::uint8_t it_advance(std::uint8_t state) {
  return (state & 0x07u) == 0 ? 0 : static_cast<std::uint8_t>((state & 0xE0u) | ((state << 1) & 0x1Fu));
}

// ITSTATE from an xPSR value: IT[1:0] sit in bits 26:25, IT[7:2] in bits 15:10.
constexpr std::uint8_t it_from_xpsr(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 3u) | (((xpsr >> 10) & 0x3Fu) << 2));
}

// The xPSR bits that hold ITSTATE.
constexpr std::uint32_t it_to_xpsr(std::uint8_t state) {
  return (std::uint32_t{state} & 3u) << 25 | (std::uint32_t{state} >> 2) << 10;
}

// ---- exceptions ----
// Names of the system exceptions by number (empty where the number is reserved).
inline constexpr std::string_view kSystemExceptionNames[kSystemExceptions] = {
    "", "Reset", "NMI", "HardFault", "MemManage",    "BusFault", "UsageFault", "",
    "", "",      "",    "SVCall",    "DebugMonitor", "",         "PendSV",     "SysTick"};

// The name of a system exception, or empty for an interrupt or a reserved number.
constexpr std::string_view system_exception_name(int exception) {
  return exception >= 0 && exception < kSystemExceptions ? kSystemExceptionNames[exception] : std::string_view{};
}

}  // namespace qor::sim::m3
