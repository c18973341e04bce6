#include "Driver/sdio/bsp_sdio_sdcard.h"

#include <cstdio>

#include "BSP/time/time.h"

uint32_t CardType = SDIO_STD_CAPACITY_SD_CARD_V1_1;
uint32_t RCA = 0;
uint32_t CID_Tab[4] = {0, 0, 0, 0};
uint32_t CSD_Tab[4] = {0, 0, 0, 0};
SD_CardInfo SDCardInfo;
uint8_t SDSTATUS_Tab[64];
volatile SD_Error TransferError = SD_OK;
volatile uint32_t TransferEnd = 0;
volatile uint32_t StopCondition = 0;

SDIO_InitTypeDef SDIO_InitStructure;
SDIO_CmdInitTypeDef SDIO_CmdInitStructure;
SDIO_DataInitTypeDef SDIO_DataInitStructure;

namespace {

// A test build's read order (QOR_SD_READ_BEFORE_DMA_ARM=1, never in an image
// that ships): the read command before the DMA set-up, which loses data when
// an interrupt holds the flow up between the two. The sweep tests find it.
#ifndef QOR_SD_READ_BEFORE_DMA_ARM
#define QOR_SD_READ_BEFORE_DMA_ARM 0
#endif
constexpr bool kReadCommandBeforeDma = QOR_SD_READ_BEFORE_DMA_ARM != 0;

// Command flags that end a response wait, every flag of the command path, and
// those of the data path. A command check clears only its own flags: a data
// end or data error that comes while a check runs stays for the transfer wait.
constexpr uint32_t kCommandDoneFlags = SDIO_FLAG_CCRCFAIL | SDIO_FLAG_CMDREND | SDIO_FLAG_CTIMEOUT;
constexpr uint32_t kCommandFlags = kCommandDoneFlags | SDIO_FLAG_CMDSENT;
constexpr uint32_t kDataFlags = (SDIO_STATIC_FLAGS & ~kCommandFlags) | SDIO_FLAG_STBITERR;
constexpr uint32_t kDataErrorFlags =
    SDIO_FLAG_DCRCFAIL | SDIO_FLAG_DTIMEOUT | SDIO_FLAG_RXOVERR | SDIO_FLAG_TXUNDERR | SDIO_FLAG_STBITERR;
constexpr uint32_t kPolledReadEndFlags =
    SDIO_FLAG_RXOVERR | SDIO_FLAG_DCRCFAIL | SDIO_FLAG_DTIMEOUT | SDIO_FLAG_DBCKEND | SDIO_FLAG_STBITERR;
constexpr uint32_t kCmd12Register = 0x44C;  // CMD12, short response, CPSM on
constexpr uint32_t kCmd13Register = 0x44D;  // CMD13, short response, CPSM on
constexpr uint32_t kTransferActFlags = SDIO_FLAG_TXACT | SDIO_FLAG_RXACT;
constexpr uint32_t kDmaFlags4 = DMA2_FLAG_TC4 | DMA2_FLAG_TE4 | DMA2_FLAG_HT4 | DMA2_FLAG_GL4;
constexpr uint32_t kBusWidth4Argument = 0x2;
constexpr uint32_t kBusWidth1Argument = 0x0;
constexpr uint32_t kScrLength = 8;
constexpr uint32_t kSdStatusLength = 64;
constexpr uint32_t kSdStatusWords = kSdStatusLength / 4;
constexpr uint32_t kFifoHalfWords = 8;
constexpr uint16_t kHighCapacityBlock = 512;
constexpr uint32_t kEraseSettleBase = 120000;
constexpr uint32_t kClkcrDivMask = 0xFF;
constexpr uint32_t kCardStateShift = 9;
constexpr uint32_t kCardStateMask = 0x0F;

// Time bounds, in ticks of systime (1.001 ms), each with a poll cap that ends the
// wait when the tick does not run (before TIM3 starts, or inside an interrupt of
// the tick's priority). A poll of a status register takes at least 8 HCLK, so
// a cap of N polls lasts at least N / 9 us at 72 MHz.
//   Response wait: the controller's own 64-clock time-out ends it in under 1 ms
//   at 400 kHz; 10 ticks or 65,536 polls.
constexpr uint32_t kResponseBoundTicks = 10;
constexpr uint32_t kResponseBoundPolls = 0x10000;
//   Transfer wait: 250 ms (the write busy limit of high-capacity cards) plus 1 ms
//   per block, over 20 times the time a block takes at 24 MHz on one line.
constexpr uint32_t kTransferBaseTicks = 250;
constexpr uint32_t kTransferTicksPerBlock = 1;
constexpr uint32_t kTransferPollsPerTick = 10000;
//   Register reads (SCR, SD Status): 100 ms, the read access limit.
constexpr uint32_t kRegisterReadTicks = 100;
constexpr uint32_t kRegisterReadPolls = 1000000;
//   A card busy after a transfer: SD_GetStatus reports an error once it has stayed
//   busy for 500 ms after the wait (the longest write busy a card may take).
constexpr uint32_t kBusyBoundTicks = 500;
//   Erase: 10 s for the card to finish.
constexpr uint32_t kEraseBoundTicks = 10000;
constexpr uint32_t kEraseBoundPolls = 10000000;
//   Power-up: the card reports ready to ACMD41 within 1 s, or it never will
//   (the SD Physical Layer's initialisation time-out).
constexpr uint32_t kPowerUpBoundTicks = 1000;

uint32_t transfer_blocks = 0;
uint32_t busy_since = 0;  // low word of systime when the last transfer wait ended

uint32_t ticks_now() { return static_cast<uint32_t>(systime); }

// One wait's bound: elapsed ticks, or the poll cap when the tick stands still.
// A wait asks expired() before it looks at what it waits for, and gives up only
// when that look still fails: an interrupt that holds this flow up for longer
// than the bound (the mode key's 50 ms) then never turns a finished step into
// a time-out.
class WaitBound {
 public:
  WaitBound(uint32_t ticks, uint32_t polls) : start_(ticks_now()), ticks_(ticks), polls_left_(polls) {}
  bool expired() {
    if (polls_left_ == 0) return true;
    --polls_left_;
    return ticks_now() - start_ > ticks_;
  }

 private:
  uint32_t start_;
  uint32_t ticks_;
  uint32_t polls_left_;
};

void send_command(uint32_t argument, uint32_t index, uint32_t response) {
  SDIO_CmdInitStructure.SDIO_Argument = argument;
  SDIO_CmdInitStructure.SDIO_CmdIndex = index;
  SDIO_CmdInitStructure.SDIO_Response = response;
  SDIO_CmdInitStructure.SDIO_Wait = SDIO_Wait_No;
  SDIO_CmdInitStructure.SDIO_CPSM = SDIO_CPSM_Enable;
  SDIO_SendCommand(&SDIO_CmdInitStructure);
}

void controller_init(uint8_t clock_div, uint32_t bus_wide) {
  SDIO_InitStructure.SDIO_ClockDiv = clock_div;
  SDIO_InitStructure.SDIO_ClockEdge = SDIO_ClockEdge_Rising;
  SDIO_InitStructure.SDIO_ClockBypass = SDIO_ClockBypass_Disable;
  SDIO_InitStructure.SDIO_ClockPowerSave = SDIO_ClockPowerSave_Disable;
  SDIO_InitStructure.SDIO_BusWide = bus_wide;
  SDIO_InitStructure.SDIO_HardwareFlowControl = SDIO_HardwareFlowControl_Disable;
  SDIO_Init(&SDIO_InitStructure);
}

void data_config(uint32_t length, uint32_t block_size, uint32_t direction) {
  SDIO_DataInitStructure.SDIO_DataTimeOut = SD_DATATIMEOUT;
  SDIO_DataInitStructure.SDIO_DataLength = length;
  SDIO_DataInitStructure.SDIO_DataBlockSize = block_size;
  SDIO_DataInitStructure.SDIO_TransferDir = direction;
  SDIO_DataInitStructure.SDIO_TransferMode = SDIO_TransferMode_Block;
  SDIO_DataInitStructure.SDIO_DPSM = SDIO_DPSM_Enable;
  SDIO_DataConfig(&SDIO_DataInitStructure);
}

// Waits for CMDREND, CCRCFAIL or CTIMEOUT and leaves the status in `sta`; false
// when the bound ran out first.
bool wait_response(uint32_t& sta) {
  WaitBound bound(kResponseBoundTicks, kResponseBoundPolls);
  for (;;) {
    const bool late = bound.expired();
    sta = SDIO->STA;
    if (sta & kCommandDoneFlags) return true;
    if (late) return false;
  }
}

// The R1 card status bits of SD_OCR_ERRORBITS, from the top; the first set bit decides.
struct R1Error {
  uint32_t bit;
  SD_Error code;
};
constexpr R1Error kR1Errors[] = {
    {1u << 31, SD_ADDR_OUT_OF_RANGE},
    {1u << 30, SD_ADDR_MISALIGNED},
    {1u << 29, SD_BLOCK_LEN_ERR},
    {1u << 28, SD_ERASE_SEQ_ERR},
    {1u << 27, SD_BAD_ERASE_PARAM},
    {1u << 26, SD_WRITE_PROT_VIOLATION},
    {1u << 24, SD_LOCK_UNLOCK_FAILED},
    {1u << 23, SD_COM_CRC_FAILED},
    {1u << 22, SD_ILLEGAL_CMD},
    {1u << 21, SD_CARD_ECC_FAILED},
    {1u << 20, SD_CC_ERROR},
    {1u << 19, SD_GENERAL_UNKNOWN_ERROR},
    {1u << 18, SD_STREAM_READ_UNDERRUN},
    {1u << 17, SD_STREAM_WRITE_OVERRUN},
    {1u << 16, SD_CID_CSD_OVERWRITE},
    {1u << 15, SD_WP_ERASE_SKIP},
    {1u << 14, SD_CARD_ECC_DISABLED},
    {1u << 13, SD_ERASE_RESET},
    {1u << 3, SD_AKE_SEQ_ERROR},
};

SD_Error decode_r1(uint32_t status) {
  if ((status & SD_OCR_ERRORBITS) == 0) return SD_OK;
  for (const R1Error& error : kR1Errors) {
    if (status & error.bit) return error.code;
  }
  return SD_OK;
}

// Data-path error flags to their codes, in the order the polled reads test them.
SD_Error data_error(uint32_t sta) {
  if (sta & SDIO_FLAG_DTIMEOUT) return SD_DATA_TIMEOUT;
  if (sta & SDIO_FLAG_DCRCFAIL) return SD_DATA_CRC_FAIL;
  if (sta & SDIO_FLAG_RXOVERR) return SD_RX_OVERRUN;
  if (sta & SDIO_FLAG_TXUNDERR) return SD_TX_UNDERRUN;
  return SD_START_BIT_ERR;
}

SD_Error CmdError(void) {
  uint32_t timeout = SDIO_CMD0TIMEOUT;
  while (timeout > 0 && SDIO_GetFlagStatus(SDIO_FLAG_CMDSENT) == RESET) --timeout;
  if (timeout == 0) return SD_CMD_RSP_TIMEOUT;
  SDIO_ClearFlag(kCommandFlags);
  return SD_OK;
}

SD_Error CmdResp7Error(void) {
  uint32_t timeout = SDIO_CMD0TIMEOUT;
  uint32_t status = SDIO->STA;
  while ((status & kCommandDoneFlags) == 0 && timeout > 0) {
    --timeout;
    status = SDIO->STA;
  }
  if (timeout == 0 || (status & SDIO_FLAG_CTIMEOUT)) {
    SDIO_ClearFlag(SDIO_FLAG_CTIMEOUT);
    return SD_CMD_RSP_TIMEOUT;
  }
  if (status & SDIO_FLAG_CMDREND) SDIO_ClearFlag(SDIO_FLAG_CMDREND);
  return SD_OK;
}

// A response that timed out or failed its CRC is not judged: its RESP1 is stale or broken.
SD_Error CmdResp1Error(uint8_t cmd) {
  (void)cmd;
  uint32_t status = 0;
  if (!wait_response(status)) return SD_CMD_RSP_TIMEOUT;
  SDIO->ICR = kCommandFlags;
  if (status & SDIO_FLAG_CTIMEOUT) return SD_CMD_RSP_TIMEOUT;
  if (status & SDIO_FLAG_CCRCFAIL) return SD_CMD_CRC_FAIL;
  return decode_r1(SDIO->RESP1);
}

// Waits for the response of the command just sent and checks what the controller
// reports: a time-out, a CRC failure (unless the response type carries no CRC)
// and, for `command` >= 0, the response's command index. Clears the command
// flags when all is well.
constexpr int kAnyCommand = -1;
SD_Error check_response(bool has_crc, int command) {
  uint32_t status = 0;
  if (!wait_response(status)) return SD_CMD_RSP_TIMEOUT;
  if (status & SDIO_FLAG_CTIMEOUT) {
    SDIO_ClearFlag(SDIO_FLAG_CTIMEOUT);
    return SD_CMD_RSP_TIMEOUT;
  }
  if (has_crc && (status & SDIO_FLAG_CCRCFAIL)) {
    SDIO_ClearFlag(SDIO_FLAG_CCRCFAIL);
    return SD_CMD_CRC_FAIL;
  }
  if (command != kAnyCommand && SDIO_GetCommandResponse() != command) return SD_ILLEGAL_CMD;
  SDIO_ClearFlag(kCommandFlags);
  return SD_OK;
}

// A command with a short R1 response: send it and check the response.
SD_Error command_r1(uint32_t argument, uint8_t index) {
  send_command(argument, index, SDIO_Response_Short);
  return CmdResp1Error(index);
}

SD_Error CmdResp2Error(void) { return check_response(true, kAnyCommand); }

// R3 carries no valid CRC: CCRCFAIL is expected and not examined.
SD_Error CmdResp3Error(void) { return check_response(false, kAnyCommand); }

SD_Error CmdResp6Error(uint8_t cmd, uint16_t* prca) {
  const SD_Error checked = check_response(true, cmd);
  if (checked != SD_OK) return checked;
  const uint32_t response = SDIO_GetResponse(SDIO_RESP1);
  if ((response & (SD_R6_GENERAL_UNKNOWN_ERROR | SD_R6_ILLEGAL_CMD | SD_R6_COM_CRC_FAILED)) == 0) {
    *prca = static_cast<uint16_t>(response >> 16);
    return SD_OK;
  }
  if (response & SD_R6_GENERAL_UNKNOWN_ERROR) return SD_GENERAL_UNKNOWN_ERROR;
  if (response & SD_R6_ILLEGAL_CMD) return SD_ILLEGAL_CMD;
  return SD_COM_CRC_FAILED;
}

// Byte n of a 128-bit register held as four words, word 0 holding bits 127..96.
uint8_t reg_byte(const uint32_t* tab, unsigned n) { return static_cast<uint8_t>(tab[n / 4] >> (24 - 8 * (n % 4))); }

uint32_t byte_swap(uint32_t word) {
  return ((word & 0xFFu) << 24) | ((word & 0xFF00u) << 8) | ((word >> 8) & 0xFF00u) | (word >> 24);
}

// DMA2's CNDTR counts 16 bits of words: a transfer moves at most 65,535 words,
// so 511 blocks of 512 bytes; an empty one would never end.
constexpr uint32_t kMaxDmaWords = 0xFFFF;

bool transfer_fits(uint16_t block_size, uint32_t blocks) {
  const uint16_t size = CardType == SDIO_HIGH_CAPACITY_SD_CARD ? kHighCapacityBlock : block_size;
  const uint64_t bytes = static_cast<uint64_t>(size) * blocks;
  return bytes != 0 && bytes % 4 == 0 && bytes / 4 <= kMaxDmaWords;
}

// Data path and its DMA requests off, and no data flag left from before.
void data_path_off() {
  SDIO->DCTRL = 0;
  SDIO->ICR = kDataFlags;
}

// The common start of every transfer; returns the command argument and fixes the block size.
uint32_t transfer_start(uint64_t address, uint16_t& block_size, uint32_t stop_condition) {
  TransferError = SD_OK;
  TransferEnd = 0;
  StopCondition = stop_condition;
  data_path_off();
  if (CardType == SDIO_HIGH_CAPACITY_SD_CARD) {
    block_size = kHighCapacityBlock;
    return static_cast<uint32_t>(address / kHighCapacityBlock);
  }
  return static_cast<uint32_t>(address);
}

// Ends a transfer that failed or ran out of time: no interrupt may send the stop
// command after this, so it is sent here when the interrupt has not done it and
// the card is still sending or receiving. A stop command the card's state does
// not allow would flag the next command's response as illegal.
SD_Error abort_transfer(SD_Error code) {
  SDIO_ITConfig(SDIO_IT_DATAEND, DISABLE);
  DMA_Cmd(DMA2_Channel4, DISABLE);
  data_path_off();
  if (StopCondition == 1 && TransferEnd == 0) {
    StopCondition = 0;
    uint8_t state = SD_CARD_ERROR;
    (void)IsCardProgramming(&state);  // the state, whatever error bits come with it
    if (state == SD_CARD_SENDING || state == SD_CARD_RECEIVING) {
      (void)SD_StopTransfer();  // the first failure is the one reported
    }
  }
  SDIO_ClearFlag(SDIO_STATIC_FLAGS | SDIO_FLAG_STBITERR);
  TransferError = code;
  busy_since = ticks_now();
  return code;
}

// The shared completion wait of both directions.
SD_Error wait_operation(bool write) {
  WaitBound bound(kTransferBaseTicks + kTransferTicksPerBlock * transfer_blocks,
                  kTransferPollsPerTick * (kTransferBaseTicks + kTransferTicksPerBlock * transfer_blocks));
  const bool multi = StopCondition == 1;
  // The data path: until the interrupt has run (and, multi-block, its stop command
  // has been answered), or a single block has left the DMA or the controller.
  for (;;) {
    const bool late = bound.expired();
    const uint32_t sta = SDIO->STA;
    if (TransferEnd != 0) break;
    if (sta & kDataErrorFlags) return abort_transfer(data_error(sta));
    if (!multi && (write ? SD_DMAEndOfTransferStatus() != 0 : (sta & SDIO_FLAG_DATAEND) != 0)) break;
    if (late) return abort_transfer(SD_DATA_TIMEOUT);
  }
  if (TransferError != SD_OK) {
    busy_since = ticks_now();
    return TransferError;
  }
  // A read is complete once the DMA has emptied the FIFO behind the data end.
  if (!write) {
    for (;;) {
      const bool late = bound.expired();
      if (SD_DMAEndOfTransferStatus() != 0) break;
      if (late) return abort_transfer(SD_DATA_TIMEOUT);
    }
  } else {
    SDIO_ClearFlag(SDIO_STATIC_FLAGS);
  }
  busy_since = ticks_now();
  return SD_OK;
}

void dma_config(uint32_t* buffer, uint32_t size, uint32_t direction) {
  DMA_ClearFlag(kDmaFlags4);
  DMA_Cmd(DMA2_Channel4, DISABLE);
  DMA_InitTypeDef init{};
  init.DMA_PeripheralBaseAddr = SDIO_FIFO_ADDRESS;
  init.DMA_MemoryBaseAddr = reinterpret_cast<uintptr_t>(buffer);
  init.DMA_DIR = direction;
  init.DMA_BufferSize = size / 4;
  init.DMA_PeripheralInc = DMA_PeripheralInc_Disable;
  init.DMA_MemoryInc = DMA_MemoryInc_Enable;
  init.DMA_PeripheralDataSize = DMA_PeripheralDataSize_Word;
  init.DMA_MemoryDataSize = DMA_MemoryDataSize_Word;
  init.DMA_Mode = DMA_Mode_Normal;
  init.DMA_Priority = DMA_Priority_High;
  init.DMA_M2M = DMA_M2M_Disable;
  DMA_Init(DMA2_Channel4, &init);
  DMA_Cmd(DMA2_Channel4, ENABLE);
}

// A polled register read: data errors in the documented order, each cleared when found.
SD_Error polled_read_errors() {
  struct Check {
    uint32_t flag;
    SD_Error code;
  };
  constexpr Check kChecks[] = {{SDIO_FLAG_DTIMEOUT, SD_DATA_TIMEOUT},
                               {SDIO_FLAG_DCRCFAIL, SD_DATA_CRC_FAIL},
                               {SDIO_FLAG_RXOVERR, SD_RX_OVERRUN},
                               {SDIO_FLAG_STBITERR, SD_START_BIT_ERR}};
  for (const Check& check : kChecks) {
    if (SDIO_GetFlagStatus(check.flag) != RESET) {
      SDIO_ClearFlag(check.flag);
      return check.code;
    }
  }
  return SD_OK;
}

}  // namespace

// ---- Bring-up ----

void NVIC_Configuration(void) {
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  NVIC_InitTypeDef nvic{};
  nvic.NVIC_IRQChannel = SDIO_IRQn;
  nvic.NVIC_IRQChannelPreemptionPriority = 0;
  nvic.NVIC_IRQChannelSubPriority = 0;
  nvic.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&nvic);
}

void GPIO_Configuration(void) {
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC | RCC_APB2Periph_GPIOD, ENABLE);
  GPIO_InitTypeDef gpio{};
  // D0..D3 on PC8..PC11 and the clock on PC12.
  gpio.GPIO_Pin = GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10 | GPIO_Pin_11 | GPIO_Pin_12;
  gpio.GPIO_Speed = GPIO_Speed_50MHz;
  gpio.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(GPIOC, &gpio);
  // The command line on PD2.
  gpio.GPIO_Pin = GPIO_Pin_2;
  GPIO_Init(GPIOD, &gpio);
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_SDIO | RCC_AHBPeriph_DMA2, ENABLE);
}

SD_Error SD_Init(void) {
  NVIC_Configuration();
  GPIO_Configuration();
  SDIO_DeInit();
  SD_Error status = SD_PowerON();
  if (status != SD_OK) return status;
  status = SD_InitializeCards();
  if (status != SD_OK) return status;
  status = SD_GetCardInfo(&SDCardInfo);
  if (status != SD_OK) return status;
  status = SD_SelectDeselect(static_cast<uint32_t>(SDCardInfo.RCA) << 16);
  if (status != SD_OK) return status;
  // Selected, the card is in the transfer state: from here on it takes the transfer clock.
  controller_init(SDIO_TRANSFER_CLK_DIV, SDIO_BusWide_1b);
  return SD_EnableWideBusOperation(SDIO_BusWide_4b);
}

void SD_DeInit(void) {
  SDIO_ClockCmd(DISABLE);
  SDIO_SetPowerState(SDIO_PowerState_OFF);
  SDIO_DeInit();
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_SDIO, DISABLE);
  GPIO_InitTypeDef gpio{};
  gpio.GPIO_Pin = GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10 | GPIO_Pin_11 | GPIO_Pin_12;
  gpio.GPIO_Speed = GPIO_Speed_50MHz;
  gpio.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  GPIO_Init(GPIOC, &gpio);
  gpio.GPIO_Pin = GPIO_Pin_2;
  GPIO_Init(GPIOD, &gpio);
}

SD_Error SD_PowerON(void) {
  controller_init(SDIO_INIT_CLK_DIV, SDIO_BusWide_1b);
  SDIO_SetPowerState(SDIO_PowerState_ON);
  SDIO_ClockCmd(ENABLE);

  send_command(0, SD_CMD_GO_IDLE_STATE, SDIO_Response_No);
  SD_Error status = CmdError();
  if (status != SD_OK) return status;

  CardType = SDIO_STD_CAPACITY_SD_CARD_V1_1;
  uint32_t sd_type = SD_STD_CAPACITY;
  send_command(SD_CHECK_PATTERN, SDIO_SEND_IF_COND, SDIO_Response_Short);
  if (CmdResp7Error() == SD_OK) {
    CardType = SDIO_STD_CAPACITY_SD_CARD_V2_0;
    sd_type = SD_HIGH_CAPACITY;
  } else {
    // A version 1.x card reports the rejected CMD8 in this response; it is dropped.
    send_command(0, SD_CMD_APP_CMD, SDIO_Response_Short);
    (void)CmdResp1Error(SD_CMD_APP_CMD);
  }

  status = command_r1(0, SD_CMD_APP_CMD);
  if (status != SD_OK) return status;

  uint32_t response = 0;
  uint32_t count = 0;
  bool valid_voltage = false;
  // Bounded by 1 s of time and by the attempt count, which alone decides while
  // the tick stands still; every attempt by its response waits.
  const uint32_t started = ticks_now();
  while (!valid_voltage && count < SD_MAX_VOLT_TRIAL) {
    const bool late = ticks_now() - started > kPowerUpBoundTicks;
    status = command_r1(0, SD_CMD_APP_CMD);
    if (status != SD_OK) return status;
    send_command(SD_VOLTAGE_WINDOW_SD | sd_type, SD_CMD_SD_APP_OP_COND, SDIO_Response_Short);
    status = CmdResp3Error();
    if (status != SD_OK) return status;
    response = SDIO_GetResponse(SDIO_RESP1);
    valid_voltage = (response >> 31) == 1;
    ++count;
    if (late) break;
  }
  if (!valid_voltage || count >= SD_MAX_VOLT_TRIAL) {
    printf("SD card stays busy: not ready after %u ACMD41 tries\r\n", static_cast<unsigned>(count));
    return SD_INVALID_VOLTRANGE;
  }
  if (response & SD_HIGH_CAPACITY) CardType = SDIO_HIGH_CAPACITY_SD_CARD;
  return SD_OK;
}

SD_Error SD_PowerOFF(void) {
  SDIO_SetPowerState(SDIO_PowerState_OFF);
  return SD_OK;
}

SD_Error SD_InitializeCards(void) {
  if (SDIO_GetPowerState() == SDIO_PowerState_OFF) return SD_REQUEST_NOT_APPLICABLE;
  SD_Error status = SD_OK;
  if (CardType != SDIO_SECURE_DIGITAL_IO_CARD) {
    send_command(0, SD_CMD_ALL_SEND_CID, SDIO_Response_Long);
    status = CmdResp2Error();
    if (status != SD_OK) return status;
    CID_Tab[0] = SDIO_GetResponse(SDIO_RESP1);
    CID_Tab[1] = SDIO_GetResponse(SDIO_RESP2);
    CID_Tab[2] = SDIO_GetResponse(SDIO_RESP3);
    CID_Tab[3] = SDIO_GetResponse(SDIO_RESP4);
  }
  uint16_t rca = 1;
  if (CardType == SDIO_STD_CAPACITY_SD_CARD_V1_1 || CardType == SDIO_STD_CAPACITY_SD_CARD_V2_0 ||
      CardType == SDIO_HIGH_CAPACITY_SD_CARD || CardType == SDIO_SECURE_DIGITAL_IO_COMBO_CARD) {
    send_command(0, SD_CMD_SET_REL_ADDR, SDIO_Response_Short);
    status = CmdResp6Error(SD_CMD_SET_REL_ADDR, &rca);
    if (status != SD_OK) return status;
  }
  if (CardType != SDIO_SECURE_DIGITAL_IO_CARD) {
    RCA = rca;
    send_command(static_cast<uint32_t>(rca) << 16, SD_CMD_SEND_CSD, SDIO_Response_Long);
    status = CmdResp2Error();
    if (status != SD_OK) return status;
    CSD_Tab[0] = SDIO_GetResponse(SDIO_RESP1);
    CSD_Tab[1] = SDIO_GetResponse(SDIO_RESP2);
    CSD_Tab[2] = SDIO_GetResponse(SDIO_RESP3);
    CSD_Tab[3] = SDIO_GetResponse(SDIO_RESP4);
  }
  return SD_OK;
}

SD_Error SD_GetCardInfo(SD_CardInfo* cardinfo) {
  cardinfo->CardType = static_cast<uint8_t>(CardType);
  cardinfo->RCA = static_cast<uint16_t>(RCA);
  SD_CSD& csd = cardinfo->SD_csd;
  auto b = [](unsigned n) { return reg_byte(CSD_Tab, n); };

  csd.CSDStruct = (b(0) & 0xC0) >> 6;
  csd.SysSpecVersion = (b(0) & 0x3C) >> 2;
  csd.Reserved1 = b(0) & 0x03;
  csd.TAAC = b(1);
  csd.NSAC = b(2);
  csd.MaxBusClkFrec = b(3);
  csd.CardComdClasses = static_cast<uint16_t>((b(4) << 4) | ((b(5) & 0xF0) >> 4));
  csd.RdBlockLen = b(5) & 0x0F;
  csd.PartBlockRead = (b(6) & 0x80) >> 7;
  csd.WrBlockMisalign = (b(6) & 0x40) >> 6;
  csd.RdBlockMisalign = (b(6) & 0x20) >> 5;
  csd.DSRImpl = (b(6) & 0x10) >> 4;
  csd.Reserved2 = 0;

  if (CardType == SDIO_STD_CAPACITY_SD_CARD_V1_1 || CardType == SDIO_STD_CAPACITY_SD_CARD_V2_0) {
    csd.DeviceSize =
        (static_cast<uint32_t>(b(6) & 0x03) << 10) | (static_cast<uint32_t>(b(7)) << 2) | ((b(8) & 0xC0) >> 6);
    csd.MaxRdCurrentVDDMin = (b(8) & 0x38) >> 3;
    csd.MaxRdCurrentVDDMax = b(8) & 0x07;
    csd.MaxWrCurrentVDDMin = (b(9) & 0xE0) >> 5;
    csd.MaxWrCurrentVDDMax = (b(9) & 0x1C) >> 2;
    csd.DeviceSizeMul = static_cast<uint8_t>(((b(9) & 0x03) << 1) | ((b(10) & 0x80) >> 7));
    cardinfo->CardBlockSize = 1u << csd.RdBlockLen;
    cardinfo->CardCapacity =
        static_cast<uint64_t>(csd.DeviceSize + 1) * (uint64_t{1} << (csd.DeviceSizeMul + 2)) * cardinfo->CardBlockSize;
  } else if (CardType == SDIO_HIGH_CAPACITY_SD_CARD) {
    csd.DeviceSize = (static_cast<uint32_t>(b(7) & 0x3F) << 16) | (static_cast<uint32_t>(b(8)) << 8) | b(9);
    cardinfo->CardCapacity = (static_cast<uint64_t>(csd.DeviceSize) + 1) * 512u * 1024u;
    cardinfo->CardBlockSize = 512;
  }

  csd.EraseGrSize = (b(10) & 0x40) >> 6;
  csd.EraseGrMul = static_cast<uint8_t>(((b(10) & 0x3F) << 1) | ((b(11) & 0x80) >> 7));
  csd.WrProtectGrSize = b(11) & 0x7F;
  csd.WrProtectGrEnable = (b(12) & 0x80) >> 7;
  csd.ManDeflECC = (b(12) & 0x60) >> 5;
  csd.WrSpeedFact = (b(12) & 0x1C) >> 2;
  csd.MaxWrBlockLen = static_cast<uint8_t>(((b(12) & 0x03) << 2) | ((b(13) & 0xC0) >> 6));
  csd.WriteBlockPaPartial = (b(13) & 0x20) >> 5;
  csd.Reserved3 = 0;
  csd.ContentProtectAppli = b(13) & 0x01;
  csd.FileFormatGrouop = (b(14) & 0x80) >> 7;
  csd.CopyFlag = (b(14) & 0x40) >> 6;
  csd.PermWrProtect = (b(14) & 0x20) >> 5;
  csd.TempWrProtect = (b(14) & 0x10) >> 4;
  csd.FileFormat = (b(14) & 0x0C) >> 2;
  csd.ECC = b(14) & 0x03;
  csd.CSD_CRC = (b(15) & 0xFE) >> 1;
  csd.Reserved4 = 1;

  SD_CID& cid = cardinfo->SD_cid;
  auto c = [](unsigned n) { return reg_byte(CID_Tab, n); };
  cid.ManufacturerID = c(0);
  cid.OEM_AppliID = static_cast<uint16_t>((c(1) << 8) | c(2));
  cid.ProdName1 = (static_cast<uint32_t>(c(3)) << 24) | (static_cast<uint32_t>(c(4)) << 16) |
                  (static_cast<uint32_t>(c(5)) << 8) | c(6);
  cid.ProdName2 = c(7);
  cid.ProdRev = c(8);
  cid.ProdSN = (static_cast<uint32_t>(c(9)) << 24) | (static_cast<uint32_t>(c(10)) << 16) |
               (static_cast<uint32_t>(c(11)) << 8) | c(12);
  cid.Reserved1 |= (c(13) & 0xF0) >> 4;
  cid.ManufactDate = static_cast<uint16_t>(((c(13) & 0x0F) << 8) | c(14));
  cid.CID_CRC = (c(15) & 0xFE) >> 1;
  cid.Reserved2 = 1;
  return SD_OK;
}

SD_Error SD_SelectDeselect(uint32_t addr) {
  send_command(addr, SD_CMD_SEL_DESEL_CARD, SDIO_Response_Short);
  return CmdResp1Error(SD_CMD_SEL_DESEL_CARD);
}

SD_Error SD_EnableWideBusOperation(uint32_t WideMode) {
  if (CardType == SDIO_MULTIMEDIA_CARD) return SD_UNSUPPORTED_FEATURE;
  if (CardType != SDIO_STD_CAPACITY_SD_CARD_V1_1 && CardType != SDIO_STD_CAPACITY_SD_CARD_V2_0 &&
      CardType != SDIO_HIGH_CAPACITY_SD_CARD) {
    return SD_OK;
  }
  if (WideMode == SDIO_BusWide_8b) return SD_UNSUPPORTED_FEATURE;
  const bool wide = WideMode == SDIO_BusWide_4b;
  const SD_Error status = SDEnWideBus(wide ? ENABLE : DISABLE);
  if (status == SD_OK) controller_init(SDIO_TRANSFER_CLK_DIV, wide ? SDIO_BusWide_4b : SDIO_BusWide_1b);
  return status;
}

SD_Error SDEnWideBus(FunctionalState NewState) {
  if (SDIO_GetResponse(SDIO_RESP1) & SD_CARD_LOCKED) return SD_LOCK_UNLOCK_FAILED;
  uint32_t scr[2] = {0, 0};
  SD_Error status = SD_ReadRetried([&] { return FindSCR(static_cast<uint16_t>(RCA), scr); });
  if (status != SD_OK) return status;
  const bool wide = NewState == ENABLE;
  if ((scr[1] & (wide ? SD_WIDE_BUS_SUPPORT : SD_SINGLE_BUS_SUPPORT)) == 0) return SD_REQUEST_NOT_APPLICABLE;
  status = command_r1(RCA << 16, SD_CMD_APP_CMD);
  if (status != SD_OK) return status;
  send_command(wide ? kBusWidth4Argument : kBusWidth1Argument, SD_CMD_APP_SD_SET_BUSWIDTH, SDIO_Response_Short);
  return CmdResp1Error(SD_CMD_APP_SD_SET_BUSWIDTH);
}

SD_Error FindSCR(uint16_t rca, uint32_t* pscr) {
  (void)rca;
  SD_Error status = command_r1(kScrLength, SD_CMD_SET_BLOCKLEN);
  if (status != SD_OK) return status;
  status = command_r1(RCA << 16, SD_CMD_APP_CMD);
  if (status != SD_OK) return status;
  // A data path still armed by a failed read would swallow the register's block.
  data_path_off();
  data_config(kScrLength, SDIO_DataBlockSize_8b, SDIO_TransferDir_ToSDIO);
  status = command_r1(0, SD_CMD_SD_APP_SEND_SCR);
  if (status != SD_OK) return status;

  // The two words, then the block's end: its CRC is judged after the last bit,
  // so the register is taken only once the controller has checked it.
  uint32_t words[2] = {0, 0};
  uint32_t taken = 0;
  WaitBound bound(kRegisterReadTicks, kRegisterReadPolls);
  for (;;) {
    const bool late = bound.expired();
    const uint32_t sta = SDIO->STA;
    if (taken < 2 && (sta & SDIO_FLAG_RXDAVL) != 0) {
      words[taken++] = SDIO_ReadData();
      continue;
    }
    if ((sta & kPolledReadEndFlags) != 0) break;
    if (late) {
      SDIO->DCTRL = 0;
      return SD_DATA_TIMEOUT;
    }
  }
  status = polled_read_errors();
  if (status != SD_OK) return status;
  SDIO_ClearFlag(SDIO_STATIC_FLAGS);
  // The first byte received sits in bits 7:0: reverse each word to get SCR bits 63..0.
  pscr[1] = byte_swap(words[0]);
  pscr[0] = byte_swap(words[1]);
  return SD_OK;
}

uint8_t convert_from_bytes_to_power_of_two(uint16_t NumberOfBytes) {
  if (NumberOfBytes == 0) return 0;
  uint8_t count = 0;
  while (NumberOfBytes != 1) {
    NumberOfBytes >>= 1;
    ++count;
  }
  return count;
}

namespace {

// The start of a DMA read of `blocks` blocks: block length, DMA channel and data
// path, the read command (CMD18 for a multi-block read, which the interrupt
// stops with CMD12, even for one block; else CMD17), then the interrupt.
//
// The card sends as soon as it has the command, and the FIFO holds 32 words:
// with the DMA taking them from the first one on, an interrupt that holds this
// flow up after the command (the mode key's 50 ms) costs no data. The data-end
// interrupt comes last, so its stop command never meets this flow's wait for
// the read command's response; a data end before that stays flagged and
// raises the interrupt the moment it is enabled.
SD_Error start_read(uint8_t* readbuff, uint64_t address, uint16_t block_size, uint32_t blocks, bool multiple) {
  if (!transfer_fits(block_size, blocks)) return SD_INVALID_PARAMETER;
  const uint32_t argument = transfer_start(address, block_size, multiple ? 1 : 0);
  transfer_blocks = blocks;
  SD_Error status = command_r1(block_size, SD_CMD_SET_BLOCKLEN);
  if (status != SD_OK) return status;
  if constexpr (kReadCommandBeforeDma) {
    data_config(blocks * block_size, SDIO_DataBlockSize_512b, SDIO_TransferDir_ToSDIO);
    status = command_r1(argument, multiple ? SD_CMD_READ_MULT_BLOCK : SD_CMD_READ_SINGLE_BLOCK);
    if (status != SD_OK) return abort_transfer(status);
    SDIO_ITConfig(SDIO_IT_DATAEND, ENABLE);
    SDIO_DMACmd(ENABLE);
    SD_DMA_RxConfig(reinterpret_cast<uint32_t*>(readbuff), blocks * block_size);
    return SD_OK;
  }
  SD_DMA_RxConfig(reinterpret_cast<uint32_t*>(readbuff), blocks * block_size);
  SDIO_DMACmd(ENABLE);
  data_config(blocks * block_size, SDIO_DataBlockSize_512b, SDIO_TransferDir_ToSDIO);
  status = command_r1(argument, multiple ? SD_CMD_READ_MULT_BLOCK : SD_CMD_READ_SINGLE_BLOCK);
  if (status != SD_OK) return abort_transfer(status);
  SDIO_ITConfig(SDIO_IT_DATAEND, ENABLE);
  return SD_OK;
}

// After the write command: the DMA channel was armed before it, so the data
// path starts with its DMA requests on, in one register write; the interrupt
// comes last, as for a read.
void start_write_data(uint32_t length) {
  SDIO_DMACmd(ENABLE);
  data_config(length, SDIO_DataBlockSize_512b, SDIO_TransferDir_ToCard);
  SDIO_ITConfig(SDIO_IT_DATAEND, ENABLE);
}

}  // namespace

// ---- Transfers ----

SD_Error SD_ReadBlock(uint8_t* readbuff, uint64_t ReadAddr, uint16_t BlockSize) {
  return start_read(readbuff, ReadAddr, BlockSize, 1, false);
}

SD_Error SD_ReadMultiBlocks(uint8_t* readbuff, uint64_t ReadAddr, uint16_t BlockSize, uint32_t NumberOfBlocks) {
  return start_read(readbuff, ReadAddr, BlockSize, NumberOfBlocks, true);
}

SD_Error SD_WriteBlock(uint8_t* writebuff, uint64_t WriteAddr, uint16_t BlockSize) {
  if (!transfer_fits(BlockSize, 1)) return SD_INVALID_PARAMETER;
  const uint32_t argument = transfer_start(WriteAddr, BlockSize, 0);
  transfer_blocks = 1;
  SD_Error status = command_r1(BlockSize, SD_CMD_SET_BLOCKLEN);
  if (status != SD_OK) return status;
  SD_DMA_TxConfig(reinterpret_cast<uint32_t*>(writebuff), BlockSize);
  status = command_r1(argument, SD_CMD_WRITE_SINGLE_BLOCK);
  if (status != SD_OK) return abort_transfer(status);
  start_write_data(BlockSize);
  return SD_OK;
}

SD_Error SD_WriteMultiBlocks(uint8_t* writebuff, uint64_t WriteAddr, uint16_t BlockSize, uint32_t NumberOfBlocks) {
  if (!transfer_fits(BlockSize, NumberOfBlocks)) return SD_INVALID_PARAMETER;
  const uint32_t argument = transfer_start(WriteAddr, BlockSize, 1);
  transfer_blocks = NumberOfBlocks;
  SD_Error status = command_r1(BlockSize, SD_CMD_SET_BLOCKLEN);
  if (status != SD_OK) return status;
  status = command_r1(RCA << 16, SD_CMD_APP_CMD);
  if (status != SD_OK) return status;
  status = command_r1(NumberOfBlocks, SD_CMD_SET_BLOCK_COUNT);
  if (status != SD_OK) return status;
  SD_DMA_TxConfig(reinterpret_cast<uint32_t*>(writebuff), NumberOfBlocks * BlockSize);
  status = command_r1(argument, SD_CMD_WRITE_MULT_BLOCK);
  if (status != SD_OK) return abort_transfer(status);
  start_write_data(NumberOfBlocks * BlockSize);
  return SD_OK;
}

SD_Error SD_WaitReadOperation(void) { return wait_operation(false); }

SD_Error SD_WaitWriteOperation(void) { return wait_operation(true); }

void SD_DMA_RxConfig(uint32_t* BufferDST, uint32_t BufferSize) {
  dma_config(BufferDST, BufferSize, DMA_DIR_PeripheralSRC);
}

void SD_DMA_TxConfig(uint32_t* BufferSRC, uint32_t BufferSize) {
  dma_config(BufferSRC, BufferSize, DMA_DIR_PeripheralDST);
}

uint32_t SD_DMAEndOfTransferStatus(void) { return DMA_GetFlagStatus(DMA2_FLAG_TC4); }

SD_Error SD_ProcessIRQSrc(void) {
  if (StopCondition == 1) {
    SDIO->ARG = 0;
    SDIO->CMD = kCmd12Register;
    TransferError = CmdResp1Error(SD_CMD_STOP_TRANSMISSION);
  } else {
    TransferError = SD_OK;
  }
  SDIO_ClearITPendingBit(SDIO_IT_DATAEND);
  SDIO_ITConfig(SDIO_IT_DATAEND, DISABLE);
  TransferEnd = 1;
  return TransferError;
}

// ---- Retries ----

bool SD_IsBusFailure(SD_Error error) {
  return error == SD_DATA_CRC_FAIL || error == SD_DATA_TIMEOUT || error == SD_CMD_CRC_FAIL ||
         error == SD_CMD_RSP_TIMEOUT;
}

// ---- Status ----

SD_Error SD_SendStatus(uint32_t* pcardstatus) {
  SDIO->ARG = RCA << 16;
  SDIO->CMD = kCmd13Register;
  const SD_Error status = CmdResp1Error(SD_CMD_SEND_STATUS);
  if (status == SD_OK) *pcardstatus = SDIO->RESP1;
  return status;
}

SDCardState SD_GetState(void) {
  uint32_t response = 0;
  if (SD_SendStatus(&response) != SD_OK) return SD_CARD_ERROR;
  return static_cast<SDCardState>((response >> kCardStateShift) & kCardStateMask);
}

SDCardState SD_ProbeState(void) {
  const uint32_t bus_wide = SDIO_InitStructure.SDIO_BusWide;
  controller_init(SDIO_INIT_CLK_DIV, bus_wide);
  const SDCardState state = SD_GetState();
  if (state == SD_CARD_TRANSFER) controller_init(SDIO_TRANSFER_CLK_DIV, bus_wide);
  return state;
}

SDTransferState SD_GetStatus(void) {
  const SDCardState state = SD_GetState();
  if (state == SD_CARD_TRANSFER) return SD_TRANSFER_OK;
  if (state == SD_CARD_ERROR) return SD_TRANSFER_ERROR;
  // A card that stays busy long after the last transfer has failed: this ends
  // the callers' polling.
  if (ticks_now() - busy_since > kBusyBoundTicks) return SD_TRANSFER_ERROR;
  return SD_TRANSFER_BUSY;
}

SDTransferState SD_GetTransferState(void) {
  return (SDIO->STA & kTransferActFlags) != 0 ? SD_TRANSFER_BUSY : SD_TRANSFER_OK;
}

SD_Error SD_StopTransfer(void) {
  SDIO->ARG = 0;
  SDIO->CMD = kCmd12Register;
  return CmdResp1Error(SD_CMD_STOP_TRANSMISSION);
}

SD_Error IsCardProgramming(uint8_t* pstatus) {
  send_command(RCA << 16, SD_CMD_SEND_STATUS, SDIO_Response_Short);
  const SD_Error checked = check_response(true, SD_CMD_SEND_STATUS);
  if (checked != SD_OK) return checked;
  const uint32_t response = SDIO_GetResponse(SDIO_RESP1);
  *pstatus = static_cast<uint8_t>((response >> kCardStateShift) & kCardStateMask);
  return decode_r1(response);
}

SD_Error SD_Erase(uint32_t startaddr, uint32_t endaddr) {
  if (((CSD_Tab[1] >> 20) & SD_CCCC_ERASE) == 0) return SD_REQUEST_NOT_APPLICABLE;
  const uint32_t maxdelay = kEraseSettleBase / ((SDIO->CLKCR & kClkcrDivMask) + 2);
  if (SDIO_GetResponse(SDIO_RESP1) & SD_CARD_LOCKED) return SD_LOCK_UNLOCK_FAILED;
  if (CardType == SDIO_HIGH_CAPACITY_SD_CARD) {
    startaddr /= 512;
    endaddr /= 512;
  }
  SD_Error status = SD_OK;
  if (CardType == SDIO_STD_CAPACITY_SD_CARD_V1_1 || CardType == SDIO_STD_CAPACITY_SD_CARD_V2_0 ||
      CardType == SDIO_HIGH_CAPACITY_SD_CARD) {
    status = command_r1(startaddr, SD_CMD_SD_ERASE_GRP_START);
    if (status != SD_OK) return status;
    status = command_r1(endaddr, SD_CMD_SD_ERASE_GRP_END);
    if (status != SD_OK) return status;
  }
  status = command_r1(0, SD_CMD_ERASE);
  if (status != SD_OK) return status;
  // A settle time without a time base, as counted passes of an empty loop.
  volatile uint32_t delay = 0;
  while (delay < maxdelay) delay = delay + 1;
  uint8_t card_state = 0;
  WaitBound bound(kEraseBoundTicks, kEraseBoundPolls);
  for (;;) {
    const bool late = bound.expired();
    status = IsCardProgramming(&card_state);
    if (status != SD_OK || (card_state != SD_CARD_PROGRAMMING && card_state != SD_CARD_RECEIVING)) break;
    if (late) return SD_DATA_TIMEOUT;
  }
  return status;
}

SD_Error SD_SendSDStatus(uint32_t* psdstatus) {
  if (SDIO_GetResponse(SDIO_RESP1) & SD_CARD_LOCKED) return SD_LOCK_UNLOCK_FAILED;
  SD_Error status = command_r1(kSdStatusLength, SD_CMD_SET_BLOCKLEN);
  if (status != SD_OK) return status;
  status = command_r1(RCA << 16, SD_CMD_APP_CMD);
  if (status != SD_OK) return status;
  data_path_off();
  data_config(kSdStatusLength, SDIO_DataBlockSize_64b, SDIO_TransferDir_ToSDIO);
  status = command_r1(0, SD_CMD_SD_APP_STAUS);
  if (status != SD_OK) return status;

  // Never more than the register's 16 words reach the buffer.
  uint32_t stored = 0;
  WaitBound bound(kRegisterReadTicks, kRegisterReadPolls);
  for (;;) {
    const bool late = bound.expired();
    if ((SDIO->STA & kPolledReadEndFlags) != 0) break;
    if (SDIO_GetFlagStatus(SDIO_FLAG_RXFIFOHF) != RESET) {
      for (uint32_t i = 0; i < kFifoHalfWords; ++i) {
        const uint32_t word = SDIO_ReadData();
        if (stored < kSdStatusWords) psdstatus[stored++] = word;
      }
    } else if (late) {
      SDIO->DCTRL = 0;
      return SD_DATA_TIMEOUT;
    }
  }
  status = polled_read_errors();
  if (status != SD_OK) return status;
  while (SDIO_GetFlagStatus(SDIO_FLAG_RXDAVL) != RESET) {
    const uint32_t word = SDIO_ReadData();
    if (stored < kSdStatusWords) psdstatus[stored++] = word;
  }
  SDIO_ClearFlag(SDIO_STATIC_FLAGS);
  return SD_OK;
}

SD_Error SD_GetCardStatus(SD_CardStatus* cardstatus) {
  const SD_Error status = SD_ReadRetried([] { return SD_SendSDStatus(reinterpret_cast<uint32_t*>(SDSTATUS_Tab)); });
  if (status != SD_OK) return status;
  const uint8_t* s = SDSTATUS_Tab;
  cardstatus->DAT_BUS_WIDTH = (s[0] & 0xC0) >> 6;
  cardstatus->SECURED_MODE = (s[0] & 0x20) >> 5;
  cardstatus->SD_CARD_TYPE = static_cast<uint16_t>((s[2] << 8) | s[3]);
  cardstatus->SIZE_OF_PROTECTED_AREA = (static_cast<uint32_t>(s[4]) << 24) | (static_cast<uint32_t>(s[5]) << 16) |
                                       (static_cast<uint32_t>(s[6]) << 8) | s[7];
  cardstatus->SPEED_CLASS = s[8];
  cardstatus->PERFORMANCE_MOVE = s[9];
  cardstatus->AU_SIZE = (s[10] & 0xF0) >> 4;
  cardstatus->ERASE_SIZE = static_cast<uint16_t>((s[11] << 8) | s[12]);
  cardstatus->ERASE_TIMEOUT = (s[13] & 0xFC) >> 2;
  cardstatus->ERASE_OFFSET = s[13] & 0x03;
  return SD_OK;
}
