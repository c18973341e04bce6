/*
 * Drives the GPIO ports and the EXTI port selection in AFIO. GPIO_Init turns a mode and speed into
 * one 4-bit code and stores it for the selected pins, while the access calls work directly on the
 * port's data and set/reset registers.
 */
#include "Libraries/FWlib/inc/stm32f10x_gpio.h"

namespace {

constexpr uint32_t kModeOutputFlag = 0x10;
constexpr uint32_t kModeCnfMask = 0x0C;
constexpr unsigned kPinsPerControlRegister = 8;

}  // namespace

void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  // Nibble: CNF[1:0] above MODE[1:0]; MODE is the speed for outputs and 00 for inputs.
  uint32_t nibble = mode & kModeCnfMask;
  // GPIO_Mode_AF_PP at 50 MHz gives 0x8 | 0x3 = 0xB.
  if (mode & kModeOutputFlag) nibble |= static_cast<uint32_t>(GPIO_InitStruct->GPIO_Speed);

  for (unsigned pin = 0; pin < 16; ++pin) {
    const uint16_t mask = static_cast<uint16_t>(1u << pin);
    if ((GPIO_InitStruct->GPIO_Pin & mask) == 0) continue;
    Reg<uint32_t>& control = pin < kPinsPerControlRegister ? GPIOx->CRL : GPIOx->CRH;
    // Pin 10 lies in CRH at shift (10 % 8) * 4 = 8.
    const unsigned shift = (pin % kPinsPerControlRegister) * 4;
    uint32_t value = control;
    value &= ~(0xFu << shift);
    value |= nibble << shift;
    control = value;
    // An input's pull direction is the pin's output data bit.
    if (mode == GPIO_Mode_IPU) GPIOx->BSRR = mask;
    if (mode == GPIO_Mode_IPD) GPIOx->BRR = mask;
  }
}

void GPIO_StructInit(GPIO_InitTypeDef* GPIO_InitStruct) {
  GPIO_InitStruct->GPIO_Pin = GPIO_Pin_All;
  GPIO_InitStruct->GPIO_Speed = GPIO_Speed_2MHz;
  GPIO_InitStruct->GPIO_Mode = GPIO_Mode_IN_FLOATING;
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

uint16_t GPIO_ReadInputData(GPIO_TypeDef* GPIOx) { return static_cast<uint16_t>(GPIOx->IDR); }

uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->ODR & GPIO_Pin) != 0 ? Bit_SET : Bit_RESET;
}

uint16_t GPIO_ReadOutputData(GPIO_TypeDef* GPIOx) { return static_cast<uint16_t>(GPIOx->ODR); }

// BSRR acts on the one bits and ignores zeros, so the other pins keep their level without a
// read-modify-write that an interrupt could split.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }

void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
  if (BitVal != Bit_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

// Replaces the output bits of the whole port, not just selected pins.
void GPIO_Write(GPIO_TypeDef* GPIOx, uint16_t PortVal) { GPIOx->ODR = PortVal; }

void GPIO_EXTILineConfig(uint8_t GPIO_PortSource, uint8_t GPIO_PinSource) {
  const unsigned shift = 4u * (GPIO_PinSource & 0x03u);
  Reg<uint32_t>& exticr = AFIO->EXTICR[GPIO_PinSource >> 2];
  uint32_t value = exticr;
  value &= ~(0xFu << shift);
  value |= static_cast<uint32_t>(GPIO_PortSource) << shift;
  exticr = value;
}
