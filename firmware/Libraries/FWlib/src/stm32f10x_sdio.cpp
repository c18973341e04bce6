/*
 * Drives the SDIO controller through its registers. Configuration calls read a register, replace
 * the fields they own and write it back in one go, so settings made by other calls survive.
 * Commands and data transfers load their parameters first, and the final register write starts
 * them.
 */
#include "Libraries/FWlib/inc/stm32f10x_sdio.h"

namespace {

// CLKCR fields SDIO_Init owns; PWRSAV, BYPASS, WIDBUS, NEGEDGE, HWFC_EN and CLKDIV.
constexpr uint32_t kClkcrInitMask = SDIO_CLKCR_CLKDIV | SDIO_CLKCR_PWRSAV | SDIO_CLKCR_BYPASS | SDIO_CLKCR_WIDBUS |
                                    SDIO_CLKCR_NEGEDGE | SDIO_CLKCR_HWFC_EN;
constexpr uint32_t kCmdMask =
    SDIO_CMD_CMDINDEX | SDIO_CMD_WAITRESP | SDIO_CMD_WAITINT | SDIO_CMD_WAITPEND | SDIO_CMD_CPSMEN;
constexpr uint32_t kDctrlConfigMask = SDIO_DCTRL_DTEN | SDIO_DCTRL_DTDIR | SDIO_DCTRL_DTMODE | SDIO_DCTRL_DBLOCKSIZE;
// Bits 0 to 10 plus 22 and 23, the flags that ICR can clear.
constexpr uint32_t kAllStaticFlags = 0x00C0'07FFu;

void set_bits(Reg<uint32_t>& reg, uint32_t bits, FunctionalState state) {
  if (state != DISABLE) {
    reg |= bits;
  } else {
    reg &= ~bits;
  }
}

}  // namespace

void SDIO_Init(const SDIO_InitTypeDef* SDIO_InitStruct) {
  uint32_t clkcr = SDIO->CLKCR;
  clkcr &= ~kClkcrInitMask;
  clkcr |= SDIO_InitStruct->SDIO_ClockDiv | SDIO_InitStruct->SDIO_ClockPowerSave | SDIO_InitStruct->SDIO_ClockBypass |
           SDIO_InitStruct->SDIO_BusWide | SDIO_InitStruct->SDIO_ClockEdge | SDIO_InitStruct->SDIO_HardwareFlowControl;
  // CLKEN is outside the init mask, so a running clock stays on across a change of divider or bus
  // width.
  SDIO->CLKCR = clkcr;
}

void SDIO_DeInit(void) {
  SDIO->POWER = 0;
  SDIO->CLKCR = 0;
  SDIO->ARG = 0;
  SDIO->CMD = 0;
  SDIO->DTIMER = 0;
  SDIO->DLEN = 0;
  SDIO->DCTRL = 0;
  SDIO->ICR = kAllStaticFlags;
  SDIO->MASK = 0;
}

void SDIO_SetPowerState(uint32_t SDIO_PowerState) {
  SDIO->POWER = (SDIO->POWER & ~SDIO_POWER_PWRCTRL) | (SDIO_PowerState & SDIO_POWER_PWRCTRL);
}

uint32_t SDIO_GetPowerState(void) { return SDIO->POWER & SDIO_POWER_PWRCTRL; }

void SDIO_ClockCmd(FunctionalState NewState) { set_bits(SDIO->CLKCR, SDIO_CLKCR_CLKEN, NewState); }

void SDIO_SendCommand(const SDIO_CmdInitTypeDef* SDIO_CmdInitStruct) {
  SDIO->ARG = SDIO_CmdInitStruct->SDIO_Argument;
  uint32_t cmd = SDIO->CMD;
  cmd &= ~kCmdMask;
  cmd |= (SDIO_CmdInitStruct->SDIO_CmdIndex & SDIO_CMD_CMDINDEX) | SDIO_CmdInitStruct->SDIO_Response |
         SDIO_CmdInitStruct->SDIO_Wait | SDIO_CmdInitStruct->SDIO_CPSM;
  // This write starts the command when CPSM is enabled, so the argument must already be in ARG.
  // The caller then polls the flags for the outcome; nothing here waits.
  SDIO->CMD = cmd;
}

uint8_t SDIO_GetCommandResponse(void) { return static_cast<uint8_t>(SDIO->RESPCMD & SDIO_CMD_CMDINDEX); }

uint32_t SDIO_GetResponse(uint32_t SDIO_RESP) {
  switch (SDIO_RESP) {
    case SDIO_RESP2:
      return SDIO->RESP2;
    case SDIO_RESP3:
      return SDIO->RESP3;
    case SDIO_RESP4:
      return SDIO->RESP4;
    // An unknown selector also reads RESP1.
    default:
      return SDIO->RESP1;
  }
}

void SDIO_DataConfig(const SDIO_DataInitTypeDef* SDIO_DataInitStruct) {
  SDIO->DTIMER = SDIO_DataInitStruct->SDIO_DataTimeOut;
  SDIO->DLEN = SDIO_DataInitStruct->SDIO_DataLength;
  uint32_t dctrl = SDIO->DCTRL;
  // DMAEN is not in the mask, so SDIO_DMACmd may be called before or after this function.
  dctrl &= ~kDctrlConfigMask;
  dctrl |= SDIO_DataInitStruct->SDIO_DataBlockSize | SDIO_DataInitStruct->SDIO_TransferDir |
           SDIO_DataInitStruct->SDIO_TransferMode | SDIO_DataInitStruct->SDIO_DPSM;
  // Reading one 512-byte block from the card gives 0x90 | 0x2 | 0x1 = 0x93, with DLEN = 512.
  SDIO->DCTRL = dctrl;
}

uint32_t SDIO_ReadData(void) { return SDIO->FIFO; }

FlagStatus SDIO_GetFlagStatus(uint32_t SDIO_FLAG) { return (SDIO->STA & SDIO_FLAG) != 0 ? SET : RESET; }

// ICR clears where a one is written, so a plain assignment leaves other flags untouched.
void SDIO_ClearFlag(uint32_t SDIO_FLAG) { SDIO->ICR = SDIO_FLAG; }

void SDIO_ClearITPendingBit(uint32_t SDIO_IT) { SDIO->ICR = SDIO_IT; }

void SDIO_ITConfig(uint32_t SDIO_IT, FunctionalState NewState) { set_bits(SDIO->MASK, SDIO_IT, NewState); }

// Touches DMAEN alone; the DMA channel itself is set up through DMA_Init and DMA_Cmd.
void SDIO_DMACmd(FunctionalState NewState) { set_bits(SDIO->DCTRL, SDIO_DCTRL_DMAEN, NewState); }
