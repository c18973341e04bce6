/*
 * Configures the NOR/SRAM regions of the external memory controller. FSMC_NORSRAMInit writes a
 * region's control and timing registers, and FSMC_NORSRAMCmd afterwards switches the region on or
 * off.
 */
#include "Libraries/FWlib/inc/stm32f10x_fsmc.h"

namespace {

constexpr unsigned kAddHldShift = 4;
constexpr unsigned kDataStShift = 8;
constexpr unsigned kBusTurnShift = 16;
constexpr unsigned kClkDivShift = 20;
constexpr unsigned kDatLatShift = 24;
// BWTR of a region without extended mode: its reset value, which the FSMC ignores.
constexpr uint32_t kBwtrUnused = 0x0FFF'FFFF;

// Fields are ORed in unmasked, so each value must fit its width. An address setup of 1 and a data
// setup of 5, with the rest zero, give 0x501.
uint32_t timing_word(const FSMC_NORSRAMTimingInitTypeDef& t, bool with_turnaround) {
  uint32_t word = t.FSMC_AddressSetupTime | (t.FSMC_AddressHoldTime << kAddHldShift) |
                  (t.FSMC_DataSetupTime << kDataStShift) | (t.FSMC_CLKDivision << kClkDivShift) |
                  (t.FSMC_DataLatency << kDatLatShift) | t.FSMC_AccessMode;
  if (with_turnaround) word |= t.FSMC_BusTurnAroundDuration << kBusTurnShift;
  return word;
}

}  // namespace

void FSMC_NORSRAMInit(const FSMC_NORSRAMInitTypeDef* init) {
  uint32_t bcr = init->FSMC_DataAddressMux | init->FSMC_MemoryType | init->FSMC_MemoryDataWidth |
                 init->FSMC_BurstAccessMode | init->FSMC_AsynchronousWait | init->FSMC_WaitSignalPolarity |
                 init->FSMC_WrapMode | init->FSMC_WaitSignalActive | init->FSMC_WriteOperation | init->FSMC_WaitSignal |
                 init->FSMC_ExtendedMode | init->FSMC_WriteBurst;
  // NOR flash reads need FACCEN.
  if (init->FSMC_MemoryType == FSMC_MemoryType_NOR) bcr |= FSMC_BCR_FACCEN;
  // BTCR interleaves control and timing registers, so FSMC_Bank is the index of the control
  // register and the next entry is its timing. The whole word is replaced, which is why enabling
  // comes after this call.
  FSMC_Bank1->BTCR[init->FSMC_Bank] = bcr;
  FSMC_Bank1->BTCR[init->FSMC_Bank + 1] = timing_word(*init->FSMC_ReadWriteTimingStruct, true);
  // The write timing pointer is read only in extended mode; the read/write one is always needed.
  FSMC_Bank1E->BWTR[init->FSMC_Bank] = init->FSMC_ExtendedMode == FSMC_ExtendedMode_Enable
                                           ? timing_word(*init->FSMC_WriteTimingStruct, false)
                                           : kBwtrUnused;
}

void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState) {
  if (NewState != DISABLE) {
    FSMC_Bank1->BTCR[FSMC_Bank] |= FSMC_BCR_MBKEN;
  } else {
    FSMC_Bank1->BTCR[FSMC_Bank] &= ~FSMC_BCR_MBKEN;
  }
}
