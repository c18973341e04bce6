#include "BSP/gpio/bsp_gpio.h"

#include <cstdio>

#include "BSP/time/time.h"
#include "User/sys_config.h"

namespace {

constexpr uint16_t kPortDBusPins = 0xC723;  // PD0, 1, 5, 8, 9, 10, 14, 15
constexpr uint16_t kPortEBusPins = 0xFF84;  // PE2, PE7..15
// PB0 CS, PB1 DC, PB5 module reset, PB6, PB8 touch reset, PB9 touch interrupt.
constexpr uint16_t kPortBOutputs = 0x0363;
constexpr uint16_t kResistiveTouchPins = 0x0F00;  // PB8..PB11
constexpr uint16_t kResetPulseMs = 10;
constexpr uint64_t kTicksPerSecond = 999;  // systime ticks of 1001 us

void configure(GPIO_TypeDef* port, uint16_t pins, GPIOMode_TypeDef mode) {
  GPIO_InitTypeDef init{};
  init.GPIO_Pin = pins;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = mode;
  GPIO_Init(port, &init);
}

}  // namespace

void GPIO_INIT(void) {
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOD, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOE, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOG, ENABLE);

  // Parallel-bus pins held in a defined state until the FSMC set-up takes them.
  configure(GPIOB, GPIO_Pin_12 | GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15, GPIO_Mode_IPU);
  configure(GPIOD, kPortDBusPins, GPIO_Mode_IPU);
  configure(GPIOE, kPortEBusPins, GPIO_Mode_IPU);
  configure(GPIOC, GPIO_Pin_6, GPIO_Mode_IPU);  // busy line: an absent module reads as ready
  configure(GPIOD, GPIO_Pin_4, GPIO_Mode_IPU);
  configure(GPIOE, GPIO_Pin_2, GPIO_Mode_IPU);

  // PB5 carries the module's reset: it must be an output for the pulse below to reach it.
  configure(GPIOB, kPortBOutputs, GPIO_Mode_Out_PP);

  PBout(0) = 1;  // chip select inactive
  PBout(1) = 1;
  RS1;
  RST1;

  Delay_ms(kResetPulseMs);
  RST0;
  Delay_ms(kResetPulseMs);
  RST1;
}

void CTP_IRQ_INIT(void) { configure(GPIOB, GPIO_Pin_9, GPIO_Mode_IPU); }

void QOR_RTP_GPIO_INIT(void) { configure(GPIOB, kResistiveTouchPins, GPIO_Mode_IPU); }

void wait_busy_sign(void) {
  const uint32_t start = static_cast<uint32_t>(systime);  // the low word is read whole
  while (GPIO_ReadInputDataBit(BUSYPINGROUP, BUSYPIN) == 0) {
    if (static_cast<uint32_t>(systime) - start >= BUSY_WAIT_TIMEOUT_S * kTicksPerSecond) {
      printf("wait busy: module still busy after %d s, going on\r\n", BUSY_WAIT_TIMEOUT_S);
      return;
    }
    printf("wait busy\r\n");
  }
}
