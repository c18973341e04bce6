// The display group's read strobe: replies read over the 16-bit 8080 link
// decode with sigrok-cli's parallel decoder clocked by NOE, byte for byte as
// the display module logged them, the dummy cycle first.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "external/vcd/sigrok.h"
#include "sim/front/vcd_writer.h"
#include "unit/display/display_fixture.h"

namespace {

constexpr u8 kControllerName = 0x02;
constexpr u8 kVersion = 0x01;

TEST(DisplayReadTrace, RepliesDecodeOnTheReadStrobe) {
  qor::test::DisplayFixture fx(FSMC_16BITS);
  const std::string path = ::testing::TempDir() + "display_read_trace.vcd";
  bool ok = false;
  std::string error;
  // Wires only: Debian's sigrok-cli (libsigrok 0.5) stops at the first bus vector.
  qor::sim::VcdWriter writer(fx.board(), path, {.groups = "display", .vectors = false}, ok, error);
  ASSERT_TRUE(ok) << error;
  fx.fw().firmware([] {
    u8 reply[8];
    FSMC_READDATAS(kControllerName, reply, sizeof reply);
    // The decoder reports a strobe's item at the next strobe: one more read follows.
    FSMC_READDATAS(kVersion, reply, 1);
  });
  ASSERT_TRUE(writer.finish(error)) << error;

  std::vector<int> logged;
  for (const auto& t : fx.transactions()) {
    if (t.kind == qor::sim::DisplayTransaction::Kind::kRead && t.command == kControllerName) {
      logged.push_back(0);  // the dummy cycle
      logged.insert(logged.end(), t.data.begin(), t.data.end());
    }
  }
  ASSERT_EQ(logged.size(), 9u);
  std::vector<int> decoded;
  for (const std::string& item : qor::test::sigrok_annotations(
           path,
           "-P parallel:clk=lcd_noe:d0=lcd_d0:d1=lcd_d1:d2=lcd_d2:d3=lcd_d3:d4=lcd_d4:d5=lcd_d5:d6=lcd_d6:d7=lcd_d7 "
           "-A parallel=items")) {
    decoded.push_back(std::stoi(item, nullptr, 16));
  }
  ASSERT_GE(decoded.size(), logged.size());
  decoded.resize(logged.size());
  EXPECT_EQ(decoded, logged);
  std::remove(path.c_str());
}

}  // namespace
