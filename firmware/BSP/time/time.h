#pragma once
// Time base: microsecond and millisecond busy waits on TIM2 (1 MHz, free
// running) and the tick counter systime, advanced every 1001 us by TIM3.

#include "User/data_type.h"

// Update events of TIM3 since TIM3_Init. Written only by TIM3_IRQHandler, as
// two words: a main-loop reader of all 64 bits must hold the tick off.
extern volatile uint64_t systime;

// Start-up, main loop: TIM2 as the microsecond counter, then TIM3_Init.
void TIM2_Init(void);
// TIM3 with its update interrupt at pre-emption 0, sub-priority 0.
void TIM3_Init(void);
// Busy waits; any context. Every call restarts the shared TIM2 counter.
void Delay_us(uint16_t us);
void Delay_ms(uint16_t ms);

extern "C" void TIM3_IRQHandler(void);
