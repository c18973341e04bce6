#include "Driver/Display_interface/interface/8080_16b.h"

#include "BSP/fsmc/bsp_fsmc.h"
#include "BSP/gpio/bsp_gpio.h"
#include "BSP/time/time.h"
#include "Driver/Display_interface/interface/interface.h"

#if !STM32_ENABLE
#error "the 8080 transports drive this microcontroller's FSMC and pins; STM32_ENABLE must be 1"
#endif

namespace {

constexpr u8 kCmdWram = 0x2C;
constexpr uint16_t kReadStrobeMs = 5;  // the module needs this long after RD falls

}  // namespace

void _8080_16b_set_cs_value(u8 value) { PBout(0) = value != 0 ? 1 : 0; }
void _8080_16b_set_dc_value(u8 value) { PBout(1) = value != 0 ? 1 : 0; }

// PD4 is the FSMC's NOE once the bus is set up, so its output bit only counts
// where the board routes the strobe from the port.
void _8080_16b_set_rd_value(u8 value) {
  if (value != 0) {
    PDout(4) = 1;
    return;
  }
  PDout(4) = 0;
  Delay_ms(kReadStrobeMs);
}

void _8080_16b_wait_busy_sign(void) { WAIT_BUSY_SIGN; }

void _8080_16b_read_bytes(u8* data, u32 datalen) {
  for (u32 i = 0; i < datalen; ++i) {
    _8080_16b_set_rd_value(0);
    data[i] = static_cast<u8>(FSMC_Read_Data() & 0xFF);
    _8080_16b_set_rd_value(1);
  }
}

void _8080_16b_writecmd(u8 cmd) {
  _8080_16b_wait_busy_sign();
  _8080_16b_set_dc_value(0);
  _8080_16b_set_cs_value(0);
  FSMC_Write_Cmd(cmd);
}

// Parameters go to the command address: DC high is what marks them as data.
void _8080_16b_writedatas(u8* data, u32 datalen) {
  _8080_16b_set_dc_value(1);
  for (u32 i = 0; i < datalen; ++i) FSMC_Write_Cmd(data[i]);
}

void _8080_16b_writestartsign(void) {
  _8080_16b_writecmd(kCmdWram);
  _8080_16b_set_dc_value(1);
}

void _8080_16b_writeendsign(void) { _8080_16b_set_cs_value(1); }

// Byte pairs packed high byte first, one bus word each; an odd last byte goes
// alone in the high half. The pair loop is bounded by i + 1 < len, so len 0
// writes nothing (len - 1 would wrap around).
void _8080_16b_writepix(u8* colorbuff, u32 len) {
  u32 i = 0;
  for (; i + 1 < len; i += 2) {
    FSMC_Write_Data(static_cast<uint16_t>((colorbuff[i] << 8) | colorbuff[i + 1]));
  }
  if (i < len) FSMC_Write_Data(static_cast<uint16_t>(colorbuff[i] << 8));
}

// The dummy reply byte is read into a local byte, so a buffer of len bytes is
// enough, also for len 0.
void _8080_16b_readcmddatas(u8 cmd, u8* data, u16 len) {
  u8 dummy = 0;
  _8080_16b_wait_busy_sign();
  _8080_16b_set_dc_value(0);
  _8080_16b_set_rd_value(1);
  _8080_16b_set_cs_value(0);
  FSMC_Write_Cmd(cmd);
  _8080_16b_set_dc_value(1);
  _8080_16b_read_bytes(&dummy, 1);
  _8080_16b_read_bytes(data, len);
  _8080_16b_set_cs_value(1);
}

void _8080_16b_delay(u32 time) { Delay_ms(static_cast<uint16_t>(time & 0xFFFF)); }

void _8080_16b_transmit_init(void) {
  lcd_transmit.writecmd = _8080_16b_writecmd;
  lcd_transmit.writedatas = _8080_16b_writedatas;
  lcd_transmit.writestartsign = _8080_16b_writestartsign;
  lcd_transmit.writeendsign = _8080_16b_writeendsign;
  lcd_transmit.writepix = _8080_16b_writepix;
  lcd_transmit.readcmddatas = _8080_16b_readcmddatas;
  lcd_transmit.delay = _8080_16b_delay;
}

void _8080_16b_enable(void) {
  GPIO_INIT();
  FSMC_GPIO_Init();
  FSMC_Config();
  _8080_16b_transmit_init();
}
