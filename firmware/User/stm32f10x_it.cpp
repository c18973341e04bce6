#include "User/stm32f10x_it.h"

#include <cstdio>

#include "BSP/time/time.h"
#include "Driver/ctp_device.h"
#include "Driver/key/key.h"
#include "Driver/sdio/bsp_sdio_sdcard.h"
#include "User/stm32f10x_conf.h"

extern volatile u8 displaymode;

namespace {

constexpr uint16_t kModeKeySettleMs = 50;
constexpr uint32_t kTouchLine = EXTI_Line9;

// A fault stops the firmware here; there is no report and no watchdog.
[[noreturn]] void halt() {
  for (;;) {
    __NOP();
  }
}

}  // namespace

extern "C" {

void NMI_Handler(void) {}
void HardFault_Handler(void) { halt(); }
void MemManage_Handler(void) { halt(); }
void BusFault_Handler(void) { halt(); }
void UsageFault_Handler(void) { halt(); }
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}
void SysTick_Handler(void) {}

// Mode key: every rising edge still pending after 50 ms is one toggle, so contact
// bounce within those 50 ms counts once.
void EXTI0_IRQHandler(void) {
  Delay_ms(kModeKeySettleMs);
  if (EXTI_GetITStatus(KEY1_Line) != RESET) displaymode = displaymode == 0 ? 1 : 0;
  EXTI_ClearITPendingBit(KEY1_Line);
}

// Touch interrupt line; the touch start-up never routes or enables it.
void EXTI9_5_IRQHandler(void) {
  __disable_irq();
  if (EXTI_GetITStatus(kTouchLine) != RESET) {
    printf("#\n");
    g_ctp_irq = 1;
  }
  EXTI_ClearITPendingBit(kTouchLine);
  __enable_irq();
}

void SDIO_IRQHandler(void) { SD_ProcessIRQSrc(); }

}  // extern "C"
