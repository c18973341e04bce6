// Vector table and reset entry of the STM32F103xE (high-density line).
//
// The table lists all 76 entries: the initial stack pointer, the core's system
// exceptions and the 60 interrupts. Entries the firmware serves point at its
// named handlers; every other one at Default_Handler, which stops the core in a
// loop (a fault or an unexpected interrupt therefore halts the firmware silently).

#include <cstdint>
#include <cstdio>

#include "Libraries/device/stm32f10x.h"
#include "Libraries/startup/system_stm32f10x.h"

using VectorEntry = void (*)();

extern "C" {
void Reset_Handler();
void Default_Handler();
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
void EXTI0_IRQHandler();
void EXTI9_5_IRQHandler();
void TIM3_IRQHandler();
void SDIO_IRQHandler();
extern const VectorEntry g_pfnVectors[];
}

#if defined(QOR_TARGET)
extern "C" {
extern std::uint32_t _estack;  // top of SRAM, from the linker script
extern std::uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
void __libc_init_array();
}
int main();
#define QOR_INITIAL_SP reinterpret_cast<VectorEntry>(&_estack)
#define QOR_VECTOR_SECTION __attribute__((section(".isr_vector"), used))
#else
// The host has no initial stack pointer: the simulator calls SystemInit and main itself.
#define QOR_INITIAL_SP nullptr
#define QOR_VECTOR_SECTION
#endif

#define D Default_Handler
extern "C" QOR_VECTOR_SECTION const VectorEntry g_pfnVectors[] = {
    QOR_INITIAL_SP,
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // reserved
    SVC_Handler,
    DebugMon_Handler,
    nullptr,  // reserved
    PendSV_Handler,
    SysTick_Handler,
    // IRQ 0..9: WWDG, PVD, TAMPER, RTC, FLASH, RCC, EXTI0, EXTI1, EXTI2, EXTI3
    D,
    D,
    D,
    D,
    D,
    D,
    EXTI0_IRQHandler,
    D,
    D,
    D,
    // IRQ 10..19: EXTI4, DMA1 channels 1..7, ADC1_2, USB_HP_CAN_TX
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    // IRQ 20..29: USB_LP_CAN_RX0, CAN_RX1, CAN_SCE, EXTI9_5, TIM1_BRK, TIM1_UP, TIM1_TRG_COM, TIM1_CC, TIM2, TIM3
    D,
    D,
    D,
    EXTI9_5_IRQHandler,
    D,
    D,
    D,
    D,
    D,
    TIM3_IRQHandler,
    // IRQ 30..39: TIM4, I2C1_EV, I2C1_ER, I2C2_EV, I2C2_ER, SPI1, SPI2, USART1, USART2, USART3
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    // IRQ 40..49: EXTI15_10, RTCAlarm, USBWakeUp, TIM8_BRK, TIM8_UP, TIM8_TRG_COM, TIM8_CC, ADC3, FSMC, SDIO
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    SDIO_IRQHandler,
    // IRQ 50..59: TIM5, SPI3, UART4, UART5, TIM6, TIM7, DMA2 channels 1, 2, 3, 4_5
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
    D,
};
#undef D
static_assert(sizeof(g_pfnVectors) / sizeof(g_pfnVectors[0]) == kVectorCount,
              "the vector table has one entry per system exception and interrupt of the part");

extern "C" void Default_Handler() {
  for (;;) {
    __NOP();
  }
}

extern "C" void Reset_Handler() {
#if defined(QOR_TARGET)
  // Initialised data from flash, zeroed .bss, then static constructors.
  for (std::uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
  __libc_init_array();
  SystemInit();
  // The console is synchronous: every character leaves as printf produces it.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  main();
#endif
  for (;;) {
  }
}
