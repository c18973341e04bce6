#include "Libraries/FWlib/inc/misc.h"

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
  // AIRCR ignores writes that lack the key.
  SCB->AIRCR = SCB_AIRCR_VECTKEY | NVIC_PriorityGroup;
}

void NVIC_Init(const NVIC_InitTypeDef* NVIC_InitStruct) {
  const uint8_t channel = NVIC_InitStruct->NVIC_IRQChannel;
  const uint32_t bit = 1u << (channel & 0x1Fu);
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    NVIC->ICER[channel >> 5] = bit;
    return;
  }
  // With PRIGROUP p, the top 7 - p of the 4 implemented bits are pre-emption priority.
  const uint32_t prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_Pos;
  const uint32_t preempt_bits = prigroup >= 3 ? 7 - prigroup : NVIC_PRIO_BITS;
  const uint32_t sub_bits = NVIC_PRIO_BITS - preempt_bits;
  const uint32_t priority = (static_cast<uint32_t>(NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority) << sub_bits) |
                            (NVIC_InitStruct->NVIC_IRQChannelSubPriority & ((1u << sub_bits) - 1u));
  NVIC->IP[channel] = static_cast<uint8_t>((priority << (8 - NVIC_PRIO_BITS)) & 0xFFu);
  NVIC->ISER[channel >> 5] = bit;
}
