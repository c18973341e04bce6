/*
 * Drives a display module over FSMC region 4, with chip select and DC as plain port pins rather
 * than the bus's own signals. FSMC_ENABLE sets up pins and timing, then points lcd_device at the
 * 8080 or the serial operations, and drawing code goes through those pointers. A transaction waits
 * for busy, pulls CS low, sends a command and its data, and raises CS again. Pixels are the
 * exception: a start operation leaves CS low, unframed pixel writes follow, and the end operation
 * closes the stream. Window edges must be sent before the stream opens, since they are
 * transactions of their own.
 */
#include "BSP/fsmc/bsp_fsmc.h"

#include <cstdio>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/time/time.h"
#include "Driver/display_payload.h"
#include "Driver/lcd_device.h"
#include "Libraries/FWlib/inc/stm32f10x_fsmc.h"

namespace {

// The link FSMC_ENABLE was given last; FSMC_Fill_Color streams by it.
u8 FSMC_BITS = 0;
// Set by FSMC_ENABLE for the serial link only: its unused bus pins become pulled-up
// inputs. The 8080 links need PD4 (read strobe) and PE12..PE14 (D9..D11) on the bus.
bool serial_link_pins = false;

// Region 4 timing in HCLK: address set-up 1, data set-up 4 (a 7-cycle write).
constexpr uint32_t kAddressSetup = 1;
constexpr uint32_t kDataSetup = 4;

// Serial transaction headers.
constexpr u8 kHeaderCommand = 0x02;
// Opens a pixel stream: the header itself still goes out one bit per clock, the pixels after it
// four bits per clock.
constexpr u8 kHeaderPixels = 0x12;
constexpr u8 kHeaderPad = 0x00;
constexpr unsigned kBitsPerByte = 8;
constexpr u8 kNibble = 0x0F;
// Busy-line test: command 0x81 with one parameter, all single-line.
constexpr u8 kBusyTestCommand = 0x81;
constexpr u8 kBusyTestParameter = 0x01;
// 999 ticks of 1001 us are 999.999 ms, so a limit in seconds times this is short by only 1 us per
// second.
constexpr uint32_t kSystimeTicksPerSecond = 999;  // systime ticks of 1001 us

// A port with a pin mask; GPIO_Init takes one port at a time and the bus is spread over ports D, E
// and G.
struct PinGroup {
  GPIO_TypeDef* port;
  uint16_t pins;
};

// Pins outside the mask keep their mode, and a later call for the same pin wins; FSMC_GPIO_Init
// relies on that for the serial link.
void configure(GPIO_TypeDef* port, uint16_t pins, GPIOMode_TypeDef mode) {
  GPIO_InitTypeDef init{};
  init.GPIO_Pin = pins;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = mode;
  GPIO_Init(port, &init);
}

// DC low, CS low, the command byte, DC high: the module now takes parameters.
void open_command(u8 cmd) {
  // CS is still low on return, so the caller has to end the transaction.
  DC_L();
  CS_L();
  FSMC_Write_Cmd(cmd);
  DC_H();
}

// One complete transaction. Each parameter byte takes a full 16-bit bus cycle in the low half of
// the word; datalen 0 sends the command alone. Not for use inside an open pixel stream, which its
// CS_H would end.
void fsmc_transaction(u8 cmd, const u8* data, u16 datalen) {
  WAIT_BUSY_SIGN;
  open_command(cmd);
  for (u16 i = 0; i < datalen; ++i) FSMC_Write_Data(data[i]);
  CS_H();
}

void fsmc_window(u16 x, u16 y, u16 w, u16 h) {
  const WindowEdge columns = window_edge(x, w);
  const WindowEdge rows = window_edge(y, h);
  fsmc_transaction(CMD_SET_X, columns.bytes, sizeof columns.bytes);
  fsmc_transaction(CMD_SET_Y, rows.bytes, sizeof rows.bytes);
}

// w and h are the last column and row, inclusive, not sizes: x 10, w 19, y 0, h 4 gives 10 * 5 =
// 50 pixels. Callers must keep w >= x and h >= y, because a negative span turns into a huge
// unsigned count.
u32 fill_count(u16 x, u16 y, u16 w, u16 h) { return static_cast<u32>(w - x + 1) * static_cast<u32>(h - y + 1); }

// Called after the window and before the stream opens, so the slow console output happens while CS
// is high. Only the low 16 bits of the colour are shown.
void print_fill(u32 cnt, u32 color) {
  printf("cnt = %d\n", static_cast<int>(cnt));
  printf("H = %02X L = %02X\n", static_cast<unsigned>((color >> 8) & 0xFF), static_cast<unsigned>(color & 0xFF));
}

// Four bytes, 32 clocks, with the command in the third byte. CS must already be low.
void qspi_header(u8 kind, u8 cmd) {
  QSPI_SendCMD(kind);
  QSPI_SendCMD(kHeaderPad);
  QSPI_SendCMD(cmd);
  QSPI_SendCMD(kHeaderPad);
}

// Parameters go out on one line like the header, so four of them make 32 + 32 = 64 clocks. DC is
// not touched: position after the header tells command from parameter.
void qspi_transaction(u8 cmd, const u8* data, u16 datalen) {
  WAIT_BUSY_SIGN;
  CS_L();
  qspi_header(kHeaderCommand, cmd);
  for (u16 i = 0; i < datalen; ++i) QSPI_SendCMD(data[i]);
  CS_H();
}

// Most significant nibble first, one per clock: 0xF81A goes out as F, 8, 1, A.
inline void qspi_pixel(u16 color) {
  FSMC_Write_Data((color >> 12) & kNibble);
  FSMC_Write_Data((color >> 8) & kNibble);
  FSMC_Write_Data((color >> 4) & kNibble);
  FSMC_Write_Data(color & kNibble);
}

// Polls the busy line, one `line` per busy poll, for at most BUSY_WAIT_TIMEOUT_S.
void busy_test_wait(const char* line) {
  // The unsigned difference of the low words stays right across a wrap of the counter.
  const uint32_t start = static_cast<uint32_t>(systime);
  while (GPIO_ReadInputDataBit(BUSYPINGROUP, BUSYPIN) == 0) {
    if (static_cast<uint32_t>(systime) - start >= BUSY_WAIT_TIMEOUT_S * kSystimeTicksPerSecond) {
      printf("wait busy: module still busy after %d s, going on\r\n", BUSY_WAIT_TIMEOUT_S);
      return;
    }
    printf("%s", line);
  }
}

}  // namespace

void FSMC_GPIO_Init(void) {
  // Port clocks come first, because register writes to an unclocked port are lost. Port B is
  // needed for CS and DC.
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOD | RCC_APB2Periph_GPIOE | RCC_APB2Periph_GPIOG, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOD, ENABLE);

  const PinGroup kBusPins[] = {
      {GPIOD, FSMC_D0_PIN},  {GPIOD, FSMC_D1_PIN},  {GPIOD, FSMC_D2_PIN},  {GPIOD, FSMC_D3_PIN},  {GPIOE, FSMC_D4_PIN},
      {GPIOE, FSMC_D5_PIN},  {GPIOE, FSMC_D6_PIN},  {GPIOE, FSMC_D7_PIN},  {GPIOE, FSMC_D8_PIN},  {GPIOE, FSMC_D9_PIN},
      {GPIOE, FSMC_D10_PIN}, {GPIOE, FSMC_D11_PIN}, {GPIOE, FSMC_D12_PIN}, {GPIOD, FSMC_D13_PIN}, {GPIOD, FSMC_D14_PIN},
      {GPIOD, FSMC_D15_PIN}, {GPIOD, FSMC_RD_PIN},  {GPIOD, FSMC_WR_PIN},  {GPIOG, FSMC_CS_PIN},  {GPIOE, FSMC_DC_PIN},
  };
  for (const PinGroup& group : kBusPins) configure(group.port, group.pins, GPIO_Mode_AF_PP);

  // No level is written here for PG11 and PG6: they drive whatever their output register already
  // holds.
  configure(GPIOG, FSMC_RST_PIN, GPIO_Mode_Out_PP);
  configure(GPIOG, FSMC_BK_PIN, GPIO_Mode_Out_PP);
  configure(GPIOB, GPIO_Pin_0 | GPIO_Pin_1, GPIO_Mode_Out_PP);

  // Has to follow the loop above, which has just handed PD4 and PE12..PE14 to the FSMC.
  if (serial_link_pins) {
    configure(GPIOD, GPIO_Pin_4 | GPIO_Pin_7 | GPIO_Pin_11, GPIO_Mode_IPU);
    configure(GPIOE, GPIO_Pin_12 | GPIO_Pin_13 | GPIO_Pin_14, GPIO_Mode_IPU);
  }

  // Idle levels, so the first transaction starts with a real falling edge on CS.
  CS_H();
  DC_H();
}

void FSMC_Config(void) {
  FSMC_NORSRAMInitTypeDef init = {};
  FSMC_NORSRAMTimingInitTypeDef timing = {};
  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE);

  timing.FSMC_AddressSetupTime = kAddressSetup;
  timing.FSMC_AddressHoldTime = 0;
  timing.FSMC_DataSetupTime = kDataSetup;
  timing.FSMC_BusTurnAroundDuration = 0;
  timing.FSMC_CLKDivision = 0;
  timing.FSMC_DataLatency = 0;
  timing.FSMC_AccessMode = FSMC_AccessMode_B;

  init.FSMC_Bank = FSMC_Bank1_NORSRAM4;
  init.FSMC_DataAddressMux = FSMC_DataAddressMux_Disable;
  init.FSMC_MemoryType = FSMC_MemoryType_NOR;
  init.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
  init.FSMC_BurstAccessMode = FSMC_BurstAccessMode_Disable;
  init.FSMC_AsynchronousWait = FSMC_AsynchronousWait_Disable;
  init.FSMC_WaitSignalPolarity = FSMC_WaitSignalPolarity_Low;
  init.FSMC_WrapMode = FSMC_WrapMode_Disable;
  init.FSMC_WaitSignalActive = FSMC_WaitSignalActive_BeforeWaitState;
  init.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
  init.FSMC_WaitSignal = FSMC_WaitSignal_Disable;
  init.FSMC_ExtendedMode = FSMC_ExtendedMode_Disable;
  init.FSMC_WriteBurst = FSMC_WriteBurst_Disable;
  // With extended mode off, reads and writes share one timing, hence the same struct twice.
  init.FSMC_ReadWriteTimingStruct = &timing;
  init.FSMC_WriteTimingStruct = &timing;

  FSMC_NORSRAMInit(&init);
  FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAM4, ENABLE);
}

void FSMC_Write_Cmd(uint16_t usCmd) { QOR_MMIO16(FSMC_Addr_FSMC_CMD) = usCmd; }
void FSMC_Write_Data(uint16_t usData) { QOR_MMIO16(FSMC_Addr_FSMC_DATA) = usData; }
uint16_t FSMC_Read_Data(void) { return QOR_MMIO16(FSMC_Addr_FSMC_DATA); }

void FSMC_ENABLE(DISPLAY_INTERFACE_ENUM enable) {
  // Set before FSMC_GPIO_Init, which reads it to decide who owns the shared pins.
  serial_link_pins = enable == SPI_4SDA;
  FSMC_GPIO_Init();
  FSMC_Config();
  FSMC_BITS = static_cast<u8>(enable);

  switch (enable) {
    case FSMC_8BITS:
    case FSMC_16BITS:
      lcd_device.writeCMD = FSMC_WRITECMD;
      lcd_device.writeData = FSMC_WRITEDATA;
      // Commands and parameters are single bytes at either width; only pixel and fill operations
      // differ.
      lcd_device.writeonepix = enable == FSMC_8BITS ? FSMC8B_WRITEONEPIX : FSMC16B_WRITEONEPIX;
      lcd_device.setcursor = FSMC_SETCURSOR;
      lcd_device.fillcolor = enable == FSMC_8BITS ? FSMC8B_FILLCOLOR : FSMC16B_FILLCOLOR;
      lcd_device.sendcmddata = FSMC_SENDCMDDATA;
      lcd_device.sendcmddatas = FSMC_SENDCMDDATAS;
      lcd_device.setpwm = FSMC_SETPWM;
      lcd_device.sendstartsign = FSMC_SENDSTARTSIGN;
      lcd_device.sendendsign = FSMC_SENDENDSIGN;
      lcd_device.readdatas = FSMC_READDATAS;
      break;
    case SPI_4SDA:
      // readdatas is not bound for this link and keeps its former value.
      lcd_device.writeCMD = QSPI_WRITECMD;
      lcd_device.writeData = QSPI_WRITEDATA;
      lcd_device.writeonepix = QSPI_WRITEONEPIX;
      lcd_device.setcursor = QSPI_SETCURSOR;
      lcd_device.fillcolor = QSPI_FILLCOLOR;
      lcd_device.sendcmddata = QSPI_SENDCMDDATA;
      lcd_device.sendcmddatas = QSPI_SENDCMDDATAS;
      lcd_device.setpwm = QSPI_SETPWM;
      lcd_device.sendstartsign = QSPI_SENDSTARTSIGN;
      lcd_device.sendendsign = QSPI_SENDENDSIGN;
      break;
    default:
      break;
  }
}

// Bound as writeCMD: a command byte goes to the command address (A23 low), so
// the bus marks it as a command as the other command writes do.
void FSMC_WRITECMD(u8 cmd) { FSMC_Write_Cmd(cmd); }
void FSMC_WRITEDATA(u8 data) { FSMC_Write_Data(data); }

// High byte first: 0xF81F goes out as F8, then 1F. Needs an open pixel stream.
void FSMC8B_WRITEONEPIX(u32 color) {
  FSMC_Write_Data((color >> 8) & 0xFF);
  FSMC_Write_Data(color & 0xFF);
}

void FSMC16B_WRITEONEPIX(u32 color) { FSMC_Write_Data(static_cast<uint16_t>(color)); }

void FSMC_SETCURSOR(u16 x, u16 y, u16 w, u16 h) { fsmc_window(x, y, w, h); }
void FSMC_SetCursor(u16 x, u16 y, u16 w, u16 h) { fsmc_window(x, y, w, h); }

// Returns with CS low and DC high, ready for pixel writes; FSMC_SENDENDSIGN closes the stream.
void FSMC_8080_Start(void) {
  WAIT_BUSY_SIGN;
  open_command(CMD_WRAM);
}

void FSMC_SENDSTARTSIGN(void) { FSMC_8080_Start(); }
void FSMC_SENDENDSIGN(void) { CS_H(); }

// Leaves CS low after the last pixel, so the caller can add more or must raise it.
void Display_Color_16B(u32 color, u32 cnt) {
  FSMC_8080_Start();
  const uint16_t pixel = static_cast<uint16_t>(color);
  for (u32 i = 0; i < cnt; ++i) FSMC_Write_Data(pixel);
}

void Display_Color_8B(u32 color, u32 cnt) {
  WAIT_BUSY_SIGN;
  FSMC_8080_Start();
  const uint16_t high = (color >> 8) & 0xFF;
  const uint16_t low = color & 0xFF;
  for (u32 i = 0; i < cnt; ++i) {
    FSMC_Write_Data(high);
    FSMC_Write_Data(low);
  }
}

void FSMC16B_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color) {
  const u32 cnt = fill_count(x, y, w, h);
  fsmc_window(x, y, w, h);
  print_fill(cnt, color);
  Display_Color_16B(color, cnt);
  CS_H();
}

void FSMC8B_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color) {
  const u32 cnt = fill_count(x, y, w, h);
  fsmc_window(x, y, w, h);
  print_fill(cnt, color);
  Display_Color_8B(color, cnt);
  CS_H();
}

// Picks the pixel format from FSMC_BITS, not from lcd_device. For a link other than the two 8080
// ones it ends after the window, sending no pixels.
void FSMC_Fill_Color(u16 x, u16 y, u16 w, u16 h, u32 color) {
  const u32 cnt = fill_count(x, y, w, h);
  fsmc_window(x, y, w, h);
  if (FSMC_BITS == FSMC_8BITS) {
    Display_Color_8B(color, cnt);
    CS_H();
  } else if (FSMC_BITS == FSMC_16BITS) {
    Display_Color_16B(color, cnt);
    CS_H();
  }
}

// The address of the by-value parameter is good for the whole call, since the transaction finishes
// before returning.
void FSMC_SENDCMDDATA(u8 cmd, u8 data) { fsmc_transaction(cmd, &data, 1); }
void FSMC_SENDCMDDATAS(u8 cmd, u8* data, u16 datalen) { fsmc_transaction(cmd, data, datalen); }
void FSMC_SETPWM(u8 bl) { fsmc_transaction(CMD_CONTROL_BL, &bl, 1); }
void FSMC_open_pwm(u8 bl) { fsmc_transaction(CMD_CONTROL_BL, &bl, 1); }

int FSMC_READDATAS(u8 regaddr, u8* data, u16 datalen) {
  WAIT_BUSY_SIGN;
  open_command(regaddr);
  // The module answers a read command with one dummy cycle first.
  static_cast<void>(FSMC_Read_Data());
  // Replies use D0..D7 only, so the upper half of each bus word is masked off. The returned length
  // is the one asked for, not proof that the module answered.
  for (u16 i = 0; i < datalen; ++i) data[i] = static_cast<u8>(FSMC_Read_Data() & 0xFF);
  CS_H();
  return datalen;
}

// One bit per clock on D0, most significant first, D1..D3 low: 0x02 becomes 0,0,0,0,0,0,1,0. The
// bits are unpacked beforehand, so no shifting falls between the clocks.
void QSPI_SendCMD(u8 Tx) {
  u8 bits[kBitsPerByte];
  for (unsigned i = 0; i < kBitsPerByte; ++i) bits[i] = (Tx >> (kBitsPerByte - 1 - i)) & 1u;
  for (unsigned i = 0; i < kBitsPerByte; ++i) FSMC_Write_Data(bits[i]);
}

// cnt counts pixels, not bytes; each one takes four clocks.
void QSPI_SendDATA(u16 Tx, u32 cnt) {
  for (u32 i = 0; i < cnt; ++i) qspi_pixel(Tx);
}

void QSPI_SetPOS(u16 x, u16 y, u16 w, u16 h) { QSPI_SETCURSOR(x, y, w, h); }

void QSPI_WRITECMD(u8 Tx) { QSPI_SendCMD(Tx); }

// Four bits per clock, unlike the parameters of qspi_transaction, so it belongs after
// QSPI_SENDSTARTSIGN.
void QSPI_WRITEDATA(u8 data) {
  FSMC_Write_Data((data >> 4) & kNibble);
  FSMC_Write_Data(data & kNibble);
}

void QSPI_WRITEONEPIX(u32 color) { qspi_pixel(static_cast<u16>(color)); }

void QSPI_SETCURSOR(u16 x, u16 y, u16 w, u16 h) {
  const WindowEdge columns = window_edge(x, w);
  const WindowEdge rows = window_edge(y, h);
  qspi_transaction(CMD_SET_X, columns.bytes, sizeof columns.bytes);
  qspi_transaction(CMD_SET_Y, rows.bytes, sizeof rows.bytes);
}

void QSPI_SENDCMDDATA(u8 cmd, u8 data) { qspi_transaction(cmd, &data, 1); }
void QSPI_SENDCMDDATAS(u8 cmd, u8* data, u16 datalen) { qspi_transaction(cmd, data, datalen); }
void QSPI_SETPWM(u8 bl) { qspi_transaction(CMD_CONTROL_BL, &bl, 1); }
void QSPI_open_pwm(u8 bl) { qspi_transaction(CMD_CONTROL_BL, &bl, 1); }

// Returns with CS low; the module takes pixels until QSPI_SENDENDSIGN.
void QSPI_SENDSTARTSIGN(void) {
  WAIT_BUSY_SIGN;
  CS_L();
  qspi_header(kHeaderPixels, CMD_WRAM);
}

void QSPI_SENDENDSIGN(void) { CS_H(); }

void QSPI_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color) {
  const u32 cnt = fill_count(x, y, w, h);
  QSPI_SetPOS(x, y, w, h);
  QSPI_SENDSTARTSIGN();
  QSPI_SendDATA(static_cast<u16>(color), cnt);
  CS_H();
}

void QSPI_FILL_COLOR(u16 x, u16 y, u16 w, u16 h, u32 color) { QSPI_FILLCOLOR(x, y, w, h, color); }

void QSPI_WRITE_PIX(u32 color) {
  const u8 channels[] = {static_cast<u8>(color >> 16), static_cast<u8>(color >> 8), static_cast<u8>(color)};
  for (u8 channel : channels) {
    // 0x123456 is written as 1, 12, 3, 34, 5, 56 (hex): six clocks, two per channel.
    FSMC_Write_Data(channel >> 4);
    // The whole byte: IO0..IO3 take its low nibble, D4..D7 carry the high one.
    FSMC_Write_Data(channel);
  }
}

// Frames the command by hand instead of through qspi_transaction, which has a busy wait of its
// own; here each wait prints its own text, telling busy before the command from busy caused by it.
void QSPI_test_busypin(void) {
  busy_test_wait("wait busy\n");
  CS_L();
  qspi_header(kHeaderCommand, kBusyTestCommand);
  QSPI_SendCMD(kBusyTestParameter);
  CS_H();
  busy_test_wait("wait2 busy\n");
}
