/*
 * Brings up the debug USART and supplies the fputc and fgetc hooks through which C library console
 * calls move characters. Both poll status flags and block, so USART_Config has to run first.
 */
#include "BSP/uart/uart.h"

void USART_Config(void) {
  RCC_APB2PeriphClockCmd(DEBUG_USART_GPIO_CLK | DEBUG_USART_CLK, ENABLE);

  GPIO_InitTypeDef pin{};
  pin.GPIO_Pin = DEBUG_USART_TX_GPIO_PIN;
  pin.GPIO_Mode = GPIO_Mode_AF_PP;
  pin.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(DEBUG_USART_TX_GPIO_PORT, &pin);
  pin.GPIO_Pin = DEBUG_USART_RX_GPIO_PIN;
  pin.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  GPIO_Init(DEBUG_USART_RX_GPIO_PORT, &pin);

  USART_InitTypeDef usart{};
  usart.USART_BaudRate = DEBUG_USART_BAUDRATE;
  usart.USART_WordLength = USART_WordLength_8b;
  usart.USART_StopBits = USART_StopBits_1;
  usart.USART_Parity = USART_Parity_No;
  usart.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  usart.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  USART_Init(DEBUG_USARTx, &usart);
  USART_Cmd(DEBUG_USARTx, ENABLE);
}

// One character to the console: no buffering, no newline translation.
int fputc(int ch, FILE*) {
  USART_SendData(DEBUG_USARTx, static_cast<uint8_t>(ch));
  // TXE says the data register can take another character, not that this one has left the pin.
  while (USART_GetFlagStatus(DEBUG_USARTx, USART_FLAG_TXE) == RESET) {
  }
  return ch;
}

int fgetc(FILE*) {
  while (USART_GetFlagStatus(DEBUG_USARTx, USART_FLAG_RXNE) == RESET) {
  }
  // Reading the data register also clears RXNE, so the next call waits for a new character.
  return static_cast<int>(USART_ReceiveData(DEBUG_USARTx));
}
