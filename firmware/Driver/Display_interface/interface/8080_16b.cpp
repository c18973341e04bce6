#include "Driver/Display_interface/interface/8080_16b.h"

#include "BSP/fsmc/bsp_fsmc.h"
#include "Driver/Display_interface/interface/8080_bus.h"
#include "Driver/Display_interface/interface/interface.h"

void _8080_16b_set_cs_value(u8 value) { _8080_bus_set_cs(value); }
void _8080_16b_set_dc_value(u8 value) { _8080_bus_set_dc(value); }
void _8080_16b_set_rd_value(u8 value) { _8080_bus_set_rd(value); }
void _8080_16b_wait_busy_sign(void) { _8080_bus_wait_busy(); }
void _8080_16b_read_bytes(u8* data, u32 datalen) { _8080_bus_read_bytes(data, datalen); }
void _8080_16b_writecmd(u8 cmd) { _8080_bus_writecmd(cmd); }
void _8080_16b_writestartsign(void) { _8080_bus_writestartsign(); }
void _8080_16b_writeendsign(void) { _8080_bus_writeendsign(); }
void _8080_16b_readcmddatas(u8 cmd, u8* data, u16 len) { _8080_bus_readcmddatas(cmd, data, len); }
void _8080_16b_delay(u32 time) { _8080_bus_delay(time); }

// Parameters go to the command address: DC high is what marks them as data.
void _8080_16b_writedatas(u8* data, u32 datalen) {
  _8080_16b_set_dc_value(1);
  for (u32 i = 0; i < datalen; ++i) FSMC_Write_Cmd(data[i]);
}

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

void _8080_16b_transmit_init(void) {
  lcd_transmit.writecmd = _8080_16b_writecmd;
  lcd_transmit.writedatas = _8080_16b_writedatas;
  lcd_transmit.writestartsign = _8080_16b_writestartsign;
  lcd_transmit.writeendsign = _8080_16b_writeendsign;
  lcd_transmit.writepix = _8080_16b_writepix;
  lcd_transmit.readcmddatas = _8080_16b_readcmddatas;
  lcd_transmit.delay = _8080_16b_delay;
}

void _8080_16b_enable(void) { _8080_bus_enable(_8080_16b_transmit_init); }
