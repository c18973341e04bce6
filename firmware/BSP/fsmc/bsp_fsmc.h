#pragma once
// The display link on the FSMC: bus set-up, the three bus primitives, the 8080
// transports (8 and 16 data lines) and the four-line serial transport that the
// same bus clocks out, and FSMC_ENABLE, which binds one of them into lcd_device.

#include "User/data_type.h"
#include "User/sys_config.h"

// Bank 1 region 4 (NE4); on a 16-bit bank A23 is HADDR bit 24.
#define FSMC_Addr_FSMC_CMD 0x6C000000u   // A23 low: command writes
#define FSMC_Addr_FSMC_DATA 0x6D000000u  // A23 high: data writes and reads

// Pin map of the bus.
#define FSMC_D0_PIN GPIO_Pin_14   // PD14
#define FSMC_D1_PIN GPIO_Pin_15   // PD15
#define FSMC_D2_PIN GPIO_Pin_0    // PD0
#define FSMC_D3_PIN GPIO_Pin_1    // PD1
#define FSMC_D4_PIN GPIO_Pin_7    // PE7
#define FSMC_D5_PIN GPIO_Pin_8    // PE8
#define FSMC_D6_PIN GPIO_Pin_9    // PE9
#define FSMC_D7_PIN GPIO_Pin_10   // PE10
#define FSMC_D8_PIN GPIO_Pin_11   // PE11
#define FSMC_D9_PIN GPIO_Pin_12   // PE12
#define FSMC_D10_PIN GPIO_Pin_13  // PE13
#define FSMC_D11_PIN GPIO_Pin_14  // PE14
#define FSMC_D12_PIN GPIO_Pin_15  // PE15
#define FSMC_D13_PIN GPIO_Pin_8   // PD8
#define FSMC_D14_PIN GPIO_Pin_9   // PD9
#define FSMC_D15_PIN GPIO_Pin_10  // PD10
#define FSMC_RD_PIN GPIO_Pin_4    // PD4, NOE
#define FSMC_WR_PIN GPIO_Pin_5    // PD5, NWE
#define FSMC_CS_PIN GPIO_Pin_12   // PG12, NE4
#define FSMC_DC_PIN GPIO_Pin_2    // PE2, A23
#define FSMC_RST_PIN GPIO_Pin_11  // PG11
#define FSMC_BK_PIN GPIO_Pin_6    // PG6

// Bus set-up, start-up only. FSMC_GPIO_Init takes the bus pins into the FSMC;
// FSMC_Config programs region 4 (NOR, 16 bit, ADDSET 1, DATAST 4) and enables it.
void FSMC_GPIO_Init(void);
void FSMC_Config(void);
// One 16-bit bus cycle each; no chip select, DC or busy handling.
void FSMC_Write_Cmd(uint16_t usCmd);
void FSMC_Write_Data(uint16_t usData);
uint16_t FSMC_Read_Data(void);

// Start-up: bus set-up, then binds the operations of link `enable` into
// lcd_device. SPI_4WIRE and unknown values bind nothing.
void FSMC_ENABLE(DISPLAY_INTERFACE_ENUM enable);

// 8080 transports (main loop only). Framed operations wait for busy first.
void FSMC_WRITECMD(u8 cmd);
void FSMC_WRITEDATA(u8 data);
void FSMC8B_WRITEONEPIX(u32 color);
void FSMC16B_WRITEONEPIX(u32 color);
void FSMC_SETCURSOR(u16 x, u16 y, u16 w, u16 h);
void FSMC8B_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color);
void FSMC16B_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color);
void FSMC_SENDCMDDATA(u8 cmd, u8 data);
void FSMC_SENDCMDDATAS(u8 cmd, u8* data, u16 datalen);
void FSMC_SETPWM(u8 bl);
void FSMC_SENDSTARTSIGN(void);
void FSMC_SENDENDSIGN(void);
// Command `regaddr`, one dummy read, then `datalen` reply bytes; returns datalen.
int FSMC_READDATAS(u8 regaddr, u8* data, u16 datalen);
// A fill streamed by the link FSMC_ENABLE recorded; and the backlight command.
void FSMC_Fill_Color(u16 x, u16 y, u16 w, u16 h, u32 color);
void FSMC_open_pwm(u8 bl);
void FSMC_SetCursor(u16 x, u16 y, u16 w, u16 h);
void FSMC_8080_Start(void);
void Display_Color_16B(u32 color, u32 cnt);
void Display_Color_8B(u32 color, u32 cnt);

// Four-line serial transport: every data write is one clock, D0..D3 = IO0..IO3.
void QSPI_WRITECMD(u8 Tx);
void QSPI_WRITEDATA(u8 data);
void QSPI_WRITEONEPIX(u32 color);
void QSPI_SETCURSOR(u16 x, u16 y, u16 w, u16 h);
void QSPI_FILLCOLOR(u16 x, u16 y, u16 w, u16 h, u32 color);
void QSPI_SENDCMDDATA(u8 cmd, u8 data);
void QSPI_SENDCMDDATAS(u8 cmd, u8* data, u16 datalen);
void QSPI_SETPWM(u8 bl);
void QSPI_SENDSTARTSIGN(void);
void QSPI_SENDENDSIGN(void);
void QSPI_FILL_COLOR(u16 x, u16 y, u16 w, u16 h, u32 color);
void QSPI_open_pwm(u8 bl);
// One 24-bit pixel as three quad bytes, red, green, blue.
void QSPI_WRITE_PIX(u32 color);
// Sends one command and reports the busy line before and after it on the console.
void QSPI_test_busypin(void);
void QSPI_SendCMD(u8 Tx);
void QSPI_SendDATA(u16 Tx, u32 cnt);
void QSPI_SetPOS(u16 x, u16 y, u16 w, u16 h);
