// The remote protocol's byte level: packets and checksums in any pieces,
// acknowledgements and the interrupt byte between packets, oversized packets,
// and the escaping of binary data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/debug/rsp_framer.h"

namespace {

using qor::sim::debug::RspEvent;
using qor::sim::debug::RspFramer;
using Kind = RspEvent::Kind;

// Feeds bytes to an RspFramer and compares the events it queues, taken out oldest first, with the
// expected kinds and bodies. The table covers input cut at different places, and further tests
// cover the size of a refused packet and the framing of outgoing bodies. The binary escape and the
// hex helpers are checked on their own, without a framer.
struct Expected {
  Kind kind;
  std::string body;
};

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // fed one after another
  std::vector<Expected> events;
};

// The two digits after # are the sum of the body's bytes modulo 256: "qC" is 0x71 + 0x43 = 0xB4,
// and the ten digits of the oversized row add up to 0x20D, hence 0d.
const Case kCases[] = {
    {"WholePacket", {"$g#67"}, {{Kind::kPacket, "g"}}},
    {"UpperCaseChecksum", {"$qC#B4"}, {{Kind::kPacket, "qC"}}},
    {"SplitAnywhere", {"$m20", "00,4", "#", "8", "f"}, {{Kind::kPacket, "m2000,4"}}},
    {"BadChecksum", {"$g#68"}, {{Kind::kBadChecksum, ""}}},
    {"ChecksumNotHex", {"$g#6z"}, {{Kind::kBadChecksum, ""}}},
    {"AcksAndInterruptBetweenPackets",
     {"+-\x03$?#3f"},
     {{Kind::kAck, ""}, {Kind::kNak, ""}, {Kind::kInterrupt, ""}, {Kind::kPacket, "?"}}},
    {"NoiseBetweenPacketsIgnored", {"xyz\r\n$?#3f"}, {{Kind::kPacket, "?"}}},
    {"InterruptInsideABodyIsData", {"$a\x03#64"}, {{Kind::kPacket, "a\x03"}}},
    {"NewStartDropsACutOffPacket", {"$qSupp$?#3f"}, {{Kind::kPacket, "?"}}},
    {"OverTheLimit", {"$0123456789#0d"}, {{Kind::kTooLong, ""}}},
    {"AtTheLimit", {"$01234567#9c"}, {{Kind::kPacket, "01234567"}}},
    {"TwoPacketsInOnePiece", {"$g#67$?#3f"}, {{Kind::kPacket, "g"}, {Kind::kPacket, "?"}}},
};

class Framing : public testing::TestWithParam<Case> {};

TEST_P(Framing, TurnsBytesIntoEvents) {
  // Sits between the two limit rows: the body of eight bytes passes and the one of ten does not.
  constexpr std::size_t kMaxBody = 8;
  RspFramer framer(kMaxBody);
  for (const std::string& piece : GetParam().pieces) framer.feed(piece);
  std::vector<Expected> seen;
  while (framer.has_event()) {
    RspEvent event = framer.take_event();
    seen.push_back({event.kind, event.body});
  }
  // Stops here on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(seen.size(), GetParam().events.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, GetParam().events[i].kind) << "event " << i;
    EXPECT_EQ(seen[i].body, GetParam().events[i].body) << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Packets, Framing, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Framing, AnOversizedPacketReportsItsSizeAndTheNextOneComesThrough) {
  RspFramer framer(4);
  framer.feed(RspFramer::frame("0123456789") + RspFramer::frame("ok"));
  RspEvent first = framer.take_event();
  EXPECT_EQ(first.kind, Kind::kTooLong);
  // The size counts the whole body, not just the four bytes the limit allows.
  EXPECT_EQ(first.size, 10u);
  EXPECT_EQ(framer.take_event().body, "ok");
}

TEST(Framing, FrameAddsTheChecksumTheFramerAccepts) {
  EXPECT_EQ(RspFramer::frame("OK"), "$OK#9a");
  EXPECT_EQ(RspFramer::frame(""), "$#00");
  RspFramer framer(64);
  framer.feed(RspFramer::frame("T05thread:1;"));
  EXPECT_EQ(framer.take_event().body, "T05thread:1;");
}

TEST(BinaryEscape, EscapesTheFourSpecialBytesAndUndoesIt) {
  // An escaped byte becomes } followed by the byte XOR 0x20, so # (0x23) turns into 0x03 and }
  // (0x7D) into ]. Zero and 0xFF go through unchanged. The zero is appended as a char because a C
  // string would end at it.
  const std::string data = std::string("a#b$c}d*e") + '\0' + "\xff";
  const std::string escaped = RspFramer::escape_binary(data);
  EXPECT_EQ(escaped, std::string("a}\x03"
                                 "b}\x04"
                                 "c}]d}\x0a"
                                 "e") +
                         '\0' + "\xff");
  std::string back;
  ASSERT_TRUE(RspFramer::unescape_binary(escaped, back));
  EXPECT_EQ(back, data);
  // An escape character with nothing after it is a broken packet.
  EXPECT_FALSE(RspFramer::unescape_binary("ab}", back));
}

TEST(Hex, ParsesAndRefuses) {
  std::string bytes;
  ASSERT_TRUE(qor::sim::debug::from_hex("00ff7A", bytes));
  // The explicit length keeps the leading zero byte, which would otherwise make this an empty
  // string.
  EXPECT_EQ(bytes, std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(qor::sim::debug::to_hex(bytes), "00ff7a");
  EXPECT_FALSE(qor::sim::debug::from_hex("abc", bytes));
  EXPECT_FALSE(qor::sim::debug::from_hex("zz", bytes));
  std::uint32_t value = 0;
  EXPECT_TRUE(qor::sim::debug::parse_hex32("2000fffc", value));
  EXPECT_EQ(value, 0x2000'FFFCu);
  // Refused are no digits at all, nine digits, which do not fit in 32 bits, and a stray character
  // after valid ones.
  EXPECT_FALSE(qor::sim::debug::parse_hex32("", value));
  EXPECT_FALSE(qor::sim::debug::parse_hex32("123456789", value));
  EXPECT_FALSE(qor::sim::debug::parse_hex32("12g4", value));
}

}  // namespace
