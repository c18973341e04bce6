// The board's memory map and interrupt table, written from the reference
// manual, against the firmware's register header: a wrong base address or IRQ
// number on either side would otherwise pass every test that runs the two together.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "Libraries/device/stm32f10x.h"
#include "sim/board/memory_map.h"

namespace {

namespace sim = qor::sim;

// One peripheral's base address from both sides; `name` goes only into the failure trace and takes
// no part in the comparison.
struct BaseCase {
  const char* name;
  std::uint32_t board;
  std::uint32_t firmware;
};

// Being constexpr, the table needs a compile-time constant on both sides. `gpio_base` takes a port
// index, 0 for port A up to 6 for port G. `kFsmcRegistersBase` has two rows, so the test also
// requires the header's bank 1 register block to start at the very beginning of the FSMC
// registers.
constexpr BaseCase kBases[] = {
    {"TIM2", sim::kTim2Base, TIM2_BASE},
    {"TIM3", sim::kTim3Base, TIM3_BASE},
    {"AFIO", sim::kAfioBase, AFIO_BASE},
    {"EXTI", sim::kExtiBase, EXTI_BASE},
    {"GPIOA", sim::gpio_base(0), GPIOA_BASE},
    {"GPIOB", sim::gpio_base(1), GPIOB_BASE},
    {"GPIOC", sim::gpio_base(2), GPIOC_BASE},
    {"GPIOD", sim::gpio_base(3), GPIOD_BASE},
    {"GPIOE", sim::gpio_base(4), GPIOE_BASE},
    {"GPIOF", sim::gpio_base(5), GPIOF_BASE},
    {"GPIOG", sim::gpio_base(6), GPIOG_BASE},
    {"USART1", sim::kUsart1Base, USART1_BASE},
    {"SDIO", sim::kSdioBase, SDIO_BASE},
    {"DMA2", sim::kDma2Base, DMA2_BASE},
    {"RCC", sim::kRccBase, RCC_BASE},
    {"FLASH", sim::kFlashInterfaceBase, FLASH_R_BASE},
    {"FSMC registers", sim::kFsmcRegistersBase, FSMC_R_BASE},
    {"FSMC bank 1 registers", sim::kFsmcRegistersBase, FSMC_Bank1_R_BASE},
    {"NVIC", sim::kNvicBase, NVIC_BASE},
    {"SCB", sim::kScbBase, SCB_BASE},
};

// EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each wrong
// base under its trace name.
TEST(BoardMemoryMap, BaseAddressesMatchTheFirmware) {
  for (const BaseCase& c : kBases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.board, c.firmware);
  }
}

TEST(BoardMemoryMap, FsmcBank1HoldsTheDisplayRegion) {
  // The display sits on bank 1's NE4 region: 0x6C000000 commands, 0x6D000000 data.
  EXPECT_LE(sim::kFsmcBank1Base, 0x6C00'0000u);
  // Base plus size is the first address past the bank, so it has to be strictly greater than the
  // data address, while the bank's own first address may equal the command address.
  EXPECT_GT(sim::kFsmcBank1Base + sim::kFsmcBank1Size, 0x6D00'0000u);
}

// Holds no board number: `board_irq` works that out from the name's position in the board's table.
// `board_name` therefore has to match the board's spelling, which can differ from the
// enumerator's, as in "CAN_RX1" beside `CAN1_RX1_IRQn`.
struct IrqCase {
  std::string_view board_name;
  int firmware;
};

// Every interrupt of the high-density line under the firmware's enumerator.
constexpr IrqCase kIrqs[] = {
    {"WWDG", WWDG_IRQn},
    {"PVD", PVD_IRQn},
    {"TAMPER", TAMPER_IRQn},
    {"RTC", RTC_IRQn},
    {"FLASH", FLASH_IRQn},
    {"RCC", RCC_IRQn},
    {"EXTI0", EXTI0_IRQn},
    {"EXTI1", EXTI1_IRQn},
    {"EXTI2", EXTI2_IRQn},
    {"EXTI3", EXTI3_IRQn},
    {"EXTI4", EXTI4_IRQn},
    {"DMA1_Channel1", DMA1_Channel1_IRQn},
    {"DMA1_Channel2", DMA1_Channel2_IRQn},
    {"DMA1_Channel3", DMA1_Channel3_IRQn},
    {"DMA1_Channel4", DMA1_Channel4_IRQn},
    {"DMA1_Channel5", DMA1_Channel5_IRQn},
    {"DMA1_Channel6", DMA1_Channel6_IRQn},
    {"DMA1_Channel7", DMA1_Channel7_IRQn},
    {"ADC1_2", ADC1_2_IRQn},
    {"USB_HP_CAN_TX", USB_HP_CAN1_TX_IRQn},
    {"USB_LP_CAN_RX0", USB_LP_CAN1_RX0_IRQn},
    {"CAN_RX1", CAN1_RX1_IRQn},
    {"CAN_SCE", CAN1_SCE_IRQn},
    {"EXTI9_5", EXTI9_5_IRQn},
    {"TIM1_BRK", TIM1_BRK_IRQn},
    {"TIM1_UP", TIM1_UP_IRQn},
    {"TIM1_TRG_COM", TIM1_TRG_COM_IRQn},
    {"TIM1_CC", TIM1_CC_IRQn},
    {"TIM2", TIM2_IRQn},
    {"TIM3", TIM3_IRQn},
    {"TIM4", TIM4_IRQn},
    {"I2C1_EV", I2C1_EV_IRQn},
    {"I2C1_ER", I2C1_ER_IRQn},
    {"I2C2_EV", I2C2_EV_IRQn},
    {"I2C2_ER", I2C2_ER_IRQn},
    {"SPI1", SPI1_IRQn},
    {"SPI2", SPI2_IRQn},
    {"USART1", USART1_IRQn},
    {"USART2", USART2_IRQn},
    {"USART3", USART3_IRQn},
    {"EXTI15_10", EXTI15_10_IRQn},
    {"RTCAlarm", RTCAlarm_IRQn},
    {"USBWakeUp", USBWakeUp_IRQn},
    {"TIM8_BRK", TIM8_BRK_IRQn},
    {"TIM8_UP", TIM8_UP_IRQn},
    {"TIM8_TRG_COM", TIM8_TRG_COM_IRQn},
    {"TIM8_CC", TIM8_CC_IRQn},
    {"ADC3", ADC3_IRQn},
    {"FSMC", FSMC_IRQn},
    {"SDIO", SDIO_IRQn},
    {"TIM5", TIM5_IRQn},
    {"SPI3", SPI3_IRQn},
    {"UART4", UART4_IRQn},
    {"UART5", UART5_IRQn},
    {"TIM6", TIM6_IRQn},
    {"TIM7", TIM7_IRQn},
    {"DMA2_Channel1", DMA2_Channel1_IRQn},
    {"DMA2_Channel2", DMA2_Channel2_IRQn},
    {"DMA2_Channel3", DMA2_Channel3_IRQn},
    {"DMA2_Channel4_5", DMA2_Channel4_5_IRQn},
};

// An interrupt's number is its index in `kIrqNames`: "WWDG", number 0, has to be the first entry
// and "TIM2", number 28, the twenty-ninth. An unknown name gives -1, which equals none of the
// numbers in `kIrqs`, so a missing or misspelt entry fails the comparison.
int board_irq(std::string_view name) {
  const auto* found = std::find(std::begin(sim::kIrqNames), std::end(sim::kIrqNames), name);
  return found == std::end(sim::kIrqNames) ? -1 : static_cast<int>(found - std::begin(sim::kIrqNames));
}

TEST(BoardIrqTable, EveryInterruptHasTheFirmwaresNumber) {
  // The leading `::` picks the firmware header's count over the board's.
  ASSERT_EQ(sim::kIrqCount, ::kIrqCount);
  // Without this a row dropped from `kIrqs` would leave its interrupt unchecked and the test still
  // passing.
  ASSERT_EQ(std::size(kIrqs), static_cast<std::size_t>(::kIrqCount));
  for (const IrqCase& c : kIrqs) {
    SCOPED_TRACE(c.board_name);
    EXPECT_EQ(board_irq(c.board_name), c.firmware);
  }
}

// These constants are declared apart from the name table, so the lookup test above would not
// notice a wrong one.
TEST(BoardIrqTable, TheBoardsLinesMatchTheFirmware) {
  EXPECT_EQ(sim::kTim2Irq, TIM2_IRQn);
  EXPECT_EQ(sim::kTim3Irq, TIM3_IRQn);
  EXPECT_EQ(sim::kUsart1Irq, USART1_IRQn);
  EXPECT_EQ(sim::kSdioIrq, SDIO_IRQn);
  // Indexed from 0 for channel 1. Channels 4 and 5 share one interrupt on this line of chips,
  // hence the repeated last entry.
  const int dma2[] = {DMA2_Channel1_IRQn, DMA2_Channel2_IRQn, DMA2_Channel3_IRQn, DMA2_Channel4_5_IRQn,
                      DMA2_Channel4_5_IRQn};
  for (std::size_t channel = 0; channel < std::size(dma2); ++channel) {
    // Traces the channel number as the manual counts it, from 1.
    SCOPED_TRACE(channel + 1);
    EXPECT_EQ(sim::kDma2ChannelIrqs[channel], dma2[channel]);
  }
}

}  // namespace
