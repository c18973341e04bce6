#pragma once
// SD memory card over the SDIO controller in SD bus mode: bring-up and
// identification, 4-bit bus, block transfers on DMA2 channel 4 with the
// data-end interrupt, card status, SD Status and erase.
//
// Every function runs in the main flow except SD_ProcessIRQSrc (SDIO
// interrupt). One caller at a time; nothing here is re-entrant.

#include "User/data_type.h"
#include "User/stm32f10x_conf.h"

// ---- Results ----
enum SD_Error : uint8_t {
  SD_OK = 0,
  SD_CMD_CRC_FAIL = 1,
  SD_DATA_CRC_FAIL = 2,
  SD_CMD_RSP_TIMEOUT = 3,
  SD_DATA_TIMEOUT = 4,
  SD_TX_UNDERRUN = 5,
  SD_RX_OVERRUN = 6,
  SD_START_BIT_ERR = 7,
  SD_CMD_OUT_OF_RANGE = 8,
  SD_ADDR_MISALIGNED = 9,
  SD_BLOCK_LEN_ERR = 10,
  SD_ERASE_SEQ_ERR = 11,
  SD_BAD_ERASE_PARAM = 12,
  SD_WRITE_PROT_VIOLATION = 13,
  SD_LOCK_UNLOCK_FAILED = 14,
  SD_COM_CRC_FAILED = 15,
  SD_ILLEGAL_CMD = 16,
  SD_CARD_ECC_FAILED = 17,
  SD_CC_ERROR = 18,
  SD_GENERAL_UNKNOWN_ERROR = 19,
  SD_STREAM_READ_UNDERRUN = 20,
  SD_STREAM_WRITE_OVERRUN = 21,
  SD_CID_CSD_OVERWRITE = 22,
  SD_WP_ERASE_SKIP = 23,
  SD_CARD_ECC_DISABLED = 24,
  SD_ERASE_RESET = 25,
  SD_AKE_SEQ_ERROR = 26,
  SD_INVALID_VOLTRANGE = 27,
  SD_ADDR_OUT_OF_RANGE = 28,
  SD_SWITCH_ERROR = 29,
  SD_SDIO_DISABLED = 30,
  SD_SDIO_FUNCTION_BUSY = 31,
  SD_SDIO_FUNCTION_FAILED = 32,
  SD_SDIO_UNKNOWN_FUNCTION = 33,
  SD_INTERNAL_ERROR = 34,
  SD_NOT_CONFIGURED = 35,
  SD_REQUEST_PENDING = 36,
  SD_REQUEST_NOT_APPLICABLE = 37,
  SD_INVALID_PARAMETER = 38,
  SD_UNSUPPORTED_FEATURE = 39,
  SD_UNSUPPORTED_HW = 40,
  SD_ERROR = 41,
};

enum SDTransferState : uint8_t { SD_TRANSFER_OK = 0, SD_TRANSFER_BUSY = 1, SD_TRANSFER_ERROR = 2 };

enum SDCardState : uint8_t {
  SD_CARD_READY = 1,
  SD_CARD_IDENTIFICATION = 2,
  SD_CARD_STANDBY = 3,
  SD_CARD_TRANSFER = 4,
  SD_CARD_SENDING = 5,
  SD_CARD_RECEIVING = 6,
  SD_CARD_PROGRAMMING = 7,
  SD_CARD_DISCONNECTED = 8,
  SD_CARD_ERROR = 0xFF,
};

// ---- Card registers, decoded ----
struct SD_CSD {
  uint8_t CSDStruct;
  uint8_t SysSpecVersion;
  uint8_t Reserved1;
  uint8_t TAAC;
  uint8_t NSAC;
  uint8_t MaxBusClkFrec;
  uint16_t CardComdClasses;
  uint8_t RdBlockLen;
  uint8_t PartBlockRead;
  uint8_t WrBlockMisalign;
  uint8_t RdBlockMisalign;
  uint8_t DSRImpl;
  uint8_t Reserved2;
  uint32_t DeviceSize;
  uint8_t MaxRdCurrentVDDMin;
  uint8_t MaxRdCurrentVDDMax;
  uint8_t MaxWrCurrentVDDMin;
  uint8_t MaxWrCurrentVDDMax;
  uint8_t DeviceSizeMul;
  uint8_t EraseGrSize;
  uint8_t EraseGrMul;
  uint8_t WrProtectGrSize;
  uint8_t WrProtectGrEnable;
  uint8_t ManDeflECC;
  uint8_t WrSpeedFact;
  uint8_t MaxWrBlockLen;
  uint8_t WriteBlockPaPartial;
  uint8_t Reserved3;
  uint8_t ContentProtectAppli;
  uint8_t FileFormatGrouop;
  uint8_t CopyFlag;
  uint8_t PermWrProtect;
  uint8_t TempWrProtect;
  uint8_t FileFormat;
  uint8_t ECC;
  uint8_t CSD_CRC;
  uint8_t Reserved4;
};

struct SD_CID {
  uint8_t ManufacturerID;
  uint16_t OEM_AppliID;
  uint32_t ProdName1;
  uint8_t ProdName2;
  uint8_t ProdRev;
  uint32_t ProdSN;
  uint8_t Reserved1;
  uint16_t ManufactDate;
  uint8_t CID_CRC;
  uint8_t Reserved2;
};

struct SD_CardStatus {
  uint8_t DAT_BUS_WIDTH;
  uint8_t SECURED_MODE;
  uint16_t SD_CARD_TYPE;
  uint32_t SIZE_OF_PROTECTED_AREA;
  uint8_t SPEED_CLASS;
  uint8_t PERFORMANCE_MOVE;
  uint8_t AU_SIZE;
  uint16_t ERASE_SIZE;
  uint8_t ERASE_TIMEOUT;
  uint8_t ERASE_OFFSET;
};

struct SD_CardInfo {
  SD_CSD SD_csd;
  SD_CID SD_cid;
  uint64_t CardCapacity;   // bytes
  uint32_t CardBlockSize;  // bytes
  uint16_t RCA;
  uint8_t CardType;
};

// ---- Card types ----
inline constexpr uint32_t SDIO_STD_CAPACITY_SD_CARD_V1_1 = 0x0;
inline constexpr uint32_t SDIO_STD_CAPACITY_SD_CARD_V2_0 = 0x1;
inline constexpr uint32_t SDIO_HIGH_CAPACITY_SD_CARD = 0x2;
inline constexpr uint32_t SDIO_MULTIMEDIA_CARD = 0x3;
inline constexpr uint32_t SDIO_SECURE_DIGITAL_IO_CARD = 0x4;
inline constexpr uint32_t SDIO_HIGH_SPEED_MULTIMEDIA_CARD = 0x5;
inline constexpr uint32_t SDIO_SECURE_DIGITAL_IO_COMBO_CARD = 0x6;
inline constexpr uint32_t SDIO_HIGH_CAPACITY_MMC_CARD = 0x7;

// ---- Commands ----
inline constexpr uint8_t SD_CMD_GO_IDLE_STATE = 0;
inline constexpr uint8_t SD_CMD_ALL_SEND_CID = 2;
inline constexpr uint8_t SD_CMD_SET_REL_ADDR = 3;
inline constexpr uint8_t SD_CMD_APP_SD_SET_BUSWIDTH = 6;
inline constexpr uint8_t SD_CMD_SEL_DESEL_CARD = 7;
inline constexpr uint8_t SDIO_SEND_IF_COND = 8;
inline constexpr uint8_t SD_CMD_SEND_CSD = 9;
inline constexpr uint8_t SD_CMD_STOP_TRANSMISSION = 12;
inline constexpr uint8_t SD_CMD_SEND_STATUS = 13;
inline constexpr uint8_t SD_CMD_SD_APP_STAUS = 13;
inline constexpr uint8_t SD_CMD_SET_BLOCKLEN = 16;
inline constexpr uint8_t SD_CMD_READ_SINGLE_BLOCK = 17;
inline constexpr uint8_t SD_CMD_READ_MULT_BLOCK = 18;
inline constexpr uint8_t SD_CMD_SET_BLOCK_COUNT = 23;
inline constexpr uint8_t SD_CMD_WRITE_SINGLE_BLOCK = 24;
inline constexpr uint8_t SD_CMD_WRITE_MULT_BLOCK = 25;
inline constexpr uint8_t SD_CMD_SD_ERASE_GRP_START = 32;
inline constexpr uint8_t SD_CMD_SD_ERASE_GRP_END = 33;
inline constexpr uint8_t SD_CMD_ERASE = 38;
inline constexpr uint8_t SD_CMD_SD_APP_OP_COND = 41;
inline constexpr uint8_t SD_CMD_SD_APP_SEND_SCR = 51;
inline constexpr uint8_t SD_CMD_APP_CMD = 55;

// ---- Constants ----
inline constexpr uint8_t SDIO_INIT_CLK_DIV = 0xB2;      // 72 MHz / 180 = 400 kHz
inline constexpr uint8_t SDIO_TRANSFER_CLK_DIV = 0x01;  // 72 MHz / 3 = 24 MHz
inline constexpr uint32_t SDIO_STATIC_FLAGS = 0x5FF;
inline constexpr uint32_t SDIO_CMD0TIMEOUT = 0x10000;
inline constexpr uint32_t SDIO_FIFO_ADDRESS = 0x40018080;
inline constexpr uint32_t SD_CHECK_PATTERN = 0x1AA;
inline constexpr uint32_t SD_VOLTAGE_WINDOW_SD = 0x80100000;
inline constexpr uint32_t SD_HIGH_CAPACITY = 0x40000000;
inline constexpr uint32_t SD_STD_CAPACITY = 0x00000000;
inline constexpr uint32_t SD_MAX_VOLT_TRIAL = 0xFFFF;
inline constexpr uint32_t SD_OCR_ERRORBITS = 0xFDFFE008;
inline constexpr uint32_t SD_R6_GENERAL_UNKNOWN_ERROR = 0x2000;
inline constexpr uint32_t SD_R6_ILLEGAL_CMD = 0x4000;
inline constexpr uint32_t SD_R6_COM_CRC_FAILED = 0x8000;
inline constexpr uint32_t SD_CARD_LOCKED = 0x02000000;
inline constexpr uint32_t SD_WIDE_BUS_SUPPORT = 0x00040000;
inline constexpr uint32_t SD_SINGLE_BUS_SUPPORT = 0x00010000;
inline constexpr uint32_t SD_DATATIMEOUT = 0xFFFFFFFF;
inline constexpr uint32_t SD_CCCC_ERASE = 0x20;

// ---- Module state ----
extern uint32_t CardType;
extern uint32_t RCA;
extern uint32_t CID_Tab[4];
extern uint32_t CSD_Tab[4];
extern SD_CardInfo SDCardInfo;
extern uint8_t SDSTATUS_Tab[64];
extern volatile SD_Error TransferError;
extern volatile uint32_t TransferEnd;
extern volatile uint32_t StopCondition;

// ---- Bring-up (main flow) ----
// Pins, interrupt, power-up, identification, card description, selection, 4-bit bus.
SD_Error SD_Init(void);
void SD_DeInit(void);
void NVIC_Configuration(void);
void GPIO_Configuration(void);
SD_Error SD_PowerON(void);
SD_Error SD_PowerOFF(void);
SD_Error SD_InitializeCards(void);
// Decodes CSD_Tab, CID_Tab, CardType and RCA; always SD_OK; sends nothing.
SD_Error SD_GetCardInfo(SD_CardInfo* cardinfo);
SD_Error SD_SelectDeselect(uint32_t addr);
SD_Error SD_EnableWideBusOperation(uint32_t WideMode);
SD_Error SDEnWideBus(FunctionalState NewState);
SD_Error FindSCR(uint16_t rca, uint32_t* pscr);
// Base-2 logarithm of a power of two; 0 for 0.
uint8_t convert_from_bytes_to_power_of_two(uint16_t NumberOfBytes);

// ---- Retries (main flow) ----
// Failures of the bus itself (a broken CRC, no answer in time), which a second
// try may not meet. Every data read, the bring-up's register reads as well as
// sector reads, is tried this many times more after one.
inline constexpr int SD_READ_RETRIES = 2;
bool SD_IsBusFailure(SD_Error error);
template <typename Read>
SD_Error SD_ReadRetried(Read read) {
  SD_Error result = read();
  for (int retry = 0; retry < SD_READ_RETRIES && SD_IsBusFailure(result); ++retry) result = read();
  return result;
}

// ---- Transfers (main flow): start, then wait, then SD_GetStatus until SD_TRANSFER_OK ----
// A start refuses with SD_INVALID_PARAMETER, sending nothing, a transfer the DMA
// channel cannot count: empty, not whole words, or above 65,535 words (511 blocks).
SD_Error SD_ReadBlock(uint8_t* readbuff, uint64_t ReadAddr, uint16_t BlockSize);
SD_Error SD_ReadMultiBlocks(uint8_t* readbuff, uint64_t ReadAddr, uint16_t BlockSize, uint32_t NumberOfBlocks);
SD_Error SD_WriteBlock(uint8_t* writebuff, uint64_t WriteAddr, uint16_t BlockSize);
SD_Error SD_WriteMultiBlocks(uint8_t* writebuff, uint64_t WriteAddr, uint16_t BlockSize, uint32_t NumberOfBlocks);
// Ends when the data is in memory and, after a multi-block read, the stop command
// has been answered; data-path errors and the time bound give their failure code.
SD_Error SD_WaitReadOperation(void);
// Ends when the DMA has filled the FIFO (single block) or the stop command has been
// answered (multi-block); then clears the static flags.
SD_Error SD_WaitWriteOperation(void);
void SD_DMA_RxConfig(uint32_t* BufferDST, uint32_t BufferSize);
void SD_DMA_TxConfig(uint32_t* BufferSRC, uint32_t BufferSize);
uint32_t SD_DMAEndOfTransferStatus(void);
// Data-end interrupt service (SDIO interrupt): the stop command of a multi-block transfer.
SD_Error SD_ProcessIRQSrc(void);

// ---- Status ----
SDTransferState SD_GetStatus(void);
SDCardState SD_GetState(void);
// SD_GetState at the identification clock: without a card-detect line, the card
// in the slot may be one put in since the bring-up, still idle, and an idle card
// takes commands at 400 kHz at most. The transfer clock comes back only when the
// card answers from the transfer state.
SDCardState SD_ProbeState(void);
SD_Error SD_SendStatus(uint32_t* pcardstatus);
SDTransferState SD_GetTransferState(void);
SD_Error SD_StopTransfer(void);
SD_Error IsCardProgramming(uint8_t* pstatus);
SD_Error SD_Erase(uint32_t startaddr, uint32_t endaddr);
// The 64-byte SD Status register, polled; psdstatus has room for 16 words.
SD_Error SD_SendSDStatus(uint32_t* psdstatus);
SD_Error SD_GetCardStatus(SD_CardStatus* cardstatus);
