/*
 * Switches peripheral clocks and works out the bus frequencies from the live CFGR contents. The
 * frequencies are derived in a chain, system clock to AHB to the APB buses to the ADC, so each
 * stage relies on the one before.
 */
#include "Libraries/FWlib/inc/stm32f10x_rcc.h"

namespace {

void set_bits(Reg<uint32_t>& reg, uint32_t bits, FunctionalState state) {
  if (state != DISABLE) {
    reg |= bits;
  } else {
    reg &= ~bits;
  }
}

// Prescaler field values to shifts: HPRE 8..15 divide by 2..512 (no 32), PPRE 4..7 by 2..16.
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
constexpr uint8_t kAdcDivider[4] = {2, 4, 6, 8};

}  // namespace

void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
  set_bits(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  set_bits(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  set_bits(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const uint32_t cfgr = RCC->CFGR;
  uint32_t sysclk = HSI_VALUE;
  // SWS reports the clock in use rather than the one requested. Values other than 1 and 2 leave
  // the HSI default.
  switch ((cfgr & RCC_CFGR_SWS) >> 2) {
    case 1:
      sysclk = HSE_VALUE;
      break;
    case 2: {
      // PLLMUL field v multiplies by v + 2; 0b1111 also gives 16.
      uint32_t multiplier = ((cfgr & RCC_CFGR_PLLMULL) >> 18) + 2;
      // Field 15 would give 17, so it is capped at 16.
      if (multiplier > 16) multiplier = 16;
      uint32_t input = HSI_VALUE / 2;
      if (cfgr & RCC_CFGR_PLLSRC) input = (cfgr & RCC_CFGR_PLLXTPRE) ? HSE_VALUE / 2 : HSE_VALUE;
      // An undivided 8 MHz crystal with field 7 gives 8 * 9 = 72 MHz.
      sysclk = input * multiplier;
      break;
    }
    default:
      break;
  }
  RCC_Clocks->SYSCLK_Frequency = sysclk;
  RCC_Clocks->HCLK_Frequency = sysclk >> kAhbShift[(cfgr & RCC_CFGR_HPRE) >> 4];
  // From a 72 MHz HCLK, PPRE1 = 4 means a shift of 1: 36 MHz.
  RCC_Clocks->PCLK1_Frequency = RCC_Clocks->HCLK_Frequency >> kApbShift[(cfgr & RCC_CFGR_PPRE1) >> 8];
  RCC_Clocks->PCLK2_Frequency = RCC_Clocks->HCLK_Frequency >> kApbShift[(cfgr & RCC_CFGR_PPRE2) >> 11];
  RCC_Clocks->ADCCLK_Frequency = RCC_Clocks->PCLK2_Frequency / kAdcDivider[(cfgr & RCC_CFGR_ADCPRE) >> 14];
}
