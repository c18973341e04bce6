/*
 * Sets up two buttons, one that raises an interrupt on its rising edge and one that KEY_Scan
 * polls. KEY_Scan keeps an armed flag between calls, and a press counts only while it is set.
 */
#include "Driver/key/key.h"

#include "BSP/time/time.h"

namespace {

constexpr uint16_t kDebounceMs = 10;

}  // namespace

void Key_GPIO_Config(void) {
  RCC_APB2PeriphClockCmd(KEY1_GPIO_CLK | KEY2_GPIO_CLK, ENABLE);

  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  NVIC_InitTypeDef nvic{};
  nvic.NVIC_IRQChannel = KEY1_IRQn;
  // Priority group 1 leaves one bit for preemption, so 1 is the lower of two levels.
  nvic.NVIC_IRQChannelPreemptionPriority = 1;
  nvic.NVIC_IRQChannelSubPriority = 1;
  nvic.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&nvic);

  EXTI_InitTypeDef exti{};
  exti.EXTI_Line = KEY1_Line;
  exti.EXTI_Mode = EXTI_Mode_Interrupt;
  exti.EXTI_Trigger = EXTI_Trigger_Rising;
  exti.EXTI_LineCmd = ENABLE;
  EXTI_Init(&exti);

  // The AFIO clock stays off, so this write is lost; port A is line 0's reset routing anyway.
  GPIO_EXTILineConfig(KEY1_PortSource, KEY1_PinSource);

  GPIO_InitTypeDef pin{};
  pin.GPIO_Speed = GPIO_Speed_50MHz;
  pin.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  pin.GPIO_Pin = KEY1_GPIO_PIN;
  GPIO_Init(KEY1_GPIO_PORT, &pin);
  pin.GPIO_Pin = KEY2_GPIO_PIN;
  GPIO_Init(KEY2_GPIO_PORT, &pin);
}

uint8_t KEY_Scan(uint8_t mode) {
  static uint8_t key_up = 1;
  if (mode != 0) key_up = 1;
  if (key_up == 1 && KEY2_GET == KEY_ON) {
    Delay_ms(kDebounceMs);
    // Disarming before the second look means that a mere bounce also waits for a call that sees
    // the key released.
    key_up = 0;
    if (KEY2_GET == KEY_ON) {
      // Waiting for the release makes a long press count once.
      while (KEY2_GET == KEY_ON) {
      }
      return 1;
    }
    return 0;
  }
  if (KEY2_GET == KEY_OFF) key_up = 1;
  return 0;
}
