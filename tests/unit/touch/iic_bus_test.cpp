// The bit-banged I2C master against a scripted slave on the board's pins.

#include <map>

#include "sim/devices/touch/i2c_slave.h"
#include "touch_fixture.h"

namespace {

using qor::sim::from_us;
using qor::sim::I2cTransaction;
using qor::sim::Ticks;

// A register chip whose answers a test writes down in advance.
class ScriptedChip : public qor::sim::I2cRegisterChip {
 public:
  explicit ScriptedChip(std::uint8_t address) : address_(address) {}
  bool acknowledges(std::uint8_t address) const override { return address == address_; }
  std::uint8_t read_register(std::uint16_t reg) override {
    const auto found = values.find(reg);
    return found == values.end() ? 0xEE : found->second;
  }
  void write_register(std::uint16_t reg, std::uint8_t value) override { writes.emplace_back(reg, value); }
  bool accepts_write(std::uint16_t) const override { return static_cast<int>(writes.size()) < accept_writes; }

  std::map<std::uint16_t, std::uint8_t> values;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
  int accept_writes = 1000;

 private:
  std::uint8_t address_;
};

class IicBus : public qor::test::TouchFixture {
 protected:
  // A slave at 7-bit `address` with `register_bytes` address bytes. Pin
  // listeners stay for the board's life: one slave per test.
  void attach(std::uint8_t address, int register_bytes) {
    chip_ = std::make_unique<ScriptedChip>(address);
    slave_ = std::make_unique<qor::sim::I2cSlave>("scripted", fw->clock(), fw->gpio('B'), qor::test::kScl,
                                                  qor::test::kSda, register_bytes, *chip_);
    slave_->record_transactions(true);
  }
  void SetUp() override {
    TouchFixture::SetUp();
    fw.firmware([] { IIC_Init(); });
  }

  std::unique_ptr<ScriptedChip> chip_;
  std::unique_ptr<qor::sim::I2cSlave> slave_;
};

I2cTransaction tx(std::uint8_t address, bool ack, std::vector<std::uint8_t> bytes, bool stop = true) {
  return I2cTransaction{0, address, ack, std::move(bytes), stop};
}

std::vector<I2cTransaction> without_times(std::vector<I2cTransaction> list) {
  for (auto& t : list) t.start = 0;
  return list;
}

TEST_F(IicBus, RegisterTransfersPutTheseTransactionsOnTheWire) {
  struct Case {
    const char* name;
    int register_bytes;
    std::function<std::uint8_t(std::uint8_t* buf)> call;
    std::uint8_t result;
    std::vector<I2cTransaction> expected;
    std::vector<std::uint8_t> buf_after;  // first bytes of the caller's buffer afterwards
  };
  const Case cases[] = {
      {"write of length 0 sends the register address only",
       2,
       [](std::uint8_t* buf) { return IIC_WriteReg16B(0xBA, 0x814E, buf, 0, 255); },
       1,
       {tx(0xBA, true, {0x81, 0x4E})},
       {0x55}},
      {"read of length 0 clocks one byte and NACKs it",
       1,
       [](std::uint8_t* buf) { return IIC_ReadReg8B(0xBA, 0x02, buf, 0, 0); },
       1,
       {tx(0xBA, true, {0x02}), tx(0xBB, true, {0x12})},
       {0x55}},
      {"read of 4 bytes clocks 5",
       1,
       [](std::uint8_t* buf) { return IIC_ReadReg8B(0xBA, 0x02, buf, 4, 0); },
       1,
       {tx(0xBA, true, {0x02}), tx(0xBB, true, {0x12, 0x34, 0x56, 0x78, 0x9A})},
       {0x12, 0x34, 0x56, 0x78, 0x55}},
      {"address byte 0xBB gives the write form 0xBA",
       2,
       [](std::uint8_t* buf) { return IIC_ReadReg16B(0xBB, 0x814E, buf, 1, 255); },
       1,
       {tx(0xBA, true, {0x81, 0x4E}), tx(0xBB, true, {0x80, 0x00})},
       {0x80, 0x55}},
      {"24-bit address goes out high byte first",
       2,
       [](std::uint8_t* buf) { return IIC_WriteReg24B(0xBA, 0xFFD000AB, buf, 0, 0); },
       1,
       {tx(0xBA, true, {0xD0, 0x00, 0xAB})},
       {0x55}},
      // A 16-bit slave takes the third address byte as data; the wire order is what counts.
      {"24-bit read sends three address bytes",
       2,
       [](std::uint8_t* buf) { return IIC_ReadReg24B(0xBA, 0x00814E, buf, 1, 0); },
       1,
       {tx(0xBA, true, {0x00, 0x81, 0x4E}), tx(0xBB, true, {0xEE, 0xEE})},
       {0xEE, 0x55}},
      {"8-bit write delivers its data bytes",
       1,
       [](std::uint8_t* buf) {
         buf[0] = 0xA5;
         buf[1] = 0x5A;
         return IIC_WriteReg8B(0xBA, 0x10, buf, 2, 0);
       },
       1,
       {tx(0xBA, true, {0x10, 0xA5, 0x5A})},
       {0xA5, 0x5A}},
  };
  attach(0x5D, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slave_->set_register_bytes(c.register_bytes);
    slave_->clear_transactions();
    chip_->writes.clear();
    chip_->values = {{0x02, 0x12}, {0x03, 0x34},   {0x04, 0x56},  {0x05, 0x78},
                     {0x06, 0x9A}, {0x814E, 0x80}, {0x814F, 0x00}};
    std::uint8_t buf[8];
    std::fill(std::begin(buf), std::end(buf), 0x55);
    std::uint8_t result = 0;
    fw.firmware([&] { result = c.call(buf); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(without_times(slave_->transactions()), c.expected);
    for (std::size_t i = 0; i < c.buf_after.size(); ++i) EXPECT_EQ(buf[i], c.buf_after[i]) << "byte " << i;
    EXPECT_TRUE(fw->gpio('B').level(qor::test::kScl) && fw->gpio('B').level(qor::test::kSda)) << "bus left idle";
  }
  EXPECT_EQ(fw->gpio('B').contention_events(), 0u);
}

TEST_F(IicBus, AbsentDeviceFailsAfterTheStop) {
  std::uint8_t buf[4] = {0x55, 0x55, 0x55, 0x55};
  std::uint8_t read = 9, write = 9, probe = 9;
  fw.firmware([&] {
    read = IIC_ReadReg16B(0xBA, 0x814E, buf, 1, 255);
    write = IIC_WriteReg8B(0xBA, 0x02, buf, 1, 0);
    probe = iicaddr(0xBA);
  });
  EXPECT_EQ(read, 0);
  EXPECT_EQ(write, 0);
  EXPECT_EQ(probe, 0);
  EXPECT_EQ(buf[0], 0x55);
  // Each failure ends with SDA rising while SCL is high; the probe sends two stops.
  int stops = 0;
  bool scl = true;
  for (const auto& e : edges) {
    if (e.pin == qor::test::kScl) scl = e.level;
    if (e.pin == qor::test::kSda && e.level && scl) ++stops;
  }
  EXPECT_EQ(stops, 4);
  EXPECT_TRUE(fw->gpio('B').level(qor::test::kScl) && fw->gpio('B').level(qor::test::kSda));
}

TEST_F(IicBus, AcknowledgeWaitGivesUpAfterTenThousandAndOneHighSamples) {
  // 10,001 samples of SDA, each a bus read: the wait lasts a bounded, fixed time.
  Ticks start = 0, end = 0;
  fw.firmware([&] {
    start = fw->now();
    (void)iicaddr(0xBA);
    end = fw->now();
  });
  EXPECT_GT(end - start, from_us(100));
  EXPECT_LT(end - start, from_us(5000));
}

TEST_F(IicBus, NackOnADataByteStopsTheWriteThere) {
  attach(0x5D, 1);
  chip_->accept_writes = 1;  // the second data byte is not acknowledged
  std::uint8_t buf[3] = {0x11, 0x22, 0x33};
  std::uint8_t result = 9;
  fw.firmware([&] { result = IIC_WriteReg8B(0xBA, 0x40, buf, 3, 0); });
  EXPECT_EQ(result, 0);
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> delivered = {{0x40, 0x11}};
  EXPECT_EQ(chip_->writes, delivered);
  EXPECT_EQ(without_times(slave_->transactions()), std::vector<I2cTransaction>{tx(0xBA, true, {0x40, 0x11, 0x22})});
}

TEST_F(IicBus, ProbeOfAPresentDeviceLeavesNoStop) {
  attach(0x5D, 2);
  std::uint8_t found = 0, status = 0;
  fw.firmware([&] {
    found = iicaddr(0xBA);
    (void)IIC_ReadReg16B(0xBA, 0x814E, &status, 1, 255);
  });
  chip_->values[0x814E] = 0;
  EXPECT_EQ(found, 1);
  // The probe ends without a stop; the next start acts as a repeated start.
  ASSERT_EQ(slave_->transactions().size(), 3u);
  EXPECT_FALSE(slave_->transactions()[0].ended_by_stop);
  EXPECT_EQ(slave_->transactions()[0].address_byte, 0xBA);
  EXPECT_TRUE(slave_->transactions()[0].acknowledged);
  EXPECT_EQ(status, 0xEE);
}

// A slave holding SDA low would make every bit read as an acknowledge and
// every byte as zero. A slave cut off in the middle of a byte (the read-form
// probe leaves one sending) is clocked free; a broken one that never lets go
// fails each transaction at once, with nothing sent and nothing driven against it.
struct SdaHeldLowCase {
  const char* name;
  bool broken;
  std::uint8_t result;
};

class SdaHeldLow : public IicBus, public ::testing::WithParamInterface<SdaHeldLowCase> {};

TEST_P(SdaHeldLow, IsClockedFreeOrFailsTheTransaction) {
  const SdaHeldLowCase& c = GetParam();
  attach(0x5D, 1);
  chip_->values = {{0x00, 0x00}, {0x40, 0x42}};
  std::uint8_t value = 0x55, read = 9, write = 9, probe = 9;
  Ticks took = 0;
  fw.firmware([&] {
    (void)iicaddr(0xBB);  // the slave is left sending a byte of zeros
    fw->broken_i2c_slave().hold_sda_low(c.broken);
    slave_->clear_transactions();
    const Ticks start = fw->now();
    read = IIC_ReadReg8B(0xBA, 0x40, &value, 1, 0);
    write = IIC_WriteReg8B(0xBA, 0x41, &value, 1, 0);
    probe = iicaddr(0xBA);
    took = fw->now() - start;
  });
  EXPECT_EQ(read, c.result);
  EXPECT_EQ(write, c.result);
  EXPECT_EQ(probe, c.result);
  EXPECT_EQ(value, c.broken ? 0x55 : 0x42);
  EXPECT_EQ(slave_->transactions().size(), c.broken ? 0u : 4u);
  // The probe's NACK against the sending slave is the only short.
  EXPECT_EQ(fw->gpio('B').contention_events(), 1u);
  if (c.broken) {
    // Three times nine clocks of 4 us: no wait for an acknowledge that cannot come.
    EXPECT_LT(took, from_us(200));
    fw->broken_i2c_slave().hold_sda_low(false);
    fw.firmware([&] { read = IIC_ReadReg8B(0xBA, 0x40, &value, 1, 0); });
    EXPECT_EQ(read, 1);
    EXPECT_EQ(value, 0x42);
  }
}

INSTANTIATE_TEST_SUITE_P(IicBus, SdaHeldLow,
                         ::testing::Values(SdaHeldLowCase{"SlaveCutOffInAByte", false, 1},
                                           SdaHeldLowCase{"BrokenSlave", true, 0}),
                         [](const ::testing::TestParamInfo<SdaHeldLowCase>& info) { return info.param.name; });

// Minimum phase times of the line sequences, from the recorded edges.
TEST_F(IicBus, PhaseTimesMeetTheirMinimums) {
  attach(0x5D, 2);
  chip_->values = {{0x814E, 0x81}, {0x814F, 0x00}};
  std::uint8_t status = 0;
  fw.firmware([&] {
    std::uint8_t zero = 0;
    (void)IIC_ReadReg16B(0xBA, 0x814E, &status, 1, 255);
    (void)IIC_WriteReg16B(0xBA, 0x814E, &zero, 1, 255);
  });
  ASSERT_EQ(status, 0x81);

  Ticks scl_changed = 0;
  bool scl = true;
  Ticks last_start = 0, last_stop = 0;
  int starts = 0, stops = 0;
  for (const auto& e : edges) {
    if (e.pin == qor::test::kScl) {
      if (!e.level) {
        // SCL high: at least 1 us (a read bit), more for the others.
        EXPECT_GE(e.time - scl_changed, from_us(1)) << "SCL high at " << e.time;
        if (starts > 0 && last_start > scl_changed) {
          EXPECT_GE(e.time - last_start, from_us(6)) << "start hold";
        }
      }
      scl = e.level;
      scl_changed = e.time;
    } else {
      // A slave's acknowledge comes with the clock edge itself; only the master
      // changes SDA during a high phase.
      if (e.time == scl_changed) continue;
      if (scl && !e.level) {
        EXPECT_GE(e.time - scl_changed, from_us(5)) << "start set-up";
        if (stops > 0) {
          EXPECT_GE(e.time - last_stop, from_us(6)) << "bus free after a stop";
        }
        last_start = e.time;
        ++starts;
      } else if (scl && e.level) {
        EXPECT_GE(e.time - scl_changed, from_us(6)) << "stop set-up";
        last_stop = e.time;
        ++stops;
      }
    }
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(stops, 3);
}

// A probe in the read form makes the slave drive its first data bit; the
// probe's NACK then drives SDA high against it: a short on a real board.
TEST_F(IicBus, MasterDrivingHighAgainstTheSlaveIsAContentionEvent) {
  attach(0x5D, 1);
  chip_->values = {{0x00, 0x00}};  // first data bit 0: the slave pulls SDA low
  std::uint8_t found = 0;
  fw.firmware([&] { found = iicaddr(0xBB); });
  EXPECT_EQ(found, 1);
  EXPECT_EQ(fw->gpio('B').contention_events(), 1u);
}

TEST_F(IicBus, SweepProbesEveryAddressByteAndTakesItsPauses) {
  attach(0x5D, 1);
  chip_->values = {{0x00, 0xFF}};  // the read-form probe's first bit is 1: no short
  const auto start = fw->now();
  fw.firmware([] { find_iicaddr(); });
  const auto& seen = slave_->transactions();
  ASSERT_EQ(seen.size(), 256u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].address_byte, i);
    EXPECT_EQ(seen[i].acknowledged, i == 0xBA || i == 0xBB) << i;
    EXPECT_TRUE(seen[i].ended_by_stop) << i;
  }
  EXPECT_GE(fw->now() - start, qor::sim::from_ms(2560));
  EXPECT_EQ(fw->gpio('B').contention_events(), 0u);
}

// delay_us: udelay * 72 / 8 + 1 passes of one NOP (8 cycles at 72 MHz each).
TEST_F(IicBus, DelayFollowsItsCountFormula) {
  for (std::uint32_t us : {0u, 1u, 2u, 5u, 6u, 100u}) {
    SCOPED_TRACE(us);
    const auto start = fw->now();
    fw.firmware([us] { delay_us(us); });
    const Ticks cycle = qor::sim::kTicksPerSecond / 72'000'000;
    EXPECT_EQ(fw->now() - start, (us * 9 + 1) * 8 * cycle);
  }
}

}  // namespace
