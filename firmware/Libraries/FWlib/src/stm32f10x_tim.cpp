/*
 * Sets up a timer's time base and handles its flags through the registers alone; no state is kept
 * here. TIM_TimeBaseInit leaves the enable bit as it was, so TIM_Cmd has to start the count. Its
 * update event also sets UIF unless URS or UDIS is set, so clear that flag before enabling the
 * interrupt.
 */
#include "Libraries/FWlib/inc/stm32f10x_tim.h"

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, const TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct) {
  uint32_t cr1 = TIMx->CR1;
  cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD);
  cr1 |= TIM_TimeBaseInitStruct->TIM_CounterMode | TIM_TimeBaseInitStruct->TIM_ClockDivision;
  TIMx->CR1 = cr1;
  // Both values count from zero: period 999 and prescaler 71 divide a 72 MHz timer clock by 1000 x
  // 72, one update per millisecond.
  TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
  TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
  // The prescaler is buffered: an update event loads it now rather than at the next overflow.
  TIMx->EGR = TIM_EGR_UG;
}

void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    TIMx->CR1 |= TIM_CR1_CEN;
  } else {
    TIMx->CR1 &= ~TIM_CR1_CEN;
  }
}

void TIM_ITConfig(TIM_TypeDef* TIMx, uint16_t TIM_IT, FunctionalState NewState) {
  if (NewState != DISABLE) {
    TIMx->DIER |= TIM_IT;
  } else {
    TIMx->DIER &= ~static_cast<uint32_t>(TIM_IT);
  }
}

ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, uint16_t TIM_IT) {
  return ((TIMx->SR & TIM_IT) != 0 && (TIMx->DIER & TIM_IT) != 0) ? SET : RESET;
}

FlagStatus TIM_GetFlagStatus(TIM_TypeDef* TIMx, uint16_t TIM_FLAG) { return (TIMx->SR & TIM_FLAG) != 0 ? SET : RESET; }

// SR flags are cleared by writing 0; the ones written 1 are left alone.
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, uint16_t TIM_IT) { TIMx->SR = ~static_cast<uint32_t>(TIM_IT) & 0xFFFFu; }

// A plain store, because a read-modify-write could wipe a flag the hardware raises in between:
// TIM_FLAG 0x0001 writes 0xFFFE.
void TIM_ClearFlag(TIM_TypeDef* TIMx, uint16_t TIM_FLAG) { TIMx->SR = ~static_cast<uint32_t>(TIM_FLAG) & 0xFFFFu; }

void TIM_SetCounter(TIM_TypeDef* TIMx, uint16_t Counter) { TIMx->CNT = Counter; }

uint16_t TIM_GetCounter(TIM_TypeDef* TIMx) { return static_cast<uint16_t>(TIMx->CNT); }

void TIM_InternalClockConfig(TIM_TypeDef* TIMx) { TIMx->SMCR &= ~TIM_SMCR_SMS; }
