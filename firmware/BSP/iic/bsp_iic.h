#pragma once
// Bit-banged I2C master on PB10 (SCL) and PB11 (SDA), for the touch controllers.
// Single master, no clock stretching; every operation blocks until it is done.
// Main-loop context only. Device addresses are address bytes (7-bit address << 1).

#include "BSP/gpio/bsp_gpio.h"
#include "User/data_type.h"

#define IIC_SCL_PORT GPIOB
#define IIC_SDA_PORT GPIOB
#define IIC_SCL_PIN GPIO_Pin_10
#define IIC_SDA_PIN GPIO_Pin_11
#define IIC_SCL_RCC RCC_APB2Periph_GPIOB
#define IIC_SDA_RCC RCC_APB2Periph_GPIOB

#define IIC_SCL PBout(10)
#define IIC_SDA PBout(11)
#define READ_SDA PBin(11)

// Busy wait of nominally `udelay` microseconds: udelay * 72 / 8 + 1 NOP passes.
void delay_us(uint32_t udelay);

// Pin set-up; leaves the bus idle, both lines high. Start-up.
void IIC_Init(void);
void SDA_OUT(void);
void SDA_IN(void);
void IIC_Start(void);
void IIC_Stop(void);
// Clocks the acknowledge bit: 0 acknowledged; 1 not (a stop has been sent).
u8 IIC_Wait_Ack(void);
void IIC_Ack(void);
void IIC_NAck(void);
void IIC_Send_Byte(u8 txd);
// Clocks in 8 bits, then an ACK when `ack` is non-zero, else a NACK.
u8 IIC_Read_Byte(unsigned char ack);

// Every transaction first checks that no slave holds SDA low, clocking a held
// line free where it can; a line that stays low fails the transaction at once,
// with nothing sent.

// Presence probe of one address byte, sent unchanged: 1 when acknowledged.
// On success no stop follows; the next start acts as a repeated start.
u8 iicaddr(u8 iicaddr);
// Probes all 256 address-byte values (diagnostic; records nothing).
void find_iicaddr(void);

// Register transfers: 1 when every byte was acknowledged, 0 at the first that
// was not, and 0 when a slave held SDA low during the transfer (a 1 the master
// sent, its not-acknowledge or its stop read back low). `timeout` has no
// effect. A read of n bytes clocks n + 1 bytes out of the slave; the address
// and data phases are separated by a stop and a start.
u8 IIC_WriteReg8B(u8 devaddr, u8 regaddr, u8* buf, u16 length, u16 timeout);
u8 IIC_ReadReg8B(u8 devaddr, u8 regaddr, u8* buf, u16 length, u16 timeout);
u8 IIC_WriteReg16B(u8 devaddr, u16 regaddr, u8* buf, u16 length, u16 timeout);
u8 IIC_ReadReg16B(u8 devaddr, u16 regaddr, u8* buf, u16 length, u16 timeout);
u8 IIC_WriteReg24B(u8 devaddr, u32 regaddr, u8* buf, u16 length, u16 timeout);
u8 IIC_ReadReg24B(u8 devaddr, u32 regaddr, u8* buf, u16 length, u16 timeout);
