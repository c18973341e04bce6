#pragma once
// Reset and clock control: peripheral clock enables and the clock frequencies.

#include "Libraries/device/stm32f10x.h"

inline constexpr uint32_t HSE_VALUE = 8'000'000;  // the board's crystal
inline constexpr uint32_t HSI_VALUE = 8'000'000;

inline constexpr uint32_t RCC_AHBPeriph_DMA1 = RCC_AHBENR_DMA1EN;
inline constexpr uint32_t RCC_AHBPeriph_DMA2 = RCC_AHBENR_DMA2EN;
inline constexpr uint32_t RCC_AHBPeriph_SRAM = RCC_AHBENR_SRAMEN;
inline constexpr uint32_t RCC_AHBPeriph_FLITF = RCC_AHBENR_FLITFEN;
inline constexpr uint32_t RCC_AHBPeriph_CRC = RCC_AHBENR_CRCEN;
inline constexpr uint32_t RCC_AHBPeriph_FSMC = RCC_AHBENR_FSMCEN;
inline constexpr uint32_t RCC_AHBPeriph_SDIO = RCC_AHBENR_SDIOEN;

inline constexpr uint32_t RCC_APB2Periph_AFIO = RCC_APB2ENR_AFIOEN;
inline constexpr uint32_t RCC_APB2Periph_GPIOA = RCC_APB2ENR_IOPAEN;
inline constexpr uint32_t RCC_APB2Periph_GPIOB = RCC_APB2ENR_IOPBEN;
inline constexpr uint32_t RCC_APB2Periph_GPIOC = RCC_APB2ENR_IOPCEN;
inline constexpr uint32_t RCC_APB2Periph_GPIOD = RCC_APB2ENR_IOPDEN;
inline constexpr uint32_t RCC_APB2Periph_GPIOE = RCC_APB2ENR_IOPEEN;
inline constexpr uint32_t RCC_APB2Periph_GPIOF = RCC_APB2ENR_IOPFEN;
inline constexpr uint32_t RCC_APB2Periph_GPIOG = RCC_APB2ENR_IOPGEN;
inline constexpr uint32_t RCC_APB2Periph_USART1 = RCC_APB2ENR_USART1EN;

inline constexpr uint32_t RCC_APB1Periph_TIM2 = RCC_APB1ENR_TIM2EN;
inline constexpr uint32_t RCC_APB1Periph_TIM3 = RCC_APB1ENR_TIM3EN;

struct RCC_ClocksTypeDef {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
  uint32_t ADCCLK_Frequency;
};

// Turn the clock of the given peripherals (a mask of the flags above) on or off.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// The frequencies the current RCC settings give.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
