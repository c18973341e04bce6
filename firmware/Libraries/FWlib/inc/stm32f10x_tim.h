#pragma once
// General-purpose timers: time base, update interrupt, counter access.

#include "Libraries/device/stm32f10x.h"

inline constexpr uint16_t TIM_CounterMode_Up = 0x0000;
inline constexpr uint16_t TIM_CounterMode_Down = 0x0010;
inline constexpr uint16_t TIM_CounterMode_CenterAligned1 = 0x0020;
inline constexpr uint16_t TIM_CounterMode_CenterAligned2 = 0x0040;
inline constexpr uint16_t TIM_CounterMode_CenterAligned3 = 0x0060;
inline constexpr uint16_t TIM_CKD_DIV1 = 0x0000;
inline constexpr uint16_t TIM_CKD_DIV2 = 0x0100;
inline constexpr uint16_t TIM_CKD_DIV4 = 0x0200;
inline constexpr uint16_t TIM_IT_Update = 0x0001;
inline constexpr uint16_t TIM_FLAG_Update = 0x0001;

struct TIM_TimeBaseInitTypeDef {
  uint16_t TIM_Prescaler;
  uint16_t TIM_CounterMode;
  uint16_t TIM_Period;
  uint16_t TIM_ClockDivision;
  uint8_t TIM_RepetitionCounter;
};

// Counter mode, clock division, period and prescaler; the prescaler is loaded at once
// through an update event, which also sets the update flag.
void TIM_TimeBaseInit(TIM_TypeDef* TIMx, const TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct);
void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState);
void TIM_ITConfig(TIM_TypeDef* TIMx, uint16_t TIM_IT, FunctionalState NewState);
ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, uint16_t TIM_IT);
FlagStatus TIM_GetFlagStatus(TIM_TypeDef* TIMx, uint16_t TIM_FLAG);
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, uint16_t TIM_IT);
void TIM_ClearFlag(TIM_TypeDef* TIMx, uint16_t TIM_FLAG);
void TIM_SetCounter(TIM_TypeDef* TIMx, uint16_t Counter);
uint16_t TIM_GetCounter(TIM_TypeDef* TIMx);
// Clocks the prescaler from the internal clock (slave mode off).
void TIM_InternalClockConfig(TIM_TypeDef* TIMx);
