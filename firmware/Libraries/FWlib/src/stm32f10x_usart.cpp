/*
 * Configures a USART and passes single characters through DR, leaving all waiting to the caller,
 * who tests TXE before a send and RXNE before a receive. USART_Init does not touch UE, so
 * USART_Cmd must switch the port on.
 */
#include "Libraries/FWlib/inc/stm32f10x_usart.h"

#include "Libraries/FWlib/inc/stm32f10x_rcc.h"

void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* USART_InitStruct) {
  uint32_t cr2 = USARTx->CR2;
  cr2 &= ~USART_CR2_STOP;
  cr2 |= USART_InitStruct->USART_StopBits;
  USARTx->CR2 = cr2;

  uint32_t cr1 = USARTx->CR1;
  cr1 &= ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE);
  cr1 |= USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity | USART_InitStruct->USART_Mode;
  USARTx->CR1 = cr1;

  uint32_t cr3 = USARTx->CR3;
  cr3 &= ~(USART_CR3_RTSE | USART_CR3_CTSE);
  cr3 |= USART_InitStruct->USART_HardwareFlowControl;
  USARTx->CR3 = cr3;

  // BRR holds 16 x USARTDIV = f_PCLK / baud, rounded to the nearest integer.
  RCC_ClocksTypeDef clocks{};
  RCC_GetClocksFreq(&clocks);
  // USART1 is clocked from APB2, the other ports from APB1. If the bus clock changes later, BRR is
  // stale until USART_Init runs again.
  const uint32_t pclk = USARTx == USART1 ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
  const uint32_t baud = USART_InitStruct->USART_BaudRate;
  // Adding half the divisor rounds: 36 MHz at 115200 baud is 312.5 and stores 313. The baud rate
  // must not be 0.
  USARTx->BRR = (pclk + baud / 2) / baud;
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    USARTx->CR1 |= USART_CR1_UE;
  } else {
    USARTx->CR1 &= ~USART_CR1_UE;
  }
}

void USART_SendData(USART_TypeDef* USARTx, uint16_t Data) { USARTx->DR = Data & 0x01FFu; }

uint16_t USART_ReceiveData(USART_TypeDef* USARTx) { return static_cast<uint16_t>(USARTx->DR & 0x01FFu); }

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG) {
  return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}
