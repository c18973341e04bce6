/*
 * Sets up external interrupt lines and reads or clears their pending bits. EXTI_Init picks the
 * target register from the mode and trigger values, then moves the line to it. The pin behind a
 * GPIO line is chosen separately, through GPIO_EXTILineConfig.
 */
#include "Libraries/FWlib/inc/stm32f10x_exti.h"

namespace {

// IMR, EMR, RTSR and FTSR by the offsets the mode and trigger values carry.
Reg<uint32_t>& register_at(uint32_t offset) {
  switch (offset) {
    case EXTI_Mode_Event:
      return EXTI->EMR;
    case EXTI_Trigger_Rising:
      return EXTI->RTSR;
    case EXTI_Trigger_Falling:
      return EXTI->FTSR;
    default:
      return EXTI->IMR;
  }
}

}  // namespace

void EXTI_Init(const EXTI_InitTypeDef* EXTI_InitStruct) {
  const uint32_t line = EXTI_InitStruct->EXTI_Line;
  if (EXTI_InitStruct->EXTI_LineCmd == DISABLE) {
    // Disabling clears the line in the given mode's register and leaves its edge selection alone.
    register_at(EXTI_InitStruct->EXTI_Mode) &= ~line;
    return;
  }
  // Old mode and edge bits go first; otherwise a line changed from event to interrupt would keep
  // doing both.
  EXTI->IMR &= ~line;
  EXTI->EMR &= ~line;
  register_at(EXTI_InitStruct->EXTI_Mode) |= line;
  EXTI->RTSR &= ~line;
  EXTI->FTSR &= ~line;
  if (EXTI_InitStruct->EXTI_Trigger == EXTI_Trigger_Rising_Falling) {
    EXTI->RTSR |= line;
    EXTI->FTSR |= line;
  } else {
    register_at(EXTI_InitStruct->EXTI_Trigger) |= line;
  }
}

FlagStatus EXTI_GetFlagStatus(uint32_t EXTI_Line) { return (EXTI->PR & EXTI_Line) != 0 ? SET : RESET; }

// PR is write-1-to-clear: write only the line's bit.
void EXTI_ClearFlag(uint32_t EXTI_Line) { EXTI->PR = EXTI_Line; }

// Unlike EXTI_GetFlagStatus, this also requires the line to be unmasked in IMR.
ITStatus EXTI_GetITStatus(uint32_t EXTI_Line) {
  return ((EXTI->PR & EXTI_Line) != 0 && (EXTI->IMR & EXTI_Line) != 0) ? SET : RESET;
}

void EXTI_ClearITPendingBit(uint32_t EXTI_Line) { EXTI->PR = EXTI_Line; }
