#pragma once
// Board pin set-up and the single-bit pin accessors.

#include "User/stm32f10x_conf.h"

// Cortex-M3 bit-band alias of bit `bitnum` of the peripheral register at `addr`:
// a store of 0 or 1 there changes exactly that bit, atomically.
#define BITBAND(addr, bitnum) (((addr)&0xF0000000u) + 0x2000000u + (((addr)&0xFFFFFu) << 5) + ((bitnum) << 2))
#define MEM_ADDR(addr) QOR_MMIO32(addr)
#define BIT_ADDR(addr, bitnum) MEM_ADDR(BITBAND(addr, bitnum))

#define GPIOA_ODR_Addr (GPIOA_BASE + 12)
#define GPIOB_ODR_Addr (GPIOB_BASE + 12)
#define GPIOC_ODR_Addr (GPIOC_BASE + 12)
#define GPIOD_ODR_Addr (GPIOD_BASE + 12)
#define GPIOA_IDR_Addr (GPIOA_BASE + 8)
#define GPIOB_IDR_Addr (GPIOB_BASE + 8)
#define GPIOC_IDR_Addr (GPIOC_BASE + 8)
#define GPIOD_IDR_Addr (GPIOD_BASE + 8)

#define PAout(n) BIT_ADDR(GPIOA_ODR_Addr, n)
#define PAin(n) BIT_ADDR(GPIOA_IDR_Addr, n)
#define PBout(n) BIT_ADDR(GPIOB_ODR_Addr, n)
#define PBin(n) BIT_ADDR(GPIOB_IDR_Addr, n)
#define PCout(n) BIT_ADDR(GPIOC_ODR_Addr, n)
#define PCin(n) BIT_ADDR(GPIOC_IDR_Addr, n)
#define PDout(n) BIT_ADDR(GPIOD_ODR_Addr, n)
#define PDin(n) BIT_ADDR(GPIOD_IDR_Addr, n)

#define digitalHi(p, i) \
  { (p)->BSRR = (i); }
#define digitalLo(p, i) \
  { (p)->BRR = (i); }
#define digitalToggle(p, i) \
  { (p)->ODR ^= (i); }

// Display module control lines: chip select on PB0, command/data on PB1.
#define CS_L() (PBout(0) = 0)
#define CS_H() (PBout(0) = 1)
#define DC_L() (PBout(1) = 0)
#define DC_H() (PBout(1) = 1)

#define RS1 (GPIOB->BSRR = GPIO_Pin_1)
#define RS0 (GPIOB->BRR = GPIO_Pin_1)
// The display module's reset line.
#define RST1 (GPIOB->BSRR = GPIO_Pin_5)
#define RST0 (GPIOB->BRR = GPIO_Pin_5)
#define RD_L()
#define RD_H()
#define SCL1 (GPIOB->BSRR = GPIO_Pin_13)
#define SCL0 (GPIOB->BRR = GPIO_Pin_13)
#define SDA1 (GPIOB->BSRR = GPIO_Pin_15)
#define SDA0 (GPIOB->BRR = GPIO_Pin_15)

// Start-up, after TIM2_Init: port clocks, safe pin states, the module's reset pulse.
void GPIO_INIT(void);
// Touch start-up: the touch interrupt pin PB9 as input with pull-up.
void CTP_IRQ_INIT(void);
// Resistive-touch start-up: PB8..PB11 as inputs with pull-up.
void QOR_RTP_GPIO_INIT(void);
