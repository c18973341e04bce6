// The FT6336, CST826, CST9220 and ICNT8952 drivers against their models. This
// file is built once per driver, against the firmware of that touch selection.

#include <array>

#include "Driver/ctp_device.h"
#include "sim/devices/touch/cst826.h"
#include "sim/devices/touch/cst9220.h"
#include "sim/devices/touch/ft6336.h"
#include "sim/devices/touch/icnt8952.h"
#include "touch_fixture.h"

#if Touch_IC == 3
#include "Driver/ft6336/ft6336.h"
#elif Touch_IC == 4
#include "Driver/ICNT8952/icnt8952.h"
#endif

namespace {

using qor::sim::from_ms;
using qor::sim::I2cTransaction;
using qor::sim::TouchModel;

// Common steps for the driver builds: start() runs the firmware's touch start-up against a model,
// read() goes through the ctp_device table as the firmware would, and traffic() shows what went
// over the bus. A taken position lands in the globals xx and yy, which the tests preset
// themselves.
class CapacitiveDriver : public qor::test::TouchFixture {
 protected:
  void start(TouchModel model) {
    fw->attach_touch(model);
    fw.firmware([] {
      GPIO_INIT();
      CTP_DEVICE_INIT();
    });
    // Recording starts after the start-up, so the first traffic() holds none of the address
    // search. With TouchModel::kNone there is no controller object, hence the test for null.
    if (fw->touch_controller()) fw->touch_controller()->bus().record_transactions(true);
  }
  void read() {
    fw.firmware([] { ctp_device.read(); });
  }
  // Hands over the recorded transactions and empties the record, so a call whose result is dropped
  // serves to discard earlier traffic. Start times are zeroed to let whole transactions compare
  // equal to literals. It needs an attached controller.
  std::vector<I2cTransaction> traffic() {
    auto list = fw->touch_controller()->bus().transactions();
    fw->touch_controller()->bus().clear_transactions();
    for (auto& t : list) t.start = 0;
    return list;
  }
  // A held finger reaches xx/yy within a few report periods.
  void expect_finger_arrives(int x, int y) {
    fw->touch_input()->finger_down(x, y);
    const auto deadline = fw->now() + from_ms(100);
    // Zero means "nothing read yet" to the loop below, so x must not be 0. The deadline ends the
    // loop if no report is taken.
    xx = 0;
    fw.firmware([&] {
      while (xx == 0 && fw->now() < deadline) ctp_device.read();
    });
    EXPECT_EQ(xx, x);
    EXPECT_EQ(yy, y);
    EXPECT_EQ(fw->gpio('B').contention_events(), 0u);
  }
};

struct ReportCase {
  const char* name;
  std::vector<std::pair<int, std::uint8_t>> registers;  // index in the report block, value
  // When false, x and y are ignored and the test expects xx and yy to keep their preset values.
  bool taken;
  std::uint16_t x, y;
};

#if Touch_IC == 3  // FT6336

// The address byte as sent for a write, with bit 0 clear; a read sends it with bit 0 set.
constexpr std::uint8_t kAddr = 0x70;
constexpr TouchModel kModel = TouchModel::kFt6336;
constexpr const char* kErrorLine = "FT6336_INIT error\n";

TEST_F(CapacitiveDriver, ReportsDecodeToTheFirstPoint) {
  start(kModel);
  auto* chip = static_cast<qor::sim::Ft6336*>(fw->touch_controller());
  // The low nibble of the first byte is the high part of a coordinate: 0x81, 0x2C gives 0x12C =
  // 300, and 0x41, 0x90 gives 0x190 = 400. In the last row 0x83, 0x20 gives 0x320 = 800, one past
  // the last column. Status register 0x02 must stay first in each row, because the expected
  // transaction count is worked out from registers[0].
  const ReportCase cases[] = {
      {"status 0: one status read, nothing taken", {{0x02, 0x00}, {0x03, 0x81}, {0x04, 0x2C}}, false, 0, 0},
      {"high nibbles masked: (300, 400)",
       {{0x02, 0x01}, {0x03, 0x81}, {0x04, 0x2C}, {0x05, 0x41}, {0x06, 0x90}},
       true,
       300,
       400},
      {"status high nibble alone is no touch", {{0x02, 0xF0}}, false, 0, 0},
      // The finger lifted after the status read: the record says no event.
      {"status 1, record without a point (FF)", {{0x02, 0x01}, {0x03, 0xFF}, {0x04, 0x00}}, false, 0, 0},
      {"X 800 is off the 800 x 480 panel", {{0x02, 0x01}, {0x03, 0x83}, {0x04, 0x20}, {0x05, 0x00}}, false, 0, 0},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [reg, value] : c.registers) chip->poke(static_cast<std::uint8_t>(reg), value);
    // Values that no taken row produces, so an unwanted write to either global shows.
    xx = 1;
    yy = 2;
    (void)console();
    traffic();
    read();
    EXPECT_EQ(xx, c.taken ? c.x : 1);
    EXPECT_EQ(yy, c.taken ? c.y : 2);
    const auto sent = traffic();
    // A register read is two transactions, the register number and then the data. A status with a
    // nonzero low nibble adds a second pair for the point, even if that point is then rejected;
    // 0xF0 masks to 0 and stops after the first pair.
    const bool point_read = (c.registers[0].second & 0x0F) != 0;
    EXPECT_EQ(sent.size(), point_read ? 4u : 2u);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], (I2cTransaction{0, 0x70, true, {0x02}, true}));
    if (c.taken) {
      EXPECT_EQ(sent[2], (I2cTransaction{0, 0x70, true, {0x03}, true}));
      EXPECT_EQ(sent[3].bytes.size(), 7u);
      EXPECT_EQ(console(), "X : " + std::to_string(c.x) + "  Y : " + std::to_string(c.y) + "  \n");
    } else {
      EXPECT_EQ(console(), "");
    }
  }
}

// The empty console shows that a failed try at 0x70 is not reported by itself. Both 640 (0x280)
// and 321 (0x141) need their high bits, so the finger also checks the full decoding at this
// address.
TEST_F(CapacitiveDriver, AlternatePartIsUsedAt0x90WithoutErrorLine) {
  start(TouchModel::kFt6336Alt);
  EXPECT_EQ(ctp_device.devaddr, 0x90);
  EXPECT_EQ(console(), "");
  expect_finger_arrives(640, 321);
}

#elif Touch_IC == 2  // CST826

constexpr std::uint8_t kAddr = 0x2A;
constexpr TouchModel kModel = TouchModel::kCst826;
constexpr const char* kErrorLine = "CST826_INIT error\n";

TEST_F(CapacitiveDriver, ReportsDecodeToTheFirstPoint) {
  start(kModel);
  auto* chip = static_cast<qor::sim::Cst826*>(fw->touch_controller());
  // High byte first, upper nibble masked: 0x82, 0x58 gives 0x258 = 600 and 0xF1, 0x2C gives 0x12C
  // = 300. The last row's 0x01, 0xE0 is 480, the first line below the panel. The loop pokes just
  // the listed registers and resets none, so mind the order when adding rows.
  const ReportCase cases[] = {
      {"00 01 02 58 01 2C: (600, 300)",
       {{1, 0x00}, {2, 0x01}, {3, 0x02}, {4, 0x58}, {5, 0x01}, {6, 0x2C}},
       true,
       600,
       300},
      {"event bits masked", {{2, 0x01}, {3, 0x82}, {4, 0x58}, {5, 0xF1}, {6, 0x2C}}, true, 600, 300},
      {"finger count 0 leaves the point", {{2, 0x00}, {3, 0x03}}, false, 0, 0},
      {"record without a point", {{2, 0x01}, {3, 0xC2}, {4, 0x58}, {5, 0x01}, {6, 0x2C}}, false, 0, 0},
      {"Y 480 is off the panel", {{2, 0x01}, {3, 0x02}, {4, 0x58}, {5, 0x01}, {6, 0xE0}}, false, 0, 0},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [reg, value] : c.registers) chip->poke(static_cast<std::uint8_t>(reg), value);
    xx = 1;
    yy = 2;
    traffic();
    read();
    EXPECT_EQ(xx, c.taken ? c.x : 1);
    EXPECT_EQ(yy, c.taken ? c.y : 2);
    const auto sent = traffic();
    // Finger count and point come in one block, so a report without a finger costs the same two
    // transactions.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (I2cTransaction{0, 0x2A, true, {0x01}, true}));
    EXPECT_EQ(sent[1].bytes.size(), 7u);
  }
}

#elif Touch_IC == 5  // CST9220

constexpr std::uint8_t kAddr = 0xB4;
constexpr TouchModel kModel = TouchModel::kCst9220;
constexpr const char* kErrorLine = "CST9220_INIT error\n";

TEST_F(CapacitiveDriver, ReportsDecodeToTheFirstPoint) {
  start(kModel);
  auto* chip = static_cast<qor::sim::Cst9220*>(fw->touch_controller());
  // Bytes 1 and 2 hold the upper eight bits of X and Y, and byte 3 holds both low nibbles, X in
  // its upper half: 0x25 and 8 give 0x258 = 600, 0x12 and 3 give 0x123 = 291. Each ignored row
  // changes one condition of the first.
  const ReportCase cases[] = {
      {"06 25 12 83, marker, no button: (600, 291)",
       {{0, 0x06}, {1, 0x25}, {2, 0x12}, {3, 0x83}, {6, 0xAB}},
       true,
       600,
       291},
      {"button flag set: ignored", {{0, 0x06}, {1, 0x25}, {2, 0x12}, {3, 0x83}, {5, 0x80}, {6, 0xAB}}, false, 0, 0},
      {"marker missing: ignored", {{0, 0x06}, {1, 0x25}, {2, 0x12}, {3, 0x83}, {6, 0xAA}}, false, 0, 0},
      {"not a press event: ignored", {{0, 0x07}, {1, 0x25}, {2, 0x12}, {3, 0x83}, {6, 0xAB}}, false, 0, 0},
      {"X 4095 is off the panel", {{0, 0x06}, {1, 0xFF}, {2, 0x12}, {3, 0xF3}, {6, 0xAB}}, false, 0, 0},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so bytes a row does not list are zero and nothing carries over
    // from the row before.
    std::array<std::uint8_t, qor::sim::Cst9220::kReportBytes> report{};
    for (auto [index, value] : c.registers) report[static_cast<std::size_t>(index)] = value;
    chip->force_report(report);
    xx = 1;
    yy = 2;
    traffic();
    const auto acks = chip->acknowledges_seen();
    read();
    EXPECT_EQ(xx, c.taken ? c.x : 1);
    EXPECT_EQ(yy, c.taken ? c.y : 2);
    const auto sent = traffic();
    // Command, report address, 30 bytes read (31 clocked), the acknowledge: always.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], (I2cTransaction{0, 0xB4, true, {0xD1, 0x09}, true}));
    EXPECT_EQ(sent[1], (I2cTransaction{0, 0xB4, true, {0xD0, 0x00}, true}));
    EXPECT_EQ(sent[2].address_byte, 0xB5);
    EXPECT_EQ(sent[2].bytes.size(), 31u);
    EXPECT_EQ(sent[3], (I2cTransaction{0, 0xB4, true, {0xD0, 0x00, 0xAB}, true}));
    // Ignored reports must be acknowledged as well.
    EXPECT_EQ(chip->acknowledges_seen(), acks + 1);
  }
  EXPECT_TRUE(chip->report_mode());
}

#elif Touch_IC == 4  // ICNT8952

constexpr std::uint8_t kAddr = 0x90;
constexpr TouchModel kModel = TouchModel::kIcnt8952;
constexpr const char* kErrorLine = "ICNT8952_INIT error\n";

TEST_F(CapacitiveDriver, ReportsDecodeToTheFirstPoint) {
  start(kModel);
  auto* chip = static_cast<qor::sim::Icnt8952*>(fw->touch_controller());
  // Low byte first here: 0x58, 0x02 gives 0x258 = 600 and 0x20, 0x03 gives 0x320 = 800. The taken
  // row has to come first, since the later ones are checked against the 600 it leaves in
  // Icnt_Touch.X_Point.
  const ReportCase cases[] = {
      {"58 02 2C 01 with pressure: (600, 300)",
       {{1, 0x01}, {3, 0x58}, {4, 0x02}, {5, 0x2C}, {6, 0x01}, {7, 0x40}},
       true,
       600,
       300},
      {"pressure 0: no position, X_Point kept", {{3, 0x11}, {4, 0x01}, {5, 0x22}, {6, 0x01}, {7, 0x00}}, false, 0, 0},
      {"pressure with no point counted", {{1, 0x00}, {3, 0x11}, {4, 0x01}, {7, 0x40}}, false, 0, 0},
      {"X 800 is off the panel", {{1, 0x01}, {3, 0x20}, {4, 0x03}, {5, 0x2C}, {6, 0x01}, {7, 0x40}}, false, 0, 0},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [index, value] : c.registers) chip->poke(index, value);
    xx = 1;
    yy = 2;
    traffic();
    read();
    EXPECT_EQ(xx, c.taken ? c.x : 1);
    EXPECT_EQ(yy, c.taken ? c.y : 2);
    EXPECT_EQ(Icnt_Touch.X_Point, 600);  // a report not taken leaves the last position
    const auto sent = traffic();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (I2cTransaction{0, 0x90, true, {0x10, 0x00}, true}));
    EXPECT_EQ(sent[1].bytes.size(), 11u);
  }
}

#else
#error "capacitive_drivers_test.cpp has no cases for this Touch_IC: add the new driver's here"
#endif

TEST_F(CapacitiveDriver, StartUpReleasesTheResetAndFindsTheController) {
  const auto before = fw->now();
  start(kModel);
  EXPECT_EQ(ctp_device.devaddr, kAddr);
  EXPECT_EQ(console(), "");
  // A lower bound on simulated time for the whole start-up, pin set-up included.
  EXPECT_GE(fw->now() - before, from_ms(200));
  EXPECT_TRUE(fw->gpio('B').level(8));
}

// With nothing on the bus the device entry must still be usable: the address falls back to the
// first one tried, and a read returns without touching the position.
TEST_F(CapacitiveDriver, NoControllerGivesTheErrorLineAndTheFirstAddress) {
  start(TouchModel::kNone);
  EXPECT_EQ(console(), kErrorLine);
  EXPECT_EQ(ctp_device.devaddr, kAddr);
  xx = 5;
  yy = 6;
  read();
  EXPECT_EQ(xx, 5);
  EXPECT_EQ(yy, 6);
}

// A finger that moves between two points, with the read started at every
// phase of the controller's 10 ms sampling: each position read is one of the
// two points, never a report pieced together from two samples.
TEST_F(CapacitiveDriver, AReadGivesOneSampleWhateverItsMoment) {
  start(kModel);
  fw->touch_controller()->bus().record_transactions(false);
  // The points differ in both the high and the low part of each coordinate, so a mixture is
  // recognisable: 799 is 0x31F and 400 is 0x190, and the high byte of one with the low byte of the
  // other gives 0x11F = 287.
  constexpr std::pair<int, int> kPoints[] = {{799, 479}, {400, 240}};
  fw->touch_input()->finger_down(kPoints[0].first, kPoints[0].second);
  fw.firmware([] { Delay_ms(25); });
  int taken = 0;
  for (int offset_us = 0; offset_us < 10000; offset_us += 50) {
    // The first round picks (400, 240), so the finger really moves from where it was put down, and
    // it changes place in every round after that.
    const auto& to = kPoints[(offset_us / 50 + 1) % 2];
    fw->touch_input()->finger_move(to.first, to.second);
    fw.firmware([offset_us] { Delay_us(static_cast<uint16_t>(offset_us)); });
    xx = 0;
    yy = 0;
    read();
    // Nothing was taken in this round. If just one coordinate is still 0, the check below goes
    // ahead and fails.
    if (xx == 0 && yy == 0) continue;
    ++taken;
    const bool one_of_them = (xx == 799 && yy == 479) || (xx == 400 && yy == 240);
    EXPECT_TRUE(one_of_them) << "read after " << offset_us << " us: (" << xx << ", " << yy << ")";
  }
  // Without this the test would pass even if no read had ever delivered a position.
  EXPECT_GT(taken, 0);
}

TEST_F(CapacitiveDriver, AHeldFingerArrivesAsItsPosition) {
  start(kModel);
  // The last column and line of the 800 x 480 panel: the range check must accept them, while 800
  // or 480 is refused.
  expect_finger_arrives(799, 479);
}

}  // namespace
