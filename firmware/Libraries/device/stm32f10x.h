/*
 * Lays the peripherals out as structs of Reg proxies and ties them to bus addresses. A driver
 * names a peripheral through a macro such as TIM2, which yields a typed pointer; a field access
 * then becomes a volatile access on the target or a bus call on the host. Field order and reserved
 * gaps are the contract with the hardware: adding, dropping or resizing a field moves those after
 * it. The bit masks are already shifted into place, so drivers combine them directly with | and &.
 */
#pragma once
// STM32F103xE (high density) register map: peripheral structs, base addresses
// and the register bits the platform layer uses, named as in the reference manual.

#include <cstddef>
#include <cstdint>

#include "Libraries/device/qor_reg.h"

// ---- Interrupt numbers (vector 16 + n) ----
enum IRQn_Type : int {
  // Negative numbers are core exceptions. They have no NVIC enable bit, and the configurable ones
  // keep their priority in SCB SHP at vector - 4: SysTick is vector 15, so SHP[11].
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  // From here on n selects bit n % 32 of ISER[n / 32] and the byte IP[n]: USART1 at 37 is bit 5 of
  // ISER[1].
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTCAlarm_IRQn = 41,
  USBWakeUp_IRQn = 42,
  TIM8_BRK_IRQn = 43,
  TIM8_UP_IRQn = 44,
  TIM8_TRG_COM_IRQn = 45,
  TIM8_CC_IRQn = 46,
  ADC3_IRQn = 47,
  FSMC_IRQn = 48,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  TIM6_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Channel1_IRQn = 56,
  DMA2_Channel2_IRQn = 57,
  DMA2_Channel3_IRQn = 58,
  DMA2_Channel4_5_IRQn = 59,
};
inline constexpr int kIrqCount = 60;
// 76 vectors of 4 bytes take 304 bytes. VTOR needs the table aligned to the next power of two,
// here 512 bytes.
inline constexpr int kVectorCount = 16 + kIrqCount;

// ---- Register structs ----
using RW32 = Reg<std::uint32_t>;
using RW16 = Reg<std::uint16_t>;

// The ENR registers gate the peripheral clocks. Until its bit is set there, a peripheral ignores
// writes to its own registers, so the clock comes first in any setup.
struct RCC_TypeDef {
  RW32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR;
};
struct FLASH_TypeDef {
  RW32 ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED, OBR, WRPR;
};
// CRL configures pins 0-7 and CRH pins 8-15, four bits each. Writing BSRR sets pins with its low
// half and resets them with its high half; zeros change nothing, so unlike a read-modify-write of
// ODR it cannot undo a pin change made by an interrupt.
struct GPIO_TypeDef {
  RW32 CRL, CRH, IDR, ODR, BSRR, BRR, LCKR;
};
struct AFIO_TypeDef {
  RW32 EVCR, MAPR;
  RW32 EXTICR[4];
  RW32 RESERVED;
  RW32 MAPR2;
};
// PR is cleared by writing 1, the reverse of the timer SR. Write just the wanted bit: PR |= bit
// would write back every pending flag as 1 and clear them all.
struct EXTI_TypeDef {
  RW32 IMR, EMR, RTSR, FTSR, SWIER, PR;
};
// Timer registers are 16 bits wide in 32-bit slots.
struct TIM_TypeDef {
  RW32 CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR, CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
};
struct USART_TypeDef {
  RW32 SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
struct FSMC_Bank1_TypeDef {
  RW32 BTCR[8];  // BCR1, BTR1, BCR2, BTR2, BCR3, BTR3, BCR4, BTR4
};
struct FSMC_Bank1E_TypeDef {
  RW32 BWTR[7];  // BWTR1 at index 0, BWTR2 at 2, BWTR3 at 4, BWTR4 at 6
};
struct SDIO_TypeDef {
  RW32 POWER, CLKCR, ARG, CMD, RESPCMD, RESP1, RESP2, RESP3, RESP4, DTIMER, DLEN, DCTRL, DCOUNT, STA, ICR, MASK;
  // The reserved words keep the later fields in place: 16 registers + 2 words put FIFOCNT at word
  // 18 (0x48), and 13 more after it put FIFO at word 32 (0x80).
  RW32 RESERVED0[2];
  RW32 FIFOCNT;
  RW32 RESERVED1[13];
  RW32 FIFO;
};
// CNDTR, CPAR and CMAR may be written only while the channel is disabled in CCR. CMAR is set
// through AddressReg so that a host buffer's pointer is not cut to 32 bits.
struct DMA_Channel_TypeDef {
  RW32 CCR, CNDTR, CPAR;
  AddressReg CMAR;
  RW32 RESERVED;
};
// Four flags per channel: channel 4 has bits 12-15 in both registers. ISR is read-only; writing 1
// to a bit in IFCR clears the matching flag.
struct DMA_TypeDef {
  RW32 ISR, IFCR;
};
// In the set and clear arrays (ISER/ICER, ISPR/ICPR) a 1 acts and a 0 is ignored. Assign the
// single bit: ICER |= bit would read back all enabled interrupts and disable every one of them.
struct NVIC_Type {
  RW32 ISER[8];
  RW32 RESERVED0[24];
  RW32 ICER[8];
  RW32 RESERVED1[24];
  RW32 ISPR[8];
  RW32 RESERVED2[24];
  RW32 ICPR[8];
  RW32 RESERVED3[24];
  RW32 IABR[8];
  RW32 RESERVED4[56];
  Reg<std::uint8_t> IP[240];
};
struct SCB_Type {
  RW32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR;
  Reg<std::uint8_t> SHP[12];
  RW32 SHCSR, CFSR, HFSR, DFSR, MMFAR, BFAR, AFSR;
};

// These checks stop the build when a wrong reserved count or field width would silently send
// accesses to a neighbouring register.
static_assert(offsetof(SDIO_TypeDef, FIFOCNT) == 0x48 && offsetof(SDIO_TypeDef, FIFO) == 0x80);
static_assert(offsetof(NVIC_Type, ICER) == 0x80 && offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(SCB_Type, SHP) == 0x18 && offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24 && offsetof(TIM_TypeDef, ARR) == 0x2C);
// Channels sit 0x14 apart, so the trailing reserved word has to count in the size.
static_assert(sizeof(DMA_Channel_TypeDef) == 0x14);

// ---- Memory map ----
inline constexpr std::uint32_t FLASH_BASE = 0x0800'0000;
inline constexpr std::uint32_t SRAM_BASE = 0x2000'0000;
inline constexpr std::uint32_t PERIPH_BASE = 0x4000'0000;
// In the bit-band regions one alias word stands for one bit: alias = alias base + (address -
// region base) x 32 + bit x 4. Bit 3 of GPIOA ODR at 0x4001080C is 0x42000000 + 0x210180 + 0xC =
// 0x4221018C.
inline constexpr std::uint32_t SRAM_BB_BASE = 0x2200'0000;
inline constexpr std::uint32_t PERIPH_BB_BASE = 0x4200'0000;
inline constexpr std::uint32_t FSMC_R_BASE = 0xA000'0000;

inline constexpr std::uint32_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr std::uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x1'0000;
inline constexpr std::uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x2'0000;

inline constexpr std::uint32_t TIM2_BASE = APB1PERIPH_BASE + 0x0000;
inline constexpr std::uint32_t TIM3_BASE = APB1PERIPH_BASE + 0x0400;
inline constexpr std::uint32_t AFIO_BASE = APB2PERIPH_BASE + 0x0000;
inline constexpr std::uint32_t EXTI_BASE = APB2PERIPH_BASE + 0x0400;
inline constexpr std::uint32_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800;
inline constexpr std::uint32_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00;
inline constexpr std::uint32_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000;
inline constexpr std::uint32_t GPIOD_BASE = APB2PERIPH_BASE + 0x1400;
inline constexpr std::uint32_t GPIOE_BASE = APB2PERIPH_BASE + 0x1800;
inline constexpr std::uint32_t GPIOF_BASE = APB2PERIPH_BASE + 0x1C00;
inline constexpr std::uint32_t GPIOG_BASE = APB2PERIPH_BASE + 0x2000;
inline constexpr std::uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800;
inline constexpr std::uint32_t SDIO_BASE = PERIPH_BASE + 0x1'8000;
inline constexpr std::uint32_t DMA1_BASE = AHBPERIPH_BASE + 0x0000;
inline constexpr std::uint32_t DMA2_BASE = AHBPERIPH_BASE + 0x0400;
// Channel n starts at 0x08 + (n - 1) x 0x14 after ISR and IFCR: channel 4 at 0x08 + 0x3C = 0x44,
// channel 5 at 0x58.
inline constexpr std::uint32_t DMA2_Channel4_BASE = DMA2_BASE + 0x0044;
inline constexpr std::uint32_t DMA2_Channel5_BASE = DMA2_BASE + 0x0058;
inline constexpr std::uint32_t RCC_BASE = AHBPERIPH_BASE + 0x1000;
inline constexpr std::uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000;
inline constexpr std::uint32_t FSMC_Bank1_R_BASE = FSMC_R_BASE + 0x0000;
inline constexpr std::uint32_t FSMC_Bank1E_R_BASE = FSMC_R_BASE + 0x0104;
inline constexpr std::uint32_t SCS_BASE = 0xE000'E000;
inline constexpr std::uint32_t NVIC_BASE = SCS_BASE + 0x0100;
inline constexpr std::uint32_t SCB_BASE = SCS_BASE + 0x0D00;

// These expand to pointer expressions, not objects. Each use yields the same address, so drivers
// can compare them, as USART_Init does with USART1 to pick the bus clock.
#define TIM2 (qor_peripheral<TIM_TypeDef>(TIM2_BASE))
#define TIM3 (qor_peripheral<TIM_TypeDef>(TIM3_BASE))
#define AFIO (qor_peripheral<AFIO_TypeDef>(AFIO_BASE))
#define EXTI (qor_peripheral<EXTI_TypeDef>(EXTI_BASE))
#define GPIOA (qor_peripheral<GPIO_TypeDef>(GPIOA_BASE))
#define GPIOB (qor_peripheral<GPIO_TypeDef>(GPIOB_BASE))
#define GPIOC (qor_peripheral<GPIO_TypeDef>(GPIOC_BASE))
#define GPIOD (qor_peripheral<GPIO_TypeDef>(GPIOD_BASE))
#define GPIOE (qor_peripheral<GPIO_TypeDef>(GPIOE_BASE))
#define GPIOF (qor_peripheral<GPIO_TypeDef>(GPIOF_BASE))
#define GPIOG (qor_peripheral<GPIO_TypeDef>(GPIOG_BASE))
#define USART1 (qor_peripheral<USART_TypeDef>(USART1_BASE))
#define SDIO (qor_peripheral<SDIO_TypeDef>(SDIO_BASE))
#define DMA1 (qor_peripheral<DMA_TypeDef>(DMA1_BASE))
#define DMA2 (qor_peripheral<DMA_TypeDef>(DMA2_BASE))
#define DMA2_Channel4 (qor_peripheral<DMA_Channel_TypeDef>(DMA2_Channel4_BASE))
#define DMA2_Channel5 (qor_peripheral<DMA_Channel_TypeDef>(DMA2_Channel5_BASE))
#define RCC (qor_peripheral<RCC_TypeDef>(RCC_BASE))
#define FLASH (qor_peripheral<FLASH_TypeDef>(FLASH_R_BASE))
#define FSMC_Bank1 (qor_peripheral<FSMC_Bank1_TypeDef>(FSMC_Bank1_R_BASE))
#define FSMC_Bank1E (qor_peripheral<FSMC_Bank1E_TypeDef>(FSMC_Bank1E_R_BASE))
#define NVIC (qor_peripheral<NVIC_Type>(NVIC_BASE))
#define SCB (qor_peripheral<SCB_Type>(SCB_BASE))

// ---- RCC bits ----
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
// The RDY bits are set by hardware some time after the matching ON bit. Wait for them before
// selecting that clock as a source.
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr std::uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr std::uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1u << 25;

inline constexpr std::uint32_t RCC_CFGR_SW = 3u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = 1u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 2u << 0;
// SW requests a system clock source and SWS reports the one in use. The switch is complete only
// when SWS matches, which for the PLL is 2 << 2 = 0x8.
inline constexpr std::uint32_t RCC_CFGR_SWS = 3u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL = 2u << 2;
inline constexpr std::uint32_t RCC_CFGR_HPRE = 0xFu << 4;
inline constexpr std::uint32_t RCC_CFGR_HPRE_DIV1 = 0u << 4;
inline constexpr std::uint32_t RCC_CFGR_PPRE1 = 7u << 8;
// The prescaler fields are codes, not divisors: 4 means divide by 2. With a 72 MHz HCLK this gives
// APB1 its maximum of 36 MHz.
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV2 = 4u << 8;
inline constexpr std::uint32_t RCC_CFGR_PPRE2 = 7u << 11;
inline constexpr std::uint32_t RCC_CFGR_PPRE2_DIV1 = 0u << 11;
inline constexpr std::uint32_t RCC_CFGR_ADCPRE = 3u << 14;
// 72 MHz / 6 = 12 MHz, under the ADC's 14 MHz limit; dividing by 4 would give 18 MHz.
inline constexpr std::uint32_t RCC_CFGR_ADCPRE_DIV6 = 2u << 14;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC = 1u << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSE = 1u << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;
inline constexpr std::uint32_t RCC_CFGR_PLLMULL = 0xFu << 18;
// The field holds the factor minus 2, so 7 means x9: an 8 MHz input gives 72 MHz. It can be
// written only while the PLL is off.
inline constexpr std::uint32_t RCC_CFGR_PLLMULL9 = 7u << 18;
inline constexpr std::uint32_t RCC_CFGR_USBPRE = 1u << 22;

inline constexpr std::uint32_t RCC_AHBENR_DMA1EN = 1u << 0;
inline constexpr std::uint32_t RCC_AHBENR_DMA2EN = 1u << 1;
inline constexpr std::uint32_t RCC_AHBENR_SRAMEN = 1u << 2;
inline constexpr std::uint32_t RCC_AHBENR_FLITFEN = 1u << 4;
inline constexpr std::uint32_t RCC_AHBENR_CRCEN = 1u << 6;
inline constexpr std::uint32_t RCC_AHBENR_FSMCEN = 1u << 8;
inline constexpr std::uint32_t RCC_AHBENR_SDIOEN = 1u << 10;

inline constexpr std::uint32_t RCC_APB2ENR_AFIOEN = 1u << 0;
inline constexpr std::uint32_t RCC_APB2ENR_IOPAEN = 1u << 2;
inline constexpr std::uint32_t RCC_APB2ENR_IOPBEN = 1u << 3;
inline constexpr std::uint32_t RCC_APB2ENR_IOPCEN = 1u << 4;
inline constexpr std::uint32_t RCC_APB2ENR_IOPDEN = 1u << 5;
inline constexpr std::uint32_t RCC_APB2ENR_IOPEEN = 1u << 6;
inline constexpr std::uint32_t RCC_APB2ENR_IOPFEN = 1u << 7;
inline constexpr std::uint32_t RCC_APB2ENR_IOPGEN = 1u << 8;
inline constexpr std::uint32_t RCC_APB2ENR_USART1EN = 1u << 14;

inline constexpr std::uint32_t RCC_APB1ENR_TIM2EN = 1u << 0;
inline constexpr std::uint32_t RCC_APB1ENR_TIM3EN = 1u << 1;

// ---- FLASH ACR ----
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 7u << 0;
// Two wait states are required above 48 MHz. Set them before raising the system clock, or
// instruction fetches from flash may return wrong data.
inline constexpr std::uint32_t FLASH_ACR_LATENCY_2 = 2u << 0;
inline constexpr std::uint32_t FLASH_ACR_HLFCYA = 1u << 3;
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1u << 4;
inline constexpr std::uint32_t FLASH_ACR_PRFTBS = 1u << 5;

// ---- TIM bits ----
inline constexpr std::uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr std::uint32_t TIM_CR1_UDIS = 1u << 1;
inline constexpr std::uint32_t TIM_CR1_URS = 1u << 2;
inline constexpr std::uint32_t TIM_CR1_OPM = 1u << 3;
inline constexpr std::uint32_t TIM_CR1_DIR = 1u << 4;
inline constexpr std::uint32_t TIM_CR1_CMS = 3u << 5;
// With ARPE set a new ARR value waits for the next update event; with it clear the value takes
// effect at once.
inline constexpr std::uint32_t TIM_CR1_ARPE = 1u << 7;
inline constexpr std::uint32_t TIM_CR1_CKD = 3u << 8;
inline constexpr std::uint32_t TIM_SMCR_SMS = 7u << 0;
inline constexpr std::uint32_t TIM_SMCR_ECE = 1u << 14;
inline constexpr std::uint32_t TIM_DIER_UIE = 1u << 0;
inline constexpr std::uint32_t TIM_SR_UIF = 1u << 0;
inline constexpr std::uint32_t TIM_EGR_UG = 1u << 0;

// ---- USART bits ----
inline constexpr std::uint32_t USART_SR_PE = 1u << 0;
inline constexpr std::uint32_t USART_SR_FE = 1u << 1;
inline constexpr std::uint32_t USART_SR_NE = 1u << 2;
inline constexpr std::uint32_t USART_SR_ORE = 1u << 3;
inline constexpr std::uint32_t USART_SR_IDLE = 1u << 4;
inline constexpr std::uint32_t USART_SR_RXNE = 1u << 5;
inline constexpr std::uint32_t USART_SR_TC = 1u << 6;
// TXE says DR can take the next character while the last may still be shifting out. TC says the
// line is finished, so it is the one to wait for before switching the port off.
inline constexpr std::uint32_t USART_SR_TXE = 1u << 7;
inline constexpr std::uint32_t USART_CR1_RE = 1u << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1u << 3;
inline constexpr std::uint32_t USART_CR1_PS = 1u << 9;
inline constexpr std::uint32_t USART_CR1_PCE = 1u << 10;
// M selects 9 data bits. A parity bit takes the top data bit, so 8 bits plus parity needs M set.
inline constexpr std::uint32_t USART_CR1_M = 1u << 12;
inline constexpr std::uint32_t USART_CR1_UE = 1u << 13;
inline constexpr std::uint32_t USART_CR2_STOP = 3u << 12;
inline constexpr std::uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1u << 9;

// ---- SCB bits ----
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
// AIRCR ignores a write whose upper half is not VECTKEY, and reads back a different value there.
// To change the grouping, mask out the upper half and put the key in with the new PRIGROUP.
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP = 7u << SCB_AIRCR_PRIGROUP_Pos;
// Only the top 4 bits of a priority byte exist, so priority 5 is stored as 5 << 4 = 0x50. A lower
// number is more urgent.
inline constexpr unsigned NVIC_PRIO_BITS = 4;

// ---- Cortex-M3 intrinsics ----
#if defined(QOR_HOST)
namespace qor::host {
void disable_irq();
void enable_irq();
void nop();
void wfi();
}  // namespace qor::host
inline void __disable_irq() { qor::host::disable_irq(); }
inline void __enable_irq() { qor::host::enable_irq(); }
inline void __NOP() { qor::host::nop(); }
inline void __WFI() { qor::host::wfi(); }
#else
// The memory clobber keeps the compiler from moving loads and stores out of the critical section.
// The pair does not nest: the first __enable_irq reopens interrupts even inside an outer disabled
// section. NMI and HardFault still run.
inline void __disable_irq() { __asm volatile("cpsid i" ::: "memory"); }
inline void __enable_irq() { __asm volatile("cpsie i" ::: "memory"); }
inline void __NOP() { __asm volatile("nop"); }
// A pending interrupt wakes the core even while __disable_irq is in force; its handler then runs
// only after __enable_irq.
inline void __WFI() { __asm volatile("wfi"); }
#endif

// ---- Library-wide types ----
typedef int32_t s32;
typedef int16_t s16;
typedef int8_t s8;
// The vu types suit plain memory shared with interrupts. Aimed at a register they would bypass the
// Reg proxy and fault on the host.
typedef volatile uint32_t vu32;
typedef volatile uint16_t vu16;
typedef volatile uint8_t vu8;

// Drivers compare with DISABLE and RESET rather than with ENABLE or SET, so any non-zero value
// counts as on.
enum FunctionalState { DISABLE = 0, ENABLE = !DISABLE };
enum FlagStatus { RESET = 0, SET = !RESET };
typedef FlagStatus ITStatus;
enum ErrorStatus { ERROR = 0, SUCCESS = !ERROR };
