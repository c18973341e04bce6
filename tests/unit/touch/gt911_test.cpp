// The GT911 driver against the GT911 model, through the touch device table.

#include "sim/devices/touch/gt911.h"
#include "BSP/gpio/bsp_gpio.h"
#include "Driver/ctp_device.h"
#include "Driver/gt911/gt_911.h"
#include "touch_fixture.h"

namespace {

using qor::sim::from_ms;
using qor::sim::Gt911;
using qor::sim::I2cTransaction;
using qor::sim::TouchModel;

// Builds the expected form of a recorded transaction: start time 0, acknowledged, ended by a stop.
// The address is the whole byte on the wire, so 0xBA writes to the 7-bit address 0x5D and 0xBB
// reads from it.
I2cTransaction tx(std::uint8_t address, std::vector<std::uint8_t> bytes) {
  return I2cTransaction{0, address, true, std::move(bytes), true};
}

// A one-byte read shows two bytes because the master clocks one more before it ends the read. That
// extra byte is register 0x814F, the first track id, so this matches only while that register
// holds 0.
std::vector<I2cTransaction> status_read(std::uint8_t status) {
  return {tx(0xBA, {0x81, 0x4E}), tx(0xBB, {status, 0x00})};
}

// Recorded start times depend on the simulated clock; zeroing them makes a list comparable with
// what tx() builds.
std::vector<I2cTransaction> without_times(std::vector<I2cTransaction> list) {
  for (auto& t : list) t.start = 0;
  return list;
}

class Gt911Driver : public qor::test::TouchFixture {
 protected:
  // The board's start-up pin states, then the touch start-up with the model on the bus.
  void start(TouchModel model) {
    // The model has to be on the pins before the firmware runs, because the start-up already
    // resets and probes it.
    fw->attach_touch(model);
    fw.firmware([] {
      GPIO_INIT();
      CTP_DEVICE_INIT();
    });
    // Recording starts after the start-up, so traffic() holds nothing of the probing. With
    // TouchModel::kNone there is no controller to record.
    if (gt911()) gt911()->bus().record_transactions(true);
  }
  // The cast is unchecked: it holds only while the fixture is given GT911 models. Tests started
  // with kNone must not call traffic(), which uses the pointer without a test.
  Gt911* gt911() { return static_cast<Gt911*>(fw->touch_controller()); }
  void read(int times) {
    fw.firmware([times] {
      for (int i = 0; i < times; ++i) ctp_device.read();
    });
  }
  // Hands over what was recorded since the last call and empties the record, so each check sees
  // only its own transactions.
  std::vector<I2cTransaction> traffic() {
    auto list = without_times(gt911()->bus().transactions());
    gt911()->bus().clear_transactions();
    return list;
  }
};

TEST_F(Gt911Driver, StartUpResetsWithIntLowAndFindsTheControllerAt0xBA) {
  start(TouchModel::kGt911);
  EXPECT_EQ(console(), "gt11 success\r\n");
  EXPECT_EQ(ctp_device.devaddr, 0xBA);
  EXPECT_EQ(gt911()->address(), 0x5D);
  EXPECT_EQ(fw->gpio('B').contention_events(), 0u);
}

TEST_F(Gt911Driver, AlternatePartIsUsedAt0x28) {
  start(TouchModel::kGt911Alt);
  EXPECT_EQ(console(), "gt11 success\r\n");
  EXPECT_EQ(ctp_device.devaddr, 0x28);
  gt911()->force_report(0x80, {});
  // Ten calls make exactly one scan, since the driver talks to the bus on every tenth call only.
  read(10);
  EXPECT_EQ(traffic(), (std::vector<I2cTransaction>{tx(0x28, {0x81, 0x4E}), tx(0x29, {0x80, 0x00}),
                                                    tx(0x28, {0x81, 0x4E, 0x00})}));
}

TEST_F(Gt911Driver, NoControllerGivesTheErrorLineAnd0xBA) {
  start(TouchModel::kNone);
  EXPECT_EQ(console(), "GT911_INIT error\n");
  EXPECT_EQ(ctp_device.devaddr, 0xBA);
  xx = 7;
  yy = 8;
  fw.firmware([] {
    for (int i = 0; i < 10; ++i) ctp_device.read();
  });
  EXPECT_EQ(xx, 7);
  EXPECT_EQ(yy, 8);
}

// A broken slave holding SDA low: the controller cannot be reached, the start-up
// says so instead of taking every bit for an acknowledge, and scans return
// promptly with no touch.
TEST_F(Gt911Driver, HeldDataLineGivesTheErrorLineAndNoTouches) {
  // The line is held before start(), so the start-up probe itself meets the fault.
  fw->broken_i2c_slave().hold_sda_low(true);
  start(TouchModel::kGt911);
  EXPECT_EQ(console(), "GT911_INIT error\n");
  EXPECT_EQ(ctp_device.devaddr, 0xBA);
  gt911()->set_finger(0, 300, 200);
  xx = 0;
  yy = 0;
  const auto before = fw->now();
  read(100);
  // A hundred calls contain ten scans, so each may take about 1 ms of simulated time at most.
  EXPECT_LT(fw->now() - before, from_ms(10));
  EXPECT_EQ(xx, 0);
  EXPECT_TRUE(traffic().empty());
  // Once the line is free the same driver reads the finger.
  fw->broken_i2c_slave().hold_sda_low(false);
  // The model reports every 10 ms, so 20 ms is enough for the finger set earlier to be latched as
  // a report.
  fw.firmware([] { Delay_ms(20); });
  read(10);
  EXPECT_EQ(xx, 300);
  EXPECT_EQ(yy, 200);
}

TEST_F(Gt911Driver, OnlyEveryTenthCallTalksToTheController) {
  start(TouchModel::kGt911);
  // The driver's call count carries over from one read(1) to the next, so only calls 10 and 20 may
  // produce traffic.
  for (int call = 1; call <= 20; ++call) {
    SCOPED_TRACE(call);
    read(1);
    if (call % 10 == 0) {
      EXPECT_EQ(traffic(), status_read(0x00));
    } else {
      EXPECT_TRUE(traffic().empty());
    }
  }
}

TEST_F(Gt911Driver, StatusDecidesWhatIsReadAndCleared) {
  start(TouchModel::kGt911);
  // Point records from 0x814F: track id, X low, X high, Y low, Y high, size low, size high, reserved.
  std::array<std::uint8_t, 40> records{};
  const std::uint8_t first[8] = {0, 0x34, 0x01, 0xC8, 0x00, 0x10, 0x00, 0};
  const std::uint8_t second[8] = {1, 0x1F, 0x03, 0xDF, 0x01, 0x11, 0x00, 0};
  for (int i = 0; i < 8; ++i) {
    records[static_cast<std::size_t>(i)] = first[i];
    records[8 + static_cast<std::size_t>(i)] = second[i];
  }
  auto point_reads = [](int point) {
    std::vector<I2cTransaction> list;
    const std::uint8_t records_bytes[2][6] = {{0x34, 0x01, 0xC8, 0x00, 0x10, 0x00},
                                              {0x1F, 0x03, 0xDF, 0x01, 0x11, 0x00}};
    for (int b = 0; b < 6; ++b) {
      const auto reg = static_cast<std::uint16_t>(0x8150 + 8 * point + b);
      list.push_back(tx(0xBA, {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF)}));
      // Each one-byte read clocks the next register too.
      const std::uint8_t next = b < 5 ? records_bytes[point][b + 1] : static_cast<std::uint8_t>(0);
      list.push_back(tx(0xBB, {records_bytes[point][b], next}));
    }
    return list;
  };
  const std::vector<I2cTransaction> clear = {tx(0xBA, {0x81, 0x4E, 0x00})};

  struct Case {
    const char* name;
    std::uint8_t status;
    int points;
    std::uint16_t x, y;  // xx, yy afterwards (start values 1, 2)
  };
  const Case cases[] = {
      {"0x00: no new data, status only", 0x00, -1, 1, 2},
      {"0x80: new data, no point, cleared", 0x80, 0, 1, 2},
      {"0x81: 34 01 C8 00 is (308, 200)", 0x81, 1, 308, 200},
      {"0x82: the second point wins", 0x82, 2, 799, 479},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xx = 1;
    yy = 2;
    gt911()->force_report(c.status, records);
    read(10);
    std::vector<I2cTransaction> expected = status_read(c.status);
    for (int p = 0; p < c.points; ++p) {
      const auto reads = point_reads(p);
      expected.insert(expected.end(), reads.begin(), reads.end());
    }
    if (c.points >= 0) expected.insert(expected.end(), clear.begin(), clear.end());
    EXPECT_EQ(traffic(), expected);
    EXPECT_EQ(xx, c.x);
    EXPECT_EQ(yy, c.y);
    EXPECT_EQ(User_Touch.Touch_Number, c.status & 0x0F);
    EXPECT_EQ(User_Touch.Touch_State, c.status & 0x80);
    EXPECT_EQ(gt911()->status(), c.points >= 0 ? 0 : c.status);
  }
  EXPECT_EQ(User_Touch.Touch_XY[0].S_Point, 0x10);
}

TEST_F(Gt911Driver, StatusClaimingFifteenPointsIsCappedAtFive) {
  start(TouchModel::kGt911);
  std::array<std::uint8_t, 40> records{};
  for (int p = 0; p < 5; ++p) records[8 * static_cast<std::size_t>(p) + 1] = static_cast<std::uint8_t>(10 + p);
  records[8 * 4 + 3] = 44;
  // 0x8F is new data with a count of 15, while the records hold only five points. The last one
  // read sets the position: X low is 10 + 4 = 14 and Y low is 44.
  gt911()->force_report(0x8F, records);
  read(10);
  // Status read, five points of six one-byte reads, the clear.
  EXPECT_EQ(traffic().size(), 2u + 5u * 12u + 1u);
  EXPECT_EQ(User_Touch.Touch_Number, 5);
  EXPECT_EQ(xx, 14);
  EXPECT_EQ(yy, 44);
}

TEST_F(Gt911Driver, AFingerOnTheModelArrivesAsItsPosition) {
  start(TouchModel::kGt911);
  fw->touch_input()->finger_down(123, 456);
  // Reports come every 10 ms; scan until one arrives.
  const auto deadline = fw->now() + from_ms(100);
  // The deadline is in simulated time, so a finger that never arrives fails the checks below
  // instead of hanging the test.
  fw.firmware([&] {
    while (xx != 123 && fw->now() < deadline) ctp_device.read();
  });
  EXPECT_EQ(xx, 123);
  EXPECT_EQ(yy, 456);
  EXPECT_EQ(fw->gpio('B').contention_events(), 0u);
}

TEST_F(Gt911Driver, ConfigurationGoesOutWithItsChecksum) {
  start(TouchModel::kGt911);
  fw.firmware([] { GT911_Send_Config(1); });
  const auto sent = traffic();
  ASSERT_EQ(sent.size(), 2u);
  // Two address bytes, then 184 configuration bytes for 0x8047 to 0x80FE. The checksum register
  // 0x80FF follows directly, and the second transaction writes it together with the argument 1.
  ASSERT_EQ(sent[0].bytes.size(), 2u + 184u);
  EXPECT_EQ(sent[0].bytes[0], 0x80);
  EXPECT_EQ(sent[0].bytes[1], 0x47);
  EXPECT_TRUE(std::equal(std::begin(GT9147_CFG_TBL), std::end(GT9147_CFG_TBL), sent[0].bytes.begin() + 2));
  EXPECT_EQ(sent[1], tx(0xBA, {0x80, 0xFF, 0xC9, 0x01}));
  EXPECT_TRUE(gt911()->config_checksum_ok());
  EXPECT_EQ(gt911()->configs_applied(), 1u);
}

TEST_F(Gt911Driver, SoftwareResetAndVersion) {
  start(TouchModel::kGt911);
  (void)console();
  fw.firmware([] {
    Software_Reset(1);
    Software_Reset(0);
  });
  EXPECT_EQ(traffic(), (std::vector<I2cTransaction>{tx(0xBA, {0x80, 0x40, 0x02}), tx(0xBA, {0x80, 0x40, 0x00})}));
  fw.firmware([] { Read_Version(); });
  const auto version = traffic();
  ASSERT_EQ(version.size(), 2u);
  EXPECT_EQ(version[1].bytes.size(), 13u);  // 12 and the one that ends the read
  EXPECT_EQ(console().substr(0, 5), "Ver: ");
}

// The model on its own: address strap, report hand-shake, five fingers.
TEST_F(Gt911Driver, IntHighAtResetReleaseStrapsTheAlternateAddress) {
  fw->attach_touch(TouchModel::kGt911);
  // 9 is neither probe result, so a probe that did not run cannot pass.
  std::uint8_t at_ba = 9, at_28 = 9;
  fw.firmware([&] {
    GPIO_INIT();  // PB8, PB9 outputs, low
    IIC_Init();
    // INT (PB9) must be high before PB8 releases the reset, because the controller takes its
    // address from INT at that moment. In the other order it would answer at 0xBA. start() is not
    // used here, as it straps INT low.
    PBout(9) = 1;
    PBout(8) = 1;
    Delay_ms(100);
    at_28 = iicaddr(0x28);
    at_ba = iicaddr(0xBA);
  });
  EXPECT_EQ(at_28, 1);
  EXPECT_EQ(at_ba, 0);
  // The 7-bit address 0x14 shifted left by one is the write byte 0x28.
  EXPECT_EQ(gt911()->address(), 0x14);
}

TEST_F(Gt911Driver, ModelLatchesANewReportOnlyAfterTheStatusIsCleared) {
  start(TouchModel::kGt911);
  for (int id = 0; id < 5; ++id) gt911()->set_finger(id, 100 + id, 200 + id);
  fw.firmware([] { Delay_ms(15); });
  EXPECT_EQ(gt911()->status(), 0x85);
  gt911()->lift_finger(0);
  fw.firmware([] { Delay_ms(30); });
  EXPECT_EQ(gt911()->status(), 0x85) << "the report waits for the host";
  read(10);  // reads five points, clears the status
  // The last point read wins, which is id 4: 100 + 4 and 200 + 4. Finger 0 is already up, but the
  // latched report still has all five.
  EXPECT_EQ(xx, 104);
  EXPECT_EQ(yy, 204);
  fw.firmware([] { Delay_ms(15); });
  EXPECT_EQ(gt911()->status(), 0x84);
  for (int id = 1; id < 5; ++id) gt911()->lift_finger(id);
  // This scan takes the four-finger report latched before the lifts. Only its clear lets the model
  // latch the empty report 0x80.
  read(10);
  fw.firmware([] { Delay_ms(15); });
  EXPECT_EQ(gt911()->status(), 0x80) << "one report of the lift";
  read(10);
  fw.firmware([] { Delay_ms(50); });
  EXPECT_EQ(gt911()->status(), 0x00) << "no reports while nothing touches";
}

}  // namespace

// A slave that holds SDA low at any moment of a scan, for a short and a long
// time: a point is taken only from a report every read of which succeeded, so
// the scan gives the touched point or no point, never one pieced together.
// (A hold shorter than a data byte, begun and ended while the controller
// sends, reads as zero bits: no master can tell it from data.)
TEST_F(Gt911Driver, HeldDataLineDuringTheScanNeverGivesAnotherPoint) {
  start(TouchModel::kGt911);
  gt911()->bus().record_transactions(false);
  std::array<std::uint8_t, 40> records{};
  const std::uint8_t point[8] = {0, 0x58, 0x02, 0x2C, 0x01, 0x20, 0x00, 0};  // (600, 300)
  std::copy(std::begin(point), std::end(point), records.begin());
  std::size_t torn = 0, taken = 0, cases = 0;
  for (int hold_us : {100, 1000}) {
    for (int offset_us = 0; offset_us < 3000; offset_us += 10) {
      ++cases;
      gt911()->force_report(0x81, records);
      xx = 0;
      yy = 0;
      auto& clock = fw->clock();
      auto& slave = fw->broken_i2c_slave();
      clock.schedule_in(qor::sim::from_us(offset_us), [&slave] { slave.hold_sda_low(true); });
      clock.schedule_in(qor::sim::from_us(offset_us + hold_us), [&slave] { slave.hold_sda_low(false); });
      read(10);
      fw.firmware([] { Delay_ms(2); });
      if (xx == 600 && yy == 300) {
        ++taken;
      } else if (xx != 0 || yy != 0) {
        if (torn++ < 5)
          ADD_FAILURE() << "hold " << hold_us << " us at " << offset_us << " us: (" << xx << ", " << yy << ")";
      }
      // Whatever the hold left latched, the next clean scan takes it or finds nothing.
      read(10);
    }
  }
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, cases) << "the sweep never hit a read";
}
