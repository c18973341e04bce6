/*
 * Gives names to the controller's register fields and groups them into three init structures, for
 * the clock, a command and a data transfer. Their values are already shifted into position, so the
 * driver can OR them together without further shifts. A caller powers the controller, sets up and
 * enables the clock, then sends commands and configures data transfers, following progress through
 * the status flags. Interrupt sources reuse the flag positions, so one bit number serves for
 * polling, masking and clearing.
 */
#pragma once
// SDIO host controller: clock and bus set-up, the command path, the data path,
// status flags and interrupt sources.

#include "Libraries/device/stm32f10x.h"

// ---- Register bits (reference manual names) ----
inline constexpr uint32_t SDIO_POWER_PWRCTRL = 0x3u;
// The card clock is the controller's input clock divided by CLKDIV + 2: with 72 MHz in, a divider
// of 178 gives 72 / 180 = 0.4 MHz. Bypass mode skips the divider.
inline constexpr uint32_t SDIO_CLKCR_CLKDIV = 0xFFu;
inline constexpr uint32_t SDIO_CLKCR_CLKEN = 1u << 8;
inline constexpr uint32_t SDIO_CLKCR_PWRSAV = 1u << 9;
inline constexpr uint32_t SDIO_CLKCR_BYPASS = 1u << 10;
inline constexpr uint32_t SDIO_CLKCR_WIDBUS = 3u << 11;
inline constexpr uint32_t SDIO_CLKCR_NEGEDGE = 1u << 13;
inline constexpr uint32_t SDIO_CLKCR_HWFC_EN = 1u << 14;
inline constexpr uint32_t SDIO_CMD_CMDINDEX = 0x3Fu;
inline constexpr uint32_t SDIO_CMD_WAITRESP = 3u << 6;
inline constexpr uint32_t SDIO_CMD_WAITINT = 1u << 8;
inline constexpr uint32_t SDIO_CMD_WAITPEND = 1u << 9;
inline constexpr uint32_t SDIO_CMD_CPSMEN = 1u << 10;
inline constexpr uint32_t SDIO_DCTRL_DTEN = 1u << 0;
inline constexpr uint32_t SDIO_DCTRL_DTDIR = 1u << 1;
inline constexpr uint32_t SDIO_DCTRL_DTMODE = 1u << 2;
inline constexpr uint32_t SDIO_DCTRL_DMAEN = 1u << 3;
inline constexpr uint32_t SDIO_DCTRL_DBLOCKSIZE = 0xFu << 4;

// ---- Init structures and their values ----
inline constexpr uint32_t SDIO_ClockEdge_Rising = 0x0000;
inline constexpr uint32_t SDIO_ClockEdge_Falling = SDIO_CLKCR_NEGEDGE;
inline constexpr uint32_t SDIO_ClockBypass_Disable = 0x0000;
inline constexpr uint32_t SDIO_ClockBypass_Enable = SDIO_CLKCR_BYPASS;
inline constexpr uint32_t SDIO_ClockPowerSave_Disable = 0x0000;
inline constexpr uint32_t SDIO_ClockPowerSave_Enable = SDIO_CLKCR_PWRSAV;
inline constexpr uint32_t SDIO_BusWide_1b = 0x0000;
// WIDBUS occupies bits 12:11, so 4-bit mode is 1 << 11 and 8-bit mode is 2 << 11.
inline constexpr uint32_t SDIO_BusWide_4b = 0x0800;
inline constexpr uint32_t SDIO_BusWide_8b = 0x1000;
inline constexpr uint32_t SDIO_HardwareFlowControl_Disable = 0x0000;
inline constexpr uint32_t SDIO_HardwareFlowControl_Enable = SDIO_CLKCR_HWFC_EN;

// Holds what SDIO_Init writes to CLKCR. The clock enable is not among the fields: SDIO_ClockCmd
// handles it separately, and SDIO_Init leaves it as it was.
struct SDIO_InitTypeDef {
  uint32_t SDIO_ClockEdge;
  uint32_t SDIO_ClockBypass;
  uint32_t SDIO_ClockPowerSave;
  uint32_t SDIO_BusWide;
  uint32_t SDIO_HardwareFlowControl;
  uint8_t SDIO_ClockDiv;
};

inline constexpr uint32_t SDIO_PowerState_OFF = 0x0;
inline constexpr uint32_t SDIO_PowerState_ON = 0x3;

inline constexpr uint32_t SDIO_Response_No = 0x00;
// WAITRESP is bits 7:6: 01 expects a short response and 11 a long one.
inline constexpr uint32_t SDIO_Response_Short = 0x40;
inline constexpr uint32_t SDIO_Response_Long = 0xC0;
inline constexpr uint32_t SDIO_Wait_No = 0x000;
inline constexpr uint32_t SDIO_Wait_IT = SDIO_CMD_WAITINT;
inline constexpr uint32_t SDIO_Wait_Pend = SDIO_CMD_WAITPEND;
inline constexpr uint32_t SDIO_CPSM_Disable = 0x000;
inline constexpr uint32_t SDIO_CPSM_Enable = SDIO_CMD_CPSMEN;

// SDIO_CmdIndex is cut to six bits by the driver, while the other CMD fields are ORed in as given
// and must use the constants above. Command 17 with a short response, no wait and CPSM enabled
// gives 0x11 | 0x40 | 0x400 = 0x451.
struct SDIO_CmdInitTypeDef {
  uint32_t SDIO_Argument;
  uint32_t SDIO_CmdIndex;
  uint32_t SDIO_Response;
  uint32_t SDIO_Wait;
  uint32_t SDIO_CPSM;
};

// Selectors for SDIO_GetResponse, spaced like the 32-bit response registers. A short response is
// found in RESP1; a long one spreads over the four registers, with its most significant part in
// RESP1.
inline constexpr uint32_t SDIO_RESP1 = 0x00;
inline constexpr uint32_t SDIO_RESP2 = 0x04;
inline constexpr uint32_t SDIO_RESP3 = 0x08;
inline constexpr uint32_t SDIO_RESP4 = 0x0C;

// DBLOCKSIZE[7:4] = n: blocks of 2^n bytes.
inline constexpr uint32_t SDIO_DataBlockSize_1b = 0x00;
// The suffix b stands for bytes here, whereas in the SDIO_BusWide names it stands for bits.
inline constexpr uint32_t SDIO_DataBlockSize_2b = 0x10;
inline constexpr uint32_t SDIO_DataBlockSize_4b = 0x20;
inline constexpr uint32_t SDIO_DataBlockSize_8b = 0x30;
inline constexpr uint32_t SDIO_DataBlockSize_16b = 0x40;
inline constexpr uint32_t SDIO_DataBlockSize_32b = 0x50;
inline constexpr uint32_t SDIO_DataBlockSize_64b = 0x60;
inline constexpr uint32_t SDIO_DataBlockSize_128b = 0x70;
inline constexpr uint32_t SDIO_DataBlockSize_256b = 0x80;
// 512 = 2^9, so n = 9 and the field value is 9 << 4 = 0x90.
inline constexpr uint32_t SDIO_DataBlockSize_512b = 0x90;
inline constexpr uint32_t SDIO_DataBlockSize_1024b = 0xA0;
inline constexpr uint32_t SDIO_DataBlockSize_2048b = 0xB0;
inline constexpr uint32_t SDIO_TransferDir_ToCard = 0x0;
// Directions are named by destination: ToSDIO is a read from the card, ToCard a write to it.
inline constexpr uint32_t SDIO_TransferDir_ToSDIO = SDIO_DCTRL_DTDIR;
inline constexpr uint32_t SDIO_TransferMode_Block = 0x0;
inline constexpr uint32_t SDIO_TransferMode_Stream = SDIO_DCTRL_DTMODE;
inline constexpr uint32_t SDIO_DPSM_Disable = 0x0;
inline constexpr uint32_t SDIO_DPSM_Enable = SDIO_DCTRL_DTEN;

// SDIO_DataLength counts bytes and SDIO_DataTimeOut counts periods of the card bus clock, so the
// same timeout value lasts longer on a slower clock. In block mode the length must be a multiple
// of the block size.
struct SDIO_DataInitTypeDef {
  uint32_t SDIO_DataTimeOut;
  uint32_t SDIO_DataLength;
  uint32_t SDIO_DataBlockSize;
  uint32_t SDIO_TransferDir;
  uint32_t SDIO_TransferMode;
  uint32_t SDIO_DPSM;
};

// STA bits; MASK and ICR use the same positions.
inline constexpr uint32_t SDIO_FLAG_CCRCFAIL = 1u << 0;
inline constexpr uint32_t SDIO_FLAG_DCRCFAIL = 1u << 1;
inline constexpr uint32_t SDIO_FLAG_CTIMEOUT = 1u << 2;
inline constexpr uint32_t SDIO_FLAG_DTIMEOUT = 1u << 3;
inline constexpr uint32_t SDIO_FLAG_TXUNDERR = 1u << 4;
inline constexpr uint32_t SDIO_FLAG_RXOVERR = 1u << 5;
// CMDREND reports a response that arrived with a good CRC; CMDSENT reports completion of a command
// that expects no response. A wait loop must test the one that fits SDIO_Response.
inline constexpr uint32_t SDIO_FLAG_CMDREND = 1u << 6;
inline constexpr uint32_t SDIO_FLAG_CMDSENT = 1u << 7;
inline constexpr uint32_t SDIO_FLAG_DATAEND = 1u << 8;
inline constexpr uint32_t SDIO_FLAG_STBITERR = 1u << 9;
inline constexpr uint32_t SDIO_FLAG_DBCKEND = 1u << 10;
// Bits 11 to 21 follow the state of the command path, data path and FIFO. They change by
// themselves, and writing them to ICR does not clear them, unlike the latched bits 0 to 10, 22 and
// 23.
inline constexpr uint32_t SDIO_FLAG_CMDACT = 1u << 11;
inline constexpr uint32_t SDIO_FLAG_TXACT = 1u << 12;
inline constexpr uint32_t SDIO_FLAG_RXACT = 1u << 13;
inline constexpr uint32_t SDIO_FLAG_TXFIFOHE = 1u << 14;
// Set while at least eight words wait in the FIFO, so a reader may then take eight words without
// testing between them.
inline constexpr uint32_t SDIO_FLAG_RXFIFOHF = 1u << 15;
inline constexpr uint32_t SDIO_FLAG_TXFIFOF = 1u << 16;
inline constexpr uint32_t SDIO_FLAG_RXFIFOF = 1u << 17;
inline constexpr uint32_t SDIO_FLAG_TXFIFOE = 1u << 18;
inline constexpr uint32_t SDIO_FLAG_RXFIFOE = 1u << 19;
inline constexpr uint32_t SDIO_FLAG_TXDAVL = 1u << 20;
inline constexpr uint32_t SDIO_FLAG_RXDAVL = 1u << 21;
inline constexpr uint32_t SDIO_FLAG_SDIOIT = 1u << 22;
inline constexpr uint32_t SDIO_FLAG_CEATAEND = 1u << 23;

// Aliases of the flags, valid for SDIO_ITConfig and SDIO_ClearITPendingBit because MASK and ICR
// share STA's layout.
inline constexpr uint32_t SDIO_IT_CCRCFAIL = SDIO_FLAG_CCRCFAIL;
inline constexpr uint32_t SDIO_IT_DCRCFAIL = SDIO_FLAG_DCRCFAIL;
inline constexpr uint32_t SDIO_IT_CTIMEOUT = SDIO_FLAG_CTIMEOUT;
inline constexpr uint32_t SDIO_IT_DTIMEOUT = SDIO_FLAG_DTIMEOUT;
inline constexpr uint32_t SDIO_IT_TXUNDERR = SDIO_FLAG_TXUNDERR;
inline constexpr uint32_t SDIO_IT_RXOVERR = SDIO_FLAG_RXOVERR;
inline constexpr uint32_t SDIO_IT_CMDREND = SDIO_FLAG_CMDREND;
inline constexpr uint32_t SDIO_IT_CMDSENT = SDIO_FLAG_CMDSENT;
inline constexpr uint32_t SDIO_IT_DATAEND = SDIO_FLAG_DATAEND;
inline constexpr uint32_t SDIO_IT_STBITERR = SDIO_FLAG_STBITERR;
inline constexpr uint32_t SDIO_IT_DBCKEND = SDIO_FLAG_DBCKEND;
inline constexpr uint32_t SDIO_IT_CMDACT = SDIO_FLAG_CMDACT;
inline constexpr uint32_t SDIO_IT_TXACT = SDIO_FLAG_TXACT;
inline constexpr uint32_t SDIO_IT_RXACT = SDIO_FLAG_RXACT;
inline constexpr uint32_t SDIO_IT_TXFIFOHE = SDIO_FLAG_TXFIFOHE;
inline constexpr uint32_t SDIO_IT_RXFIFOHF = SDIO_FLAG_RXFIFOHF;
inline constexpr uint32_t SDIO_IT_TXFIFOF = SDIO_FLAG_TXFIFOF;
inline constexpr uint32_t SDIO_IT_RXFIFOF = SDIO_FLAG_RXFIFOF;
inline constexpr uint32_t SDIO_IT_TXFIFOE = SDIO_FLAG_TXFIFOE;
inline constexpr uint32_t SDIO_IT_RXFIFOE = SDIO_FLAG_RXFIFOE;
inline constexpr uint32_t SDIO_IT_TXDAVL = SDIO_FLAG_TXDAVL;
inline constexpr uint32_t SDIO_IT_RXDAVL = SDIO_FLAG_RXDAVL;
inline constexpr uint32_t SDIO_IT_SDIOIT = SDIO_FLAG_SDIOIT;
inline constexpr uint32_t SDIO_IT_CEATAEND = SDIO_FLAG_CEATAEND;

// Clock divider, edge, bypass, power save, bus width and flow control (CLKCR).
void SDIO_Init(const SDIO_InitTypeDef* SDIO_InitStruct);
// Every register back to its reset value; all static flags cleared.
void SDIO_DeInit(void);
// Keeps the low two bits of the argument; use SDIO_PowerState_OFF or SDIO_PowerState_ON.
void SDIO_SetPowerState(uint32_t SDIO_PowerState);
uint32_t SDIO_GetPowerState(void);
// SDIO_CK output on or off (CLKCR.CLKEN).
void SDIO_ClockCmd(FunctionalState NewState);
// ARG, then CMD: the command path starts when CPSM is enabled.
void SDIO_SendCommand(const SDIO_CmdInitTypeDef* SDIO_CmdInitStruct);
// Index of the last response (RESPCMD).
uint8_t SDIO_GetCommandResponse(void);
// SDIO_RESP1..SDIO_RESP4.
uint32_t SDIO_GetResponse(uint32_t SDIO_RESP);
// DTIMER and DLEN first, then DCTRL: the data path starts when DPSM is enabled.
void SDIO_DataConfig(const SDIO_DataInitTypeDef* SDIO_DataInitStruct);
// Reading removes a word from the receive FIFO, so call it when data is available and keep the
// result.
uint32_t SDIO_ReadData(void);
// With several flags ORed together, SET means at least one of them is up.
FlagStatus SDIO_GetFlagStatus(uint32_t SDIO_FLAG);
void SDIO_ClearFlag(uint32_t SDIO_FLAG);
void SDIO_ClearITPendingBit(uint32_t SDIO_IT);
// Changes which flags can raise the interrupt. It does not clear flags already latched, so clear
// stale ones before enabling their sources.
void SDIO_ITConfig(uint32_t SDIO_IT, FunctionalState NewState);
// The data path's DMA requests (DCTRL.DMAEN).
void SDIO_DMACmd(FunctionalState NewState);
