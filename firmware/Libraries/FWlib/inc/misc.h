#pragma once
// NVIC set-up: priority grouping and interrupt channels.

#include "Libraries/device/stm32f10x.h"

// AIRCR.PRIGROUP values: group N has N bits of pre-emption priority.
inline constexpr uint32_t NVIC_PriorityGroup_0 = 0x700;
inline constexpr uint32_t NVIC_PriorityGroup_1 = 0x600;
inline constexpr uint32_t NVIC_PriorityGroup_2 = 0x500;
inline constexpr uint32_t NVIC_PriorityGroup_3 = 0x400;
inline constexpr uint32_t NVIC_PriorityGroup_4 = 0x300;

struct NVIC_InitTypeDef {
  uint8_t NVIC_IRQChannel;
  uint8_t NVIC_IRQChannelPreemptionPriority;
  uint8_t NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;
};

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
// Sets the channel's priority under the grouping in force and enables or disables it.
void NVIC_Init(const NVIC_InitTypeDef* NVIC_InitStruct);
