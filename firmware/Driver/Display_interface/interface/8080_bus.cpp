#include "Driver/Display_interface/interface/8080_bus.h"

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

void _8080_bus_set_cs(u8 value) { PBout(0) = value != 0 ? 1 : 0; }
void _8080_bus_set_dc(u8 value) { PBout(1) = value != 0 ? 1 : 0; }

// PD4 is the FSMC's NOE once the bus is set up, so its output bit only counts
// where the board routes the strobe from the port.
void _8080_bus_set_rd(u8 value) {
  if (value != 0) {
    PDout(4) = 1;
    return;
  }
  PDout(4) = 0;
  Delay_ms(kReadStrobeMs);
}

void _8080_bus_wait_busy(void) { WAIT_BUSY_SIGN; }

void _8080_bus_read_bytes(u8* data, u32 datalen) {
  for (u32 i = 0; i < datalen; ++i) {
    _8080_bus_set_rd(0);
    data[i] = static_cast<u8>(FSMC_Read_Data() & 0xFF);
    _8080_bus_set_rd(1);
  }
}

void _8080_bus_writecmd(u8 cmd) {
  _8080_bus_wait_busy();
  _8080_bus_set_dc(0);
  _8080_bus_set_cs(0);
  FSMC_Write_Cmd(cmd);
}

void _8080_bus_writestartsign(void) {
  _8080_bus_writecmd(kCmdWram);
  _8080_bus_set_dc(1);
}

void _8080_bus_writeendsign(void) { _8080_bus_set_cs(1); }

// The dummy reply byte is read into a local byte, so a buffer of len bytes is
// enough, also for len 0.
void _8080_bus_readcmddatas(u8 cmd, u8* data, u16 len) {
  u8 dummy = 0;
  _8080_bus_wait_busy();
  _8080_bus_set_dc(0);
  _8080_bus_set_rd(1);
  _8080_bus_set_cs(0);
  FSMC_Write_Cmd(cmd);
  _8080_bus_set_dc(1);
  _8080_bus_read_bytes(&dummy, 1);
  _8080_bus_read_bytes(data, len);
  _8080_bus_set_cs(1);
}

void _8080_bus_delay(u32 time) { Delay_ms(static_cast<uint16_t>(time & 0xFFFF)); }

void _8080_bus_enable(void (*transmit_init)(void)) {
  GPIO_INIT();
  FSMC_GPIO_Init();
  FSMC_Config();
  transmit_init();
}
