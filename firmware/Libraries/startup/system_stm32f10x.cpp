#include "Libraries/startup/system_stm32f10x.h"

#include "Libraries/device/stm32f10x.h"

namespace {

// Polls of a ready flag before giving up; several milliseconds at 8 MHz.
constexpr unsigned kReadyTimeout = 0x5000;
// CIR: clear every ready and security flag, leave the clock interrupts off.
constexpr std::uint32_t kCirClearAll = 0x009F'0000;

bool wait_for(Reg<std::uint32_t>& reg, std::uint32_t mask, std::uint32_t value) {
  for (unsigned polls = 0; polls < kReadyTimeout; ++polls) {
    if ((reg & mask) == value) return true;
  }
  return false;
}

void set_sysclock_72mhz() {
  RCC->CR |= RCC_CR_HSEON;
  if (!wait_for(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY)) return;

  // Two wait states are needed above 48 MHz; the prefetch buffer hides them.
  FLASH->ACR = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2;

  std::uint32_t cfgr = RCC->CFGR;
  cfgr &= ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
  cfgr |= RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2 | RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMULL9;
  RCC->CFGR = cfgr;

  RCC->CR |= RCC_CR_PLLON;
  if (!wait_for(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY)) return;

  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
  wait_for(RCC->CFGR, RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
}

}  // namespace

extern "C" void SystemInit() {
  // Back to the reset clock state whatever ran before: HSI on, PLL and HSE off.
  RCC->CR |= RCC_CR_HSION;
  RCC->CFGR &= ~(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_ADCPRE);
  RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR &= ~RCC_CR_HSEBYP;
  RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE);
  RCC->CIR = kCirClearAll;

  set_sysclock_72mhz();

  SCB->VTOR = FLASH_BASE;
}
