#pragma once
// The two push buttons: KEY1 (PA0) toggles the mode through its interrupt,
// KEY2 (PC13) steps the demo and is polled. Both read 1 while pressed.

#include "User/stm32f10x_conf.h"

#define KEY1_GPIO_CLK RCC_APB2Periph_GPIOA
#define KEY1_GPIO_PORT GPIOA
#define KEY1_GPIO_PIN GPIO_Pin_0
#define KEY1_IRQn EXTI0_IRQn
#define KEY1_IRQHandler EXTI0_IRQHandler
#define KEY1_PortSource GPIO_PortSourceGPIOA
#define KEY1_PinSource GPIO_PinSource0
#define KEY1_Line EXTI_Line0

#define KEY2_GPIO_CLK RCC_APB2Periph_GPIOC
#define KEY2_GPIO_PORT GPIOC
#define KEY2_GPIO_PIN GPIO_Pin_13
#define KEY2_GET GPIO_ReadInputDataBit(KEY2_GPIO_PORT, KEY2_GPIO_PIN)

#define KEY_ON 1
#define KEY_OFF 0

// Start-up: both pins, the mode key's rising-edge interrupt and its priority (1/1).
void Key_GPIO_Config(void);
// Main loop: 1 after one complete press and release of KEY2, else 0. Blocks while
// the key is held. mode != 0 re-arms the detector on every call.
uint8_t KEY_Scan(uint8_t mode);
