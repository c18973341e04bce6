// The resistive-touch driver: what it asks the display module through the
// display table, and its samples-per-second line.

#include <vector>

#include "BSP/time/time.h"
#include "Driver/ctp_device.h"
#include "Driver/lcd_device.h"
#include "touch_fixture.h"

namespace {

// What the driver sent through the display table, and what the module answers.
struct LinkCall {
  char kind;  // 'r' readdatas, 'w' sendcmddata
  std::uint8_t cmd;
  // For 'r' the requested length, for 'w' the data byte.
  std::uint16_t len_or_data;
  bool operator==(const LinkCall&) const = default;
};
// The display table holds plain function pointers, which cannot carry state, so the fakes share
// these globals. SetUp() clears only the calls; a test that needs a certain status or position
// must set it.
std::vector<LinkCall> g_calls;
std::uint8_t g_status = 0;
std::uint8_t g_position[4] = {};

// Answers command 0xA1 with the status and 0xA2 with up to four position bytes. It returns the
// full length, as if every requested byte had arrived.
int fake_readdatas(u8 cmd, u8* data, u16 len) {
  g_calls.push_back({'r', cmd, len});
  if (cmd == 0xA1 && len >= 1) data[0] = g_status;
  if (cmd == 0xA2) {
    for (u16 i = 0; i < len && i < 4; ++i) data[i] = g_position[i];
  }
  return len;
}
void fake_sendcmddata(u8 cmd, u8 data) { g_calls.push_back({'w', cmd, data}); }

class ResistiveDriver : public qor::test::TouchFixture {
 protected:
  void SetUp() override {
    TouchFixture::SetUp();
    start(fake_readdatas);
  }
  // The display start-up has bound the link's read path (or not) before the touch start-up.
  void start(int (*readdatas)(u8, u8*, u16)) {
    lcd_device.readdatas = readdatas;
    lcd_device.sendcmddata = fake_sendcmddata;
    fw.firmware([] {
      GPIO_INIT();
      CTP_DEVICE_INIT();
    });
    g_calls.clear();
    start_up_console_ = console();
  }
  std::string start_up_console_;
  void sample_at(std::uint64_t tick) {
    systime = tick;
    g_status = 1;
    fw.firmware([] { ctp_device.read(); });
  }
};

TEST_F(ResistiveDriver, StartUpReleasesTheCapacitiveLines) {
  EXPECT_EQ(ctp_device.devaddr, 0);
  for (int pin = 8; pin <= 11; ++pin) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(fw->gpio('B').mode(pin), qor::sim::PinMode::kPull);
    EXPECT_TRUE(fw->gpio('B').output_bit(pin));  // pull-up
  }
}

TEST_F(ResistiveDriver, StatusDecidesWhatIsAsked) {
  struct Case {
    const char* name;
    std::uint8_t status;
    std::vector<LinkCall> calls;
    std::uint16_t x, y;
  };
  const Case cases[] = {
      {"status 0: only the status read", 0, {{'r', 0xA1, 1}}, 1, 2},
      {"status 2: only the status read", 2, {{'r', 0xA1, 1}}, 1, 2},
      {"status 1: position 01 2C 00 C8, then the acknowledge",
       1,
       {{'r', 0xA1, 1}, {'r', 0xA2, 4}, {'w', 0xA3, 0}},
       300,
       200},
  };
  // High byte first, unlike the GT911 records: 0x012C = 300 and 0x00C8 = 200.
  g_position[0] = 0x01;
  g_position[1] = 0x2C;
  g_position[2] = 0x00;
  g_position[3] = 0xC8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    g_status = c.status;
    xx = 1;
    yy = 2;
    fw.firmware([] { ctp_device.read(); });
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(xx, c.x);
    EXPECT_EQ(yy, c.y);
  }
}

TEST_F(ResistiveDriver, StartUpIsSilentOnALinkThatReads) { EXPECT_EQ(start_up_console_, ""); }

// The serial link binds the default read path, a link without transport none.
TEST_F(ResistiveDriver, LinkWithoutReadPathSaysSoAndIsNotAsked) {
  for (auto* readdatas : {lcd_device_default_readdatas, static_cast<int (*)(u8, u8*, u16)>(nullptr)}) {
    SCOPED_TRACE(readdatas == nullptr ? "no read path" : "default read path");
    start(readdatas);
    EXPECT_EQ(start_up_console_, "touch off: the resistive panel has no touch scan on this link\r\n");
    g_status = 1;
    xx = 1;
    fw.firmware([] { ctp_device.read(); });
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(xx, 1);
  }
}

TEST_F(ResistiveDriver, RateLinePrintsWhenMoreThan1000TicksHavePassed) {
  struct Case {
    const char* name;
    std::uint64_t tick;
    const char* console;
  };
  constexpr std::uint64_t T = 7000;
  // The low 32 bits wrap 0x200 ticks after W. A sample at 0x300 past the wrap is 0x500 = 1280
  // ticks later and prints; a 32-bit comparison of absolute ticks could miss it.
  constexpr std::uint64_t W = 0xFFFFFE00;  // just below a wrap of the low 32 bits
  // A printout at T to start from (its count depends on the samples before).
  sample_at(T);
  EXPECT_EQ(console().substr(0, 6), "fps = ");
  const Case cases[] = {
      {"T + 400 counted", T + 400, ""},
      {"T + 800 counted", T + 800, ""},
      {"T + 1000 is not more than 1000", T + 1000, ""},
      {"T + 1200 prints the four, itself included", T + 1200, "fps = 4\n"},
      {"later sample", W, "fps = 1\n"},
      {"across the wrap: 0x300 + 0x200 ticks later", (std::uint64_t{1} << 32) + 0x300, "fps = 1\n"},
      {"just after the wrap", (std::uint64_t{1} << 32) + 0x310, ""},
  };
  // The cases build on each other and must stay in order: each printout restarts both the count
  // and the interval. The four are the samples at T + 400, 800, 1000 and 1200; the last case comes
  // only 16 ticks after a printout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sample_at(c.tick);
    EXPECT_EQ(console(), c.console);
  }
}

}  // namespace
