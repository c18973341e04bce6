#include "BSP/iic/bsp_iic.h"

#include "BSP/time/time.h"

namespace {

constexpr uint32_t kCoreMhz = 72;
constexpr uint32_t kCyclesPerPass = 8;
// The acknowledge wait gives up on the sample after this many high ones.
constexpr u16 kAckHighSamplesMax = 10000;
constexpr u16 kSweepPauseMs = 10;
// A slave cut off in the middle of a byte lets SDA go within nine clocks: the
// rest of its byte and the acknowledge bit.
constexpr int kBusClearClocks = 9;

// Bus phases, in nominal microseconds; each one is a minimum.
constexpr uint32_t kStartSetupUs = 5;
constexpr uint32_t kStartHoldUs = 6;
constexpr uint32_t kStopSetupUs = 6;
constexpr uint32_t kStopHoldUs = 6;
constexpr uint32_t kBitUs = 2;
constexpr uint32_t kAckSetupUs = 1;
constexpr uint32_t kAckHighUs = 5;
constexpr uint32_t kReadHighUs = 1;

void pin_mode(uint16_t pin, GPIOMode_TypeDef mode) {
  GPIO_InitTypeDef init{};
  init.GPIO_Pin = pin;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = mode;
  GPIO_Init(IIC_SDA_PORT, &init);
}

// Whether SDA is high with the master's driver off: no slave holds it.
bool sda_released() {
  SDA_IN();
  IIC_SDA = 1;  // input with pull-up
  return READ_SDA != 0;
}

// A slave that holds SDA low between transactions would make every bit the
// master sends read as an acknowledge, and every byte it reads as zero. So the
// line is checked before each start; a held line gets up to nine clocks and a
// stop, and a line that stays low fails the transaction (lines left released).
bool bus_free() {
  if (sda_released()) return true;
  for (int clock = 0; clock < kBusClearClocks; ++clock) {
    IIC_SCL = 0;
    delay_us(kBitUs);
    IIC_SCL = 1;
    delay_us(kBitUs);
    if (READ_SDA) {
      IIC_Stop();
      return true;
    }
  }
  return false;
}

// A start condition on a bus no slave holds; false, sending nothing, otherwise.
bool start_on_free_bus() {
  if (!bus_free()) return false;
  IIC_Start();
  return true;
}

// Clocks out one byte, most significant bit first; false when a 1 the master
// drove read back as 0: a slave held SDA low, and the byte it received (and
// all that follows) is not the one sent.
bool send_byte(u8 txd) {
  SDA_OUT();
  IIC_SCL = 0;
  bool driven = true;
  for (int bit = 7; bit >= 0; --bit) {
    const u8 level = (txd >> bit) & 1u;
    IIC_SDA = level;
    delay_us(kBitUs);
    IIC_SCL = 1;
    if (level && !READ_SDA) driven = false;
    delay_us(kBitUs);
    IIC_SCL = 0;
    delay_us(kBitUs);
  }
  return driven;
}

// One byte and its acknowledge; false, with a stop sent, when either failed.
bool send_acknowledged(u8 txd) {
  if (!send_byte(txd)) {
    IIC_Stop();
    return false;
  }
  return IIC_Wait_Ack() == 0;
}

// A stop, and whether SDA then reads high: if it does not, a slave held the
// line through the end of the transfer, and what was read is not to be trusted.
bool stop_released() {
  IIC_Stop();
  return READ_SDA != 0;
}

// Address byte, then each register-address byte most significant first.
u8 send_header(u8 address_byte, u32 regaddr, unsigned regbytes) {
  if (!start_on_free_bus()) return 0;
  if (!send_acknowledged(address_byte)) return 0;
  for (unsigned i = regbytes; i-- > 0;) {
    if (!send_acknowledged(static_cast<u8>(regaddr >> (8 * i)))) return 0;
  }
  return 1;
}

u8 write_reg(u8 devaddr, u32 regaddr, unsigned regbytes, const u8* buf, u16 length) {
  if (!send_header(devaddr & 0xFE, regaddr, regbytes)) return 0;
  for (u16 i = 0; i < length; ++i) {
    if (!send_acknowledged(buf[i])) return 0;
  }
  return stop_released() ? 1 : 0;
}

// A held SDA reads as 0 bits, so the data phase checks the line where the
// master itself drives it high: the not-acknowledge bit and the stop.
u8 read_reg(u8 devaddr, u32 regaddr, unsigned regbytes, u8* buf, u16 length) {
  if (!send_header(devaddr & 0xFE, regaddr, regbytes)) return 0;
  if (!stop_released()) return 0;
  if (!start_on_free_bus()) return 0;
  if (!send_acknowledged(devaddr | 0x01)) return 0;
  for (u16 i = 0; i < length; ++i) buf[i] = IIC_Read_Byte(1);
  // One more byte, not acknowledged, ends the slave's transmission.
  (void)IIC_Read_Byte(0);
  const bool nack_released = READ_SDA != 0;
  return stop_released() && nack_released ? 1 : 0;
}

}  // namespace

void delay_us(uint32_t udelay) {
  // The body runs count + 1 times: the test is on the value before the decrement.
  volatile uint32_t count = udelay * kCoreMhz / kCyclesPerPass;
  for (;;) {
    __NOP();
    const uint32_t before = count;
    count = before - 1;
    if (before == 0) break;
  }
}

void IIC_Init(void) {
  RCC_APB2PeriphClockCmd(IIC_SCL_RCC, ENABLE);
  RCC_APB2PeriphClockCmd(IIC_SDA_RCC, ENABLE);
  GPIO_InitTypeDef init{};
  init.GPIO_Pin = IIC_SCL_PIN;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_Init(IIC_SCL_PORT, &init);
  init.GPIO_Pin = IIC_SDA_PIN;
  GPIO_Init(IIC_SDA_PORT, &init);
  IIC_SDA = 1;
  IIC_SCL = 1;
}

void SDA_OUT(void) { pin_mode(IIC_SDA_PIN, GPIO_Mode_Out_PP); }

void SDA_IN(void) { pin_mode(IIC_SDA_PIN, GPIO_Mode_IPU); }

void IIC_Start(void) {
  SDA_OUT();
  IIC_SDA = 1;
  IIC_SCL = 1;
  delay_us(kStartSetupUs);
  IIC_SDA = 0;  // SDA falls while SCL is high
  delay_us(kStartHoldUs);
  IIC_SCL = 0;
}

void IIC_Stop(void) {
  SDA_OUT();
  IIC_SCL = 0;
  IIC_SDA = 0;
  IIC_SCL = 1;
  delay_us(kStopSetupUs);
  IIC_SDA = 1;  // SDA rises while SCL is high
  delay_us(kStopHoldUs);
}

u8 IIC_Wait_Ack(void) {
  SDA_IN();
  IIC_SDA = 1;
  delay_us(kAckSetupUs);
  IIC_SCL = 1;
  delay_us(kAckSetupUs);
  u16 high_samples = 0;
  while (READ_SDA) {
    ++high_samples;
    if (high_samples > kAckHighSamplesMax) {
      IIC_Stop();
      return 1;
    }
  }
  IIC_SCL = 0;
  return 0;
}

void IIC_Ack(void) {
  IIC_SCL = 0;
  SDA_OUT();
  IIC_SDA = 0;
  delay_us(kBitUs);
  IIC_SCL = 1;
  delay_us(kAckHighUs);
  IIC_SCL = 0;
}

void IIC_NAck(void) {
  IIC_SCL = 0;
  SDA_OUT();
  IIC_SDA = 1;
  delay_us(kBitUs);
  IIC_SCL = 1;
  delay_us(kAckHighUs);
  IIC_SCL = 0;
}

void IIC_Send_Byte(u8 txd) { (void)send_byte(txd); }

u8 IIC_Read_Byte(unsigned char ack) {
  SDA_IN();
  u8 receive = 0;
  for (int i = 0; i < 8; ++i) {
    IIC_SCL = 0;
    delay_us(kBitUs);
    IIC_SCL = 1;
    receive = static_cast<u8>(receive << 1);
    if (READ_SDA) ++receive;
    delay_us(kReadHighUs);
  }
  if (ack) {
    IIC_Ack();
  } else {
    IIC_NAck();
  }
  return receive;
}

u8 iicaddr(u8 iicaddr) {
  if (!start_on_free_bus()) return 0;
  IIC_Send_Byte(iicaddr);
  if (IIC_Wait_Ack() == 0) {
    IIC_NAck();
    return 1;
  }
  IIC_NAck();
  IIC_Stop();
  return 0;
}

void find_iicaddr(void) {
  for (unsigned value = 0; value <= 0xFF; ++value) {
    if (start_on_free_bus()) {
      IIC_Send_Byte(static_cast<u8>(value));
      if (IIC_Wait_Ack() == 0) IIC_NAck();
      IIC_NAck();
      IIC_Stop();
    }
    Delay_ms(kSweepPauseMs);
  }
}

u8 IIC_WriteReg8B(u8 devaddr, u8 regaddr, u8* buf, u16 length, u16) {
  return write_reg(devaddr, regaddr, 1, buf, length);
}

u8 IIC_ReadReg8B(u8 devaddr, u8 regaddr, u8* buf, u16 length, u16) {
  return read_reg(devaddr, regaddr, 1, buf, length);
}

u8 IIC_WriteReg16B(u8 devaddr, u16 regaddr, u8* buf, u16 length, u16) {
  return write_reg(devaddr, regaddr, 2, buf, length);
}

u8 IIC_ReadReg16B(u8 devaddr, u16 regaddr, u8* buf, u16 length, u16) {
  return read_reg(devaddr, regaddr, 2, buf, length);
}

u8 IIC_WriteReg24B(u8 devaddr, u32 regaddr, u8* buf, u16 length, u16) {
  return write_reg(devaddr, regaddr & 0xFFFFFFu, 3, buf, length);
}

u8 IIC_ReadReg24B(u8 devaddr, u32 regaddr, u8* buf, u16 length, u16) {
  return read_reg(devaddr, regaddr & 0xFFFFFFu, 3, buf, length);
}
