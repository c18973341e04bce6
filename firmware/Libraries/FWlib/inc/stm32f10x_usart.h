/*
 * Defines the frame, direction and flow control choices that fill USART_InitTypeDef, plus the
 * status flags used to pace data transfers. Configuration goes through USART_Init, the peripheral
 * is switched on with USART_Cmd, and data then moves one frame at a time.
 */
#pragma once
// USART: asynchronous serial set-up and data access.

#include "Libraries/device/stm32f10x.h"

inline constexpr uint16_t USART_WordLength_8b = 0x0000;
// With parity enabled, the parity bit takes the last place of the word, so eight data bits plus
// parity need the 9-bit length.
inline constexpr uint16_t USART_WordLength_9b = 0x1000;
inline constexpr uint16_t USART_StopBits_1 = 0x0000;
inline constexpr uint16_t USART_StopBits_0_5 = 0x1000;
inline constexpr uint16_t USART_StopBits_2 = 0x2000;
inline constexpr uint16_t USART_StopBits_1_5 = 0x3000;
inline constexpr uint16_t USART_Parity_No = 0x0000;
inline constexpr uint16_t USART_Parity_Even = 0x0400;
// Odd parity is the enable bit 0x0400 plus the selection bit 0x0200.
inline constexpr uint16_t USART_Parity_Odd = 0x0600;
// Rx and Tx are separate bits; OR them for both directions.
inline constexpr uint16_t USART_Mode_Rx = 0x0004;
inline constexpr uint16_t USART_Mode_Tx = 0x0008;
inline constexpr uint16_t USART_HardwareFlowControl_None = 0x0000;
inline constexpr uint16_t USART_HardwareFlowControl_RTS = 0x0100;
inline constexpr uint16_t USART_HardwareFlowControl_CTS = 0x0200;
inline constexpr uint16_t USART_HardwareFlowControl_RTS_CTS = 0x0300;

inline constexpr uint16_t USART_FLAG_PE = USART_SR_PE;
inline constexpr uint16_t USART_FLAG_FE = USART_SR_FE;
inline constexpr uint16_t USART_FLAG_NE = USART_SR_NE;
inline constexpr uint16_t USART_FLAG_ORE = USART_SR_ORE;
inline constexpr uint16_t USART_FLAG_IDLE = USART_SR_IDLE;
inline constexpr uint16_t USART_FLAG_RXNE = USART_SR_RXNE;
inline constexpr uint16_t USART_FLAG_TC = USART_SR_TC;
// TXE means the data register can take another frame; TC means the last frame has left the line.
inline constexpr uint16_t USART_FLAG_TXE = USART_SR_TXE;

struct USART_InitTypeDef {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;
  uint16_t USART_StopBits;
  uint16_t USART_Parity;
  uint16_t USART_Mode;
  uint16_t USART_HardwareFlowControl;
};

// Frame format, direction, flow control and the baud rate divider from the bus clock.
void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* USART_InitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_SendData(USART_TypeDef* USARTx, uint16_t Data);
uint16_t USART_ReceiveData(USART_TypeDef* USARTx);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG);
