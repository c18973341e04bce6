/*
 * Sets up lines as interrupt or event sources on a chosen edge, then reads and clears their
 * pending state. EXTI_Init comes first; a handler afterwards tests its line and clears it.
 */
#pragma once
// External interrupt and event lines.

#include "Libraries/device/stm32f10x.h"

// The mode is the offset of the mask register it enables; the trigger likewise.
enum EXTIMode_TypeDef { EXTI_Mode_Interrupt = 0x00, EXTI_Mode_Event = 0x04 };
// Rising_Falling is no trigger register's offset: 0x10 belongs to the software interrupt register,
// so this value has to be handled as a request for both edges.
enum EXTITrigger_TypeDef {
  EXTI_Trigger_Rising = 0x08,
  EXTI_Trigger_Falling = 0x0C,
  EXTI_Trigger_Rising_Falling = 0x10
};

inline constexpr uint32_t EXTI_Line0 = 1u << 0;
inline constexpr uint32_t EXTI_Line1 = 1u << 1;
inline constexpr uint32_t EXTI_Line2 = 1u << 2;
inline constexpr uint32_t EXTI_Line3 = 1u << 3;
inline constexpr uint32_t EXTI_Line4 = 1u << 4;
inline constexpr uint32_t EXTI_Line5 = 1u << 5;
inline constexpr uint32_t EXTI_Line6 = 1u << 6;
inline constexpr uint32_t EXTI_Line7 = 1u << 7;
inline constexpr uint32_t EXTI_Line8 = 1u << 8;
inline constexpr uint32_t EXTI_Line9 = 1u << 9;
inline constexpr uint32_t EXTI_Line10 = 1u << 10;
inline constexpr uint32_t EXTI_Line11 = 1u << 11;
inline constexpr uint32_t EXTI_Line12 = 1u << 12;
inline constexpr uint32_t EXTI_Line13 = 1u << 13;
inline constexpr uint32_t EXTI_Line14 = 1u << 14;
inline constexpr uint32_t EXTI_Line15 = 1u << 15;

struct EXTI_InitTypeDef {
  uint32_t EXTI_Line;
  EXTIMode_TypeDef EXTI_Mode;
  EXTITrigger_TypeDef EXTI_Trigger;
  FunctionalState EXTI_LineCmd;
};

void EXTI_Init(const EXTI_InitTypeDef* EXTI_InitStruct);
FlagStatus EXTI_GetFlagStatus(uint32_t EXTI_Line);
void EXTI_ClearFlag(uint32_t EXTI_Line);
// Pending and unmasked.
ITStatus EXTI_GetITStatus(uint32_t EXTI_Line);
// A handler has to clear its line before returning, since a pending bit left set makes the
// interrupt fire again.
void EXTI_ClearITPendingBit(uint32_t EXTI_Line);
