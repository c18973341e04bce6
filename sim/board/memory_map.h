#pragma once
// The STM32F103ZE's memory map and interrupt table as the board wires them:
// the base address of every model the board maps, the vector names of the
// high-density line, and the IRQ numbers looked up from those names. Written
// from the reference manual (docs/hardware.md), independent of the firmware's
// own register header (a test cross-checks the two).

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "sim/core/bus.h"
#include "sim/core/interrupts.h"
#include "sim/cortex_m3/arch.h"
#include "sim/mcu/dwt.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/scb.h"

namespace qor::sim {

// Every peripheral on APB1, APB2 and AHB decodes a 1 KB window.
inline constexpr std::uint32_t kPeripheralWindow = 0x400;

// APB1
inline constexpr std::uint32_t kTim2Base = 0x4000'0000;
inline constexpr std::uint32_t kTim3Base = 0x4000'0400;
// APB2
inline constexpr std::uint32_t kAfioBase = 0x4001'0000;
inline constexpr std::uint32_t kExtiBase = 0x4001'0400;
inline constexpr std::uint32_t kGpioABase = 0x4001'0800;  // ports A..G follow at kPeripheralWindow steps
inline constexpr int kGpioPorts = 7;
inline constexpr std::uint32_t kUsart1Base = 0x4001'3800;
// AHB
inline constexpr std::uint32_t kSdioBase = 0x4001'8000;
inline constexpr std::uint32_t kDma2Base = 0x4002'0400;
inline constexpr std::uint32_t kRccBase = 0x4002'1000;
inline constexpr std::uint32_t kFlashInterfaceBase = 0x4002'2000;
// FSMC: bank 1's four 64 MB regions, then the control registers (not bit-banded).
inline constexpr std::uint32_t kFsmcBank1Base = 0x6000'0000;
inline constexpr std::uint32_t kFsmcBank1Size = 0x1000'0000;
inline constexpr std::uint32_t kFsmcRegistersBase = 0xA000'0000;
inline constexpr std::uint32_t kFsmcRegistersSize = 0x1000;
// The Cortex-M3's private peripheral bus.
inline constexpr std::uint32_t kDwtBase = 0xE000'1000;
inline constexpr std::uint32_t kSysTickBase = 0xE000'E010;
inline constexpr std::uint32_t kSysTickSize = 0x10;
inline constexpr std::uint32_t kNvicBase = 0xE000'E100;
inline constexpr std::uint32_t kNvicSize = 0x400;  // the enable, pending, active and priority registers
inline constexpr std::uint32_t kScbBase = 0xE000'ED00;

constexpr std::uint32_t gpio_base(int port) {
  return kGpioABase + kPeripheralWindow * static_cast<std::uint32_t>(port);
}

// Vector names of the interrupts, by IRQ number (vector 16 + n).
inline constexpr std::string_view kIrqNames[] = {
    "WWDG",          "PVD",           "TAMPER",         "RTC",           "FLASH",         "RCC",
    "EXTI0",         "EXTI1",         "EXTI2",          "EXTI3",         "EXTI4",         "DMA1_Channel1",
    "DMA1_Channel2", "DMA1_Channel3", "DMA1_Channel4",  "DMA1_Channel5", "DMA1_Channel6", "DMA1_Channel7",
    "ADC1_2",        "USB_HP_CAN_TX", "USB_LP_CAN_RX0", "CAN_RX1",       "CAN_SCE",       "EXTI9_5",
    "TIM1_BRK",      "TIM1_UP",       "TIM1_TRG_COM",   "TIM1_CC",       "TIM2",          "TIM3",
    "TIM4",          "I2C1_EV",       "I2C1_ER",        "I2C2_EV",       "I2C2_ER",       "SPI1",
    "SPI2",          "USART1",        "USART2",         "USART3",        "EXTI15_10",     "RTCAlarm",
    "USBWakeUp",     "TIM8_BRK",      "TIM8_UP",        "TIM8_TRG_COM",  "TIM8_CC",       "ADC3",
    "FSMC",          "SDIO",          "TIM5",           "SPI3",          "UART4",         "UART5",
    "TIM6",          "TIM7",          "DMA2_Channel1",  "DMA2_Channel2", "DMA2_Channel3", "DMA2_Channel4_5",
};
static_assert(std::size(kIrqNames) == kIrqCount, "one name per interrupt of the high-density line");

// The IRQ number of a vector name; a name that is not in the table does not compile.
consteval int irq_number(std::string_view name) {
  for (int irq = 0; irq < kIrqCount; ++irq) {
    if (kIrqNames[irq] == name) return irq;
  }
  throw "no such interrupt";
}

// The name of any exception number from 1 to kVectorCount - 1.
constexpr std::string_view vector_name(int exception) {
  return exception < kSystemExceptions ? m3::kSystemExceptionNames[exception]
                                       : kIrqNames[exception - kSystemExceptions];
}

inline constexpr int kTim2Irq = irq_number("TIM2");
inline constexpr int kTim3Irq = irq_number("TIM3");
inline constexpr int kUsart1Irq = irq_number("USART1");
inline constexpr int kSdioIrq = irq_number("SDIO");
// DMA2's channels 4 and 5 share one line on the high-density line.
inline constexpr std::array<int, 5> kDma2ChannelIrqs = {irq_number("DMA2_Channel1"), irq_number("DMA2_Channel2"),
                                                        irq_number("DMA2_Channel3"), irq_number("DMA2_Channel4_5"),
                                                        irq_number("DMA2_Channel4_5")};

// One MCU peripheral as the board wires it: its bus window, the RCC enable
// bit that gates it (its reset bit on APB1 and APB2 is the same bit of
// APBxRSTR), and its first interrupt line.
struct RccBit {
  ClockBus bus;
  std::uint32_t mask;
};
struct PeripheralInfo {
  std::string_view name;
  std::uint32_t base;
  std::uint32_t size;
  BusPort port;
  std::optional<RccBit> gate = std::nullopt;  // none: always clocked
  int irq = -1;                               // none: -1
};

inline constexpr PeripheralInfo kTim2{
    "tim2", kTim2Base, kPeripheralWindow, BusPort::kApb1, RccBit{ClockBus::kApb1, 1u << 0}, kTim2Irq};
inline constexpr PeripheralInfo kTim3{
    "tim3", kTim3Base, kPeripheralWindow, BusPort::kApb1, RccBit{ClockBus::kApb1, 1u << 1}, kTim3Irq};
inline constexpr PeripheralInfo kAfio{"afio", kAfioBase, kPeripheralWindow, BusPort::kApb2,
                                      RccBit{ClockBus::kApb2, 1u << 0}};
inline constexpr PeripheralInfo kExti{"exti", kExtiBase, kPeripheralWindow, BusPort::kApb2};
constexpr PeripheralInfo gpio_info(int port) {
  return {"gpio", gpio_base(port), kPeripheralWindow, BusPort::kApb2,
          RccBit{ClockBus::kApb2, 1u << (2 + static_cast<unsigned>(port))}};
}
inline constexpr PeripheralInfo kUsart1{
    "usart1", kUsart1Base, kPeripheralWindow, BusPort::kApb2, RccBit{ClockBus::kApb2, 1u << 14}, kUsart1Irq};
inline constexpr PeripheralInfo kSdio{
    "sdio", kSdioBase, kPeripheralWindow, BusPort::kAhb, RccBit{ClockBus::kAhb, 1u << 10}, kSdioIrq};
inline constexpr PeripheralInfo kDma2{
    "dma2", kDma2Base, kPeripheralWindow, BusPort::kAhb, RccBit{ClockBus::kAhb, 1u << 1}, kDma2ChannelIrqs[0]};
inline constexpr PeripheralInfo kRcc{"rcc", kRccBase, kPeripheralWindow, BusPort::kAhb};
inline constexpr PeripheralInfo kFlashInterface{"flash", kFlashInterfaceBase, kPeripheralWindow, BusPort::kAhb};
// The FSMC's control registers; its bank 1 is a window of its own that charges its own cycles.
inline constexpr PeripheralInfo kFsmc{"fsmc", kFsmcRegistersBase, kFsmcRegistersSize, BusPort::kAhb,
                                      RccBit{ClockBus::kAhb, 1u << 8}};
inline constexpr PeripheralInfo kFsmcBank1{"fsmc bank 1", kFsmcBank1Base, kFsmcBank1Size, BusPort::kOwn};
inline constexpr PeripheralInfo kNvic{"nvic", kNvicBase, kNvicSize, BusPort::kPpb};
inline constexpr PeripheralInfo kScb{"scb", kScbBase, Scb::kWindow, BusPort::kPpb};
inline constexpr PeripheralInfo kSysTick{"systick", kSysTickBase, kSysTickSize, BusPort::kPpb};
inline constexpr PeripheralInfo kDwt{"dwt", kDwtBase, Dwt::kWindow, BusPort::kPpb};

}  // namespace qor::sim
