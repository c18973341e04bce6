/*
 * Describes a DMA channel's set-up as one record of ready-made register bits and declares the
 * calls that load it, start the channel and follow its progress. DMA_Init leaves the channel
 * disabled, so no data moves until DMA_Cmd enables it. Progress and errors are then polled and
 * cleared through flag words that carry both the controller and the bit position.
 */
#pragma once
// DMA channels: set-up, enable and the ISR/IFCR flags.

#include "Libraries/device/stm32f10x.h"

// ---- CCR bits ----
inline constexpr uint32_t DMA_CCR_EN = 1u << 0;
inline constexpr uint32_t DMA_CCR_TCIE = 1u << 1;
inline constexpr uint32_t DMA_CCR_HTIE = 1u << 2;
inline constexpr uint32_t DMA_CCR_TEIE = 1u << 3;
inline constexpr uint32_t DMA_CCR_DIR = 1u << 4;
inline constexpr uint32_t DMA_CCR_CIRC = 1u << 5;
inline constexpr uint32_t DMA_CCR_PINC = 1u << 6;
inline constexpr uint32_t DMA_CCR_MINC = 1u << 7;
// PSIZE, MSIZE and PL are two-bit fields, so these are masks: clear the whole field before setting
// a new value, or old bits mix with it.
inline constexpr uint32_t DMA_CCR_PSIZE = 3u << 8;
inline constexpr uint32_t DMA_CCR_MSIZE = 3u << 10;
inline constexpr uint32_t DMA_CCR_PL = 3u << 12;
inline constexpr uint32_t DMA_CCR_MEM2MEM = 1u << 14;

// Option values already sit at their CCR positions and combine by OR: word-wide peripheral to
// memory with memory increment is 0x0200 | 0x0800 | 0x0080 = 0x0A80.
inline constexpr uint32_t DMA_DIR_PeripheralDST = DMA_CCR_DIR;
inline constexpr uint32_t DMA_DIR_PeripheralSRC = 0x0000;
inline constexpr uint32_t DMA_PeripheralInc_Enable = DMA_CCR_PINC;
inline constexpr uint32_t DMA_PeripheralInc_Disable = 0x0000;
inline constexpr uint32_t DMA_MemoryInc_Enable = DMA_CCR_MINC;
inline constexpr uint32_t DMA_MemoryInc_Disable = 0x0000;
inline constexpr uint32_t DMA_PeripheralDataSize_Byte = 0x0000;
inline constexpr uint32_t DMA_PeripheralDataSize_HalfWord = 0x0100;
inline constexpr uint32_t DMA_PeripheralDataSize_Word = 0x0200;
inline constexpr uint32_t DMA_MemoryDataSize_Byte = 0x0000;
inline constexpr uint32_t DMA_MemoryDataSize_HalfWord = 0x0400;
inline constexpr uint32_t DMA_MemoryDataSize_Word = 0x0800;
inline constexpr uint32_t DMA_Mode_Circular = DMA_CCR_CIRC;
inline constexpr uint32_t DMA_Mode_Normal = 0x0000;
inline constexpr uint32_t DMA_Priority_VeryHigh = 0x3000;
inline constexpr uint32_t DMA_Priority_High = 0x2000;
inline constexpr uint32_t DMA_Priority_Medium = 0x1000;
inline constexpr uint32_t DMA_Priority_Low = 0x0000;
inline constexpr uint32_t DMA_M2M_Enable = DMA_CCR_MEM2MEM;
inline constexpr uint32_t DMA_M2M_Disable = 0x0000;

struct DMA_InitTypeDef {
  uint32_t DMA_PeripheralBaseAddr;
  uintptr_t DMA_MemoryBaseAddr;  // a pointer: on the host it is a 64-bit address
  uint32_t DMA_DIR;
  // Counts data items, not bytes, in a 16-bit counter: 512 bytes moved as words is 128, and 65,535
  // is the limit.
  uint32_t DMA_BufferSize;
  uint32_t DMA_PeripheralInc;
  uint32_t DMA_MemoryInc;
  uint32_t DMA_PeripheralDataSize;
  uint32_t DMA_MemoryDataSize;
  uint32_t DMA_Mode;
  uint32_t DMA_Priority;
  uint32_t DMA_M2M;
};

// DMA2 flags: bit 28 selects DMA2; the low 28 bits are the ISR/IFCR positions.
inline constexpr uint32_t DMA2_FLAG_SELECT = 0x1000'0000u;
// Each channel has four flag bits, shifted by 4 * (channel - 1): TC4 is 0x2 << 12 = 0x2000, plus
// the select bit.
inline constexpr uint32_t DMA2_FLAG_GL1 = DMA2_FLAG_SELECT | 0x00001u;
inline constexpr uint32_t DMA2_FLAG_TC1 = DMA2_FLAG_SELECT | 0x00002u;
inline constexpr uint32_t DMA2_FLAG_HT1 = DMA2_FLAG_SELECT | 0x00004u;
inline constexpr uint32_t DMA2_FLAG_TE1 = DMA2_FLAG_SELECT | 0x00008u;
inline constexpr uint32_t DMA2_FLAG_GL4 = DMA2_FLAG_SELECT | 0x01000u;
inline constexpr uint32_t DMA2_FLAG_TC4 = DMA2_FLAG_SELECT | 0x02000u;
inline constexpr uint32_t DMA2_FLAG_HT4 = DMA2_FLAG_SELECT | 0x04000u;
inline constexpr uint32_t DMA2_FLAG_TE4 = DMA2_FLAG_SELECT | 0x08000u;
inline constexpr uint32_t DMA2_FLAG_GL5 = DMA2_FLAG_SELECT | 0x10000u;
inline constexpr uint32_t DMA2_FLAG_TC5 = DMA2_FLAG_SELECT | 0x20000u;
inline constexpr uint32_t DMA2_FLAG_HT5 = DMA2_FLAG_SELECT | 0x40000u;
inline constexpr uint32_t DMA2_FLAG_TE5 = DMA2_FLAG_SELECT | 0x80000u;

// The channel's registers from the init structure; the channel stays disabled.
void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, const DMA_InitTypeDef* DMA_InitStruct);
// The channel must be disabled before its count is reloaded, because the hardware ignores writes
// to the counter while it is enabled.
void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState);
FlagStatus DMA_GetFlagStatus(uint32_t DMAy_FLAG);
// Flags stay set until cleared; a leftover transfer-complete flag would make the next transfer
// look finished at once.
void DMA_ClearFlag(uint32_t DMAy_FLAG);
