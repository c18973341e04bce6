/*
 * Programs DMA channels and handles the controllers' status flags. DMA_Init loads a channel's
 * configuration, count and addresses, and DMA_Cmd then starts it. Flag calls take no controller
 * argument, because the flag value itself tells which one to use.
 */
#include "Libraries/FWlib/inc/stm32f10x_dma.h"

namespace {

// EN and the interrupt enables are outside this mask, so DMA_Init preserves them.
constexpr uint32_t kCcrConfigMask = DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_PINC | DMA_CCR_MINC | DMA_CCR_PSIZE |
                                    DMA_CCR_MSIZE | DMA_CCR_PL | DMA_CCR_MEM2MEM;
// Low 28 bits: four flags for each of seven channels.
constexpr uint32_t kFlagPositions = 0x0FFF'FFFFu;

DMA_TypeDef* controller_of(uint32_t flag) { return (flag & DMA2_FLAG_SELECT) != 0 ? DMA2 : DMA1; }

}  // namespace

void DMA_Init(DMA_Channel_TypeDef* DMAy_Channelx, const DMA_InitTypeDef* DMA_InitStruct) {
  uint32_t ccr = DMAy_Channelx->CCR;
  ccr &= ~kCcrConfigMask;
  ccr |= DMA_InitStruct->DMA_DIR | DMA_InitStruct->DMA_Mode | DMA_InitStruct->DMA_PeripheralInc |
         DMA_InitStruct->DMA_MemoryInc | DMA_InitStruct->DMA_PeripheralDataSize | DMA_InitStruct->DMA_MemoryDataSize |
         DMA_InitStruct->DMA_Priority | DMA_InitStruct->DMA_M2M;
  DMAy_Channelx->CCR = ccr;
  // CNDTR accepts writes only while the channel is disabled, so call DMA_Cmd with DISABLE before
  // setting up a channel again.
  DMAy_Channelx->CNDTR = DMA_InitStruct->DMA_BufferSize;
  DMAy_Channelx->CPAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
  DMAy_Channelx->CMAR.set(DMA_InitStruct->DMA_MemoryBaseAddr);
}

void DMA_Cmd(DMA_Channel_TypeDef* DMAy_Channelx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    DMAy_Channelx->CCR |= DMA_CCR_EN;
  } else {
    DMAy_Channelx->CCR &= ~DMA_CCR_EN;
  }
}

FlagStatus DMA_GetFlagStatus(uint32_t DMAy_FLAG) {
  return (controller_of(DMAy_FLAG)->ISR & (DMAy_FLAG & kFlagPositions)) != 0 ? SET : RESET;
}

void DMA_ClearFlag(uint32_t DMAy_FLAG) { controller_of(DMAy_FLAG)->IFCR = DMAy_FLAG & kFlagPositions; }
