/*
 * Binds the 8-bit bus operations into lcd_transmit. Framing, control lines and reads pass straight
 * to the shared 8080 bus code, while parameters and pixels are written here through one common
 * byte loop. _8080_8b_enable brings up the hardware and fills the record last.
 */
#include "Driver/Display_interface/interface/8080_8b.h"

#include "BSP/fsmc/bsp_fsmc.h"
#include "Driver/Display_interface/interface/8080_bus.h"
#include "Driver/Display_interface/interface/interface.h"

void _8080_8b_set_cs_value(u8 value) { _8080_bus_set_cs(value); }
void _8080_8b_set_dc_value(u8 value) { _8080_bus_set_dc(value); }
void _8080_8b_set_rd_value(u8 value) { _8080_bus_set_rd(value); }
void _8080_8b_wait_busy_sign(void) { _8080_bus_wait_busy(); }
void _8080_8b_read_bytes(u8* data, u32 datalen) { _8080_bus_read_bytes(data, datalen); }
void _8080_8b_writecmd(u8 cmd) { _8080_bus_writecmd(cmd); }
void _8080_8b_writestartsign(void) { _8080_bus_writestartsign(); }
void _8080_8b_writeendsign(void) { _8080_bus_writeendsign(); }
void _8080_8b_readcmddatas(u8 cmd, u8* data, u16 len) { _8080_bus_readcmddatas(cmd, data, len); }
void _8080_8b_delay(u32 time) { _8080_bus_delay(time); }

// Leaves chip select and DC alone: the caller must already have opened the transfer with writecmd
// or writestartsign.
void _8080_8b_write_data(u8* data, u32 datalen) {
  for (u32 i = 0; i < datalen; ++i) FSMC_Write_Data(data[i]);
}

// Parameters go to the data address; DC high marks them as data either way.
void _8080_8b_writedatas(u8* data, u32 datalen) {
  // writecmd leaves DC low, so it has to rise before the first parameter byte.
  _8080_8b_set_dc_value(1);
  _8080_8b_write_data(data, datalen);
}

// Each byte as one bus word on D7..D0, in buffer order: a pixel is two writes.
void _8080_8b_writepix(u8* colorbuff, u32 len) { _8080_8b_write_data(colorbuff, len); }

void _8080_8b_transmit_init(void) {
  lcd_transmit.writecmd = _8080_8b_writecmd;
  lcd_transmit.writedatas = _8080_8b_writedatas;
  lcd_transmit.writestartsign = _8080_8b_writestartsign;
  lcd_transmit.writeendsign = _8080_8b_writeendsign;
  lcd_transmit.writepix = _8080_8b_writepix;
  lcd_transmit.readcmddatas = _8080_8b_readcmddatas;
  lcd_transmit.delay = _8080_8b_delay;
}

// The binding goes in as a callback so that the shared bring-up runs it only after the pins and
// the FSMC are configured.
void _8080_8b_enable(void) { _8080_bus_enable(_8080_8b_transmit_init); }
