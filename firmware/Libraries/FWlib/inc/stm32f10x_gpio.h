/*
 * Supplies the values that fill GPIO_InitTypeDef and the calls that apply them to a port or access
 * its pins. Two pin notations coexist: GPIO_Pin_x is a bit mask for configuration and pin access,
 * while GPIO_PinSourcex is a plain index, paired with a port number for EXTI routing. The port's
 * clock must be on (RCC_APB2PeriphClockCmd) before its registers accept writes.
 */
#pragma once
// General-purpose I/O: pin configuration and pin access.

#include "Libraries/device/stm32f10x.h"

inline constexpr uint16_t GPIO_Pin_0 = 0x0001;
inline constexpr uint16_t GPIO_Pin_1 = 0x0002;
inline constexpr uint16_t GPIO_Pin_2 = 0x0004;
inline constexpr uint16_t GPIO_Pin_3 = 0x0008;
inline constexpr uint16_t GPIO_Pin_4 = 0x0010;
inline constexpr uint16_t GPIO_Pin_5 = 0x0020;
inline constexpr uint16_t GPIO_Pin_6 = 0x0040;
inline constexpr uint16_t GPIO_Pin_7 = 0x0080;
inline constexpr uint16_t GPIO_Pin_8 = 0x0100;
inline constexpr uint16_t GPIO_Pin_9 = 0x0200;
inline constexpr uint16_t GPIO_Pin_10 = 0x0400;
inline constexpr uint16_t GPIO_Pin_11 = 0x0800;
inline constexpr uint16_t GPIO_Pin_12 = 0x1000;
inline constexpr uint16_t GPIO_Pin_13 = 0x2000;
inline constexpr uint16_t GPIO_Pin_14 = 0x4000;
inline constexpr uint16_t GPIO_Pin_15 = 0x8000;
inline constexpr uint16_t GPIO_Pin_All = 0xFFFF;

// The values are the MODE codes that go into the control register, not a rising scale: code 2 is
// slower than code 1. Zero is absent because MODE 00 means input.
enum GPIOSpeed_TypeDef { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz = 2, GPIO_Speed_50MHz = 3 };

// Bits 3:2 are the CNF field of the pin's nibble; bit 4 marks an output (MODE then
// comes from the speed); bits 5 and 6 select the pull-down or pull-up of an input.
enum GPIOMode_TypeDef {
  GPIO_Mode_AIN = 0x00,
  GPIO_Mode_IN_FLOATING = 0x04,
  GPIO_Mode_IPD = 0x28,
  // 0x48 is bit 6 (pull-up) plus CNF 10; the pull-down value 0x28 has the same CNF, so the two
  // differ in the register setup only through the output data bit.
  GPIO_Mode_IPU = 0x48,
  GPIO_Mode_Out_OD = 0x14,
  GPIO_Mode_Out_PP = 0x10,
  GPIO_Mode_AF_OD = 0x1C,
  GPIO_Mode_AF_PP = 0x18,
};

enum BitAction { Bit_RESET = 0, Bit_SET = 1 };

// GPIO_Pin may combine several masks with OR, and those pins then share one mode. GPIO_Speed
// matters for output modes alone; inputs ignore it.
struct GPIO_InitTypeDef {
  uint16_t GPIO_Pin;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOMode_TypeDef GPIO_Mode;
};

inline constexpr uint8_t GPIO_PortSourceGPIOA = 0;
inline constexpr uint8_t GPIO_PortSourceGPIOB = 1;
inline constexpr uint8_t GPIO_PortSourceGPIOC = 2;
inline constexpr uint8_t GPIO_PortSourceGPIOD = 3;
inline constexpr uint8_t GPIO_PortSourceGPIOE = 4;
inline constexpr uint8_t GPIO_PortSourceGPIOF = 5;
inline constexpr uint8_t GPIO_PortSourceGPIOG = 6;
// An index, not a mask: pin 10 is 10 here but 0x0400 as GPIO_Pin_10, so the two sets must not be
// swapped.
inline constexpr uint8_t GPIO_PinSource0 = 0;
inline constexpr uint8_t GPIO_PinSource1 = 1;
inline constexpr uint8_t GPIO_PinSource2 = 2;
inline constexpr uint8_t GPIO_PinSource3 = 3;
inline constexpr uint8_t GPIO_PinSource4 = 4;
inline constexpr uint8_t GPIO_PinSource5 = 5;
inline constexpr uint8_t GPIO_PinSource6 = 6;
inline constexpr uint8_t GPIO_PinSource7 = 7;
inline constexpr uint8_t GPIO_PinSource8 = 8;
inline constexpr uint8_t GPIO_PinSource9 = 9;
inline constexpr uint8_t GPIO_PinSource10 = 10;
inline constexpr uint8_t GPIO_PinSource11 = 11;
inline constexpr uint8_t GPIO_PinSource12 = 12;
inline constexpr uint8_t GPIO_PinSource13 = 13;
inline constexpr uint8_t GPIO_PinSource14 = 14;
inline constexpr uint8_t GPIO_PinSource15 = 15;

// Configures every pin of GPIO_Pin with the given mode and speed.
void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_StructInit(GPIO_InitTypeDef* GPIO_InitStruct);
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint16_t GPIO_ReadInputData(GPIO_TypeDef* GPIOx);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint16_t GPIO_ReadOutputData(GPIO_TypeDef* GPIOx);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal);
void GPIO_Write(GPIO_TypeDef* GPIOx, uint16_t PortVal);
// Routes EXTI line GPIO_PinSource to the port GPIO_PortSource (AFIO_EXTICR).
void GPIO_EXTILineConfig(uint8_t GPIO_PortSource, uint8_t GPIO_PinSource);
