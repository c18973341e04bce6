/*
 * Two timers count at 1 MHz: TIM2 runs freely for the busy waits, and TIM3 interrupts periodically
 * to advance systime. One call to TIM2_Init starts both. It has to come before the first delay,
 * because the waits poll a counter that otherwise stands still and they would not end.
 */
#include "BSP/time/time.h"

#include "User/stm32f10x_conf.h"

namespace {

constexpr uint16_t kPrescaler1MHz = 71;  // 72 MHz timer clock / 72
constexpr uint16_t kFreeRunningPeriod = 0xFFFF;
constexpr uint16_t kTickPeriod = 1000;  // 1001 counts: one tick every 1001 us
constexpr uint16_t kMicrosecondsPerMs = 1000;

void time_base(TIM_TypeDef* timer, uint16_t period) {
  TIM_TimeBaseInitTypeDef init{};
  init.TIM_Prescaler = kPrescaler1MHz;
  init.TIM_CounterMode = TIM_CounterMode_Up;
  init.TIM_Period = period;
  init.TIM_ClockDivision = TIM_CKD_DIV1;
  init.TIM_RepetitionCounter = 0;
  TIM_TimeBaseInit(timer, &init);
}

}  // namespace

volatile uint64_t systime = 0;

void TIM2_Init(void) {
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);
  time_base(TIM2, kFreeRunningPeriod);
  TIM_Cmd(TIM2, ENABLE);
  TIM3_Init();
}

void TIM3_Init(void) {
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM3, ENABLE);
  TIM_InternalClockConfig(TIM3);
  time_base(TIM3, kTickPeriod);
  // The time-base set-up raised the update flag; drop it before enabling the interrupt.
  TIM_ClearFlag(TIM3, TIM_FLAG_Update);
  TIM_ITConfig(TIM3, TIM_IT_Update, ENABLE);

  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
  NVIC_InitTypeDef nvic{};
  nvic.NVIC_IRQChannel = TIM3_IRQn;
  nvic.NVIC_IRQChannelPreemptionPriority = 0;
  nvic.NVIC_IRQChannelSubPriority = 0;
  nvic.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&nvic);

  TIM_Cmd(TIM3, ENABLE);
}

extern "C" void TIM3_IRQHandler(void) {
  if (TIM_GetITStatus(TIM3, TIM_IT_Update) != RESET) {
    systime = systime + 1;  // low word, then the carry into the high word
    // The flag stays set until software clears it; left pending, it would re-enter the handler at
    // once.
    TIM_ClearITPendingBit(TIM3, TIM_IT_Update);
  }
}

void Delay_us(uint16_t us) {
  // Starting from zero keeps the wait clear of the 16-bit wrap: Delay_us(1000) ends once the
  // counter reads 1000.
  TIM_SetCounter(TIM2, 0);
  while (TIM_GetCounter(TIM2) < us) {
  }
}

// Split into 1000 us steps because one wait cannot exceed 65535 us; zero returns at once.
void Delay_ms(uint16_t ms) {
  while (ms-- != 0) Delay_us(kMicrosecondsPerMs);
}
