/*
 * Resets the caller's board in place, model by model, and keeps no state of its own, so it can run
 * before every input.
 */
#include "board_reset.h"

namespace qor::fuzz {

void reset_mcu_models(sim::QorBoard& board) {
  board.usart1().reset();
  board.tim2().reset();
  board.tim3().reset();
  board.sdio().reset();
  board.dma2().reset();
  board.exti().reset();
  board.afio().reset();
  board.flash().reset();
  board.fsmc().reset();
  board.systick().reset();
  board.scb().reset();
  // Both ends count: 'A' through 'G' makes seven ports.
  for (char port = 'A'; port <= 'G'; ++port) board.gpio(port).reset();
  board.rcc().reset();
  board.nvic().reset();
  board.bus().forget_last_access();
}

}  // namespace qor::fuzz
