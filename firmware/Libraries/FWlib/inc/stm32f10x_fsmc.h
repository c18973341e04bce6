#pragma once
// Flexible static memory controller, bank 1 (NOR/SRAM regions 1 to 4): the
// control and timing registers of one region, and its enable.

#include "Libraries/device/stm32f10x.h"

// Index of a region's BCR in FSMC_Bank1->BTCR (its BTR follows it; BWTR sits at the same index).
inline constexpr uint32_t FSMC_Bank1_NORSRAM1 = 0;
inline constexpr uint32_t FSMC_Bank1_NORSRAM2 = 2;
inline constexpr uint32_t FSMC_Bank1_NORSRAM3 = 4;
inline constexpr uint32_t FSMC_Bank1_NORSRAM4 = 6;

// FSMC_BCRx fields.
inline constexpr uint32_t FSMC_BCR_MBKEN = 1u << 0;
inline constexpr uint32_t FSMC_BCR_FACCEN = 1u << 6;

inline constexpr uint32_t FSMC_DataAddressMux_Disable = 0;
inline constexpr uint32_t FSMC_DataAddressMux_Enable = 1u << 1;
inline constexpr uint32_t FSMC_MemoryType_SRAM = 0;
inline constexpr uint32_t FSMC_MemoryType_PSRAM = 1u << 2;
inline constexpr uint32_t FSMC_MemoryType_NOR = 2u << 2;
inline constexpr uint32_t FSMC_MemoryDataWidth_8b = 0;
inline constexpr uint32_t FSMC_MemoryDataWidth_16b = 1u << 4;
inline constexpr uint32_t FSMC_BurstAccessMode_Disable = 0;
inline constexpr uint32_t FSMC_BurstAccessMode_Enable = 1u << 8;
inline constexpr uint32_t FSMC_WaitSignalPolarity_Low = 0;
inline constexpr uint32_t FSMC_WaitSignalPolarity_High = 1u << 9;
inline constexpr uint32_t FSMC_WrapMode_Disable = 0;
inline constexpr uint32_t FSMC_WrapMode_Enable = 1u << 10;
inline constexpr uint32_t FSMC_WaitSignalActive_BeforeWaitState = 0;
inline constexpr uint32_t FSMC_WaitSignalActive_DuringWaitState = 1u << 11;
inline constexpr uint32_t FSMC_WriteOperation_Disable = 0;
inline constexpr uint32_t FSMC_WriteOperation_Enable = 1u << 12;
inline constexpr uint32_t FSMC_WaitSignal_Disable = 0;
inline constexpr uint32_t FSMC_WaitSignal_Enable = 1u << 13;
inline constexpr uint32_t FSMC_ExtendedMode_Disable = 0;
inline constexpr uint32_t FSMC_ExtendedMode_Enable = 1u << 14;
inline constexpr uint32_t FSMC_AsynchronousWait_Disable = 0;
inline constexpr uint32_t FSMC_AsynchronousWait_Enable = 1u << 15;
inline constexpr uint32_t FSMC_WriteBurst_Disable = 0;
inline constexpr uint32_t FSMC_WriteBurst_Enable = 1u << 19;

// FSMC_BTRx / FSMC_BWTRx ACCMOD (bits 29:28).
inline constexpr uint32_t FSMC_AccessMode_A = 0;
inline constexpr uint32_t FSMC_AccessMode_B = 1u << 28;
inline constexpr uint32_t FSMC_AccessMode_C = 2u << 28;
inline constexpr uint32_t FSMC_AccessMode_D = 3u << 28;

struct FSMC_NORSRAMTimingInitTypeDef {
  uint32_t FSMC_AddressSetupTime;       // ADDSET, 0..15
  uint32_t FSMC_AddressHoldTime;        // ADDHLD, 0..15
  uint32_t FSMC_DataSetupTime;          // DATAST, 1..255
  uint32_t FSMC_BusTurnAroundDuration;  // BUSTURN, 0..15
  uint32_t FSMC_CLKDivision;            // CLKDIV, 0..15
  uint32_t FSMC_DataLatency;            // DATLAT, 0..15
  uint32_t FSMC_AccessMode;             // FSMC_AccessMode_x
};

struct FSMC_NORSRAMInitTypeDef {
  uint32_t FSMC_Bank;
  uint32_t FSMC_DataAddressMux;
  uint32_t FSMC_MemoryType;
  uint32_t FSMC_MemoryDataWidth;
  uint32_t FSMC_BurstAccessMode;
  uint32_t FSMC_AsynchronousWait;
  uint32_t FSMC_WaitSignalPolarity;
  uint32_t FSMC_WrapMode;
  uint32_t FSMC_WaitSignalActive;
  uint32_t FSMC_WriteOperation;
  uint32_t FSMC_WaitSignal;
  uint32_t FSMC_ExtendedMode;
  uint32_t FSMC_WriteBurst;
  FSMC_NORSRAMTimingInitTypeDef* FSMC_ReadWriteTimingStruct;
  FSMC_NORSRAMTimingInitTypeDef* FSMC_WriteTimingStruct;  // used with FSMC_ExtendedMode_Enable
};

// Writes the region's BCR, BTR and BWTR from the record; the region stays disabled.
void FSMC_NORSRAMInit(const FSMC_NORSRAMInitTypeDef* FSMC_NORSRAMInitStruct);
// Sets or clears MBKEN of the region.
void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState);
