// GDB's reverse packets and the history's monitor commands at the stub, with
// the history of a small machine standing in for the board's.

#include <gtest/gtest.h>

#include <string>

#include "sim/board/qor_board.h"
#include "sim/cortex_m3/elf_image.h"
#include "sim/debug/gdb_stub.h"
#include "sim/debug/rsp_framer.h"
#include "tests/unit/debug/fake_machine.h"

namespace qor::sim::debug {
namespace {

using testing_fake::FakeMachine;
using testing_fake::run_live_to;

constexpr std::size_t kPacketSize = 0x4000;

// Each test starts with a stub that has no history; a test that wants one passes history_ to
// set_history first. The history follows machine_, while the stub is built on board_, so the
// expected instruction counts and pcs come from the fake machine and not from the loaded image.
class ReversePackets : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto image = m3::ElfImage::read(QOR_IMAGE, error);
    ASSERT_TRUE(image && board_.load_image(*image, error)) << QOR_IMAGE << ": " << error;
    stub_ = std::make_unique<GdbStub>(board_, kPacketSize);
  }
  std::string reply(const std::string& packet) { return stub_->handle(packet).reply.value_or("<none>"); }
  // What `monitor LINE` prints.
  std::string monitor(const std::string& line) {
    // The protocol carries a monitor command as hex digits. What it prints arrives in output,
    // apart from the closing OK, and may be split into several parts that are joined here.
    const StubReply answer = stub_->handle("qRcmd," + to_hex(line));
    EXPECT_EQ(answer.reply.value_or(""), "OK");
    std::string text;
    for (const std::string& part : answer.output) text += part;
    return text;
  }

  QorBoard board_;
  std::unique_ptr<GdbStub> stub_;
  FakeMachine machine_;
  // Declared after machine_ because members are initialised in declaration order and the history
  // is constructed on that machine.
  History history_{machine_, testing_fake::fake_policy()};
};

TEST_F(ReversePackets, WithoutAHistoryNothingIsOffered) {
  EXPECT_EQ(reply("qSupported:multiprocess+").find("Reverse"), std::string::npos);
  EXPECT_EQ(reply("bs"), "");
  EXPECT_EQ(reply("bc"), "");
  EXPECT_NE(monitor("history").find("no history is kept"), std::string::npos);
  EXPECT_NE(monitor("who-wrote 0x20000000").find("no history is kept"), std::string::npos);
}

TEST_F(ReversePackets, StepsAndContinuesBackToTheBeginStop) {
  stub_->set_history(&history_);
  EXPECT_NE(reply("qSupported:multiprocess+").find(";ReverseStep+;ReverseContinue+"), std::string::npos);
  std::string error;
  ASSERT_TRUE(history_.start(error)) << error;
  // Nothing has run since start, so there is no earlier instruction to step to and the reply
  // carries the begin mark.
  EXPECT_EQ(reply("bs"), "T05thread:1;replaylog:begin;");
  machine_.breakpoints = {7};
  // Two forward runs stop at the breakpoint twice, the second time after 27 instructions. One step
  // back therefore gives 26, the first reverse continue finds the earlier stop at pc 7, and the
  // next finds none and ends at instruction 0.
  history_.run_forward(false, true);
  history_.run_forward(false, true);
  EXPECT_EQ(reply("bs"), "T05thread:1;");
  EXPECT_EQ(machine_.moment().instructions, 26u);
  EXPECT_EQ(reply("bc"), "T05thread:1;");
  EXPECT_EQ(machine_.state().pc(), 7u);
  EXPECT_EQ(reply("bc"), "T05thread:1;replaylog:begin;");
  EXPECT_EQ(machine_.moment().instructions, 0u);
  EXPECT_EQ(reply("bz"), "");
}

TEST_F(ReversePackets, AWatchpointStopNamesItsAddress) {
  stub_->set_history(&history_);
  std::string error;
  ASSERT_TRUE(history_.start(error)) << error;
  run_live_to(machine_, history_, 300);
  // Set only after the live run, so the stop can come only from the search backwards.
  machine_.watched = {9};
  EXPECT_EQ(reply("bc"), "T05thread:1;watch:9;");
}

TEST_F(ReversePackets, MonitorSaysWhoWroteAndWhatIsKept) {
  stub_->set_history(&history_);
  std::string error;
  ASSERT_TRUE(history_.start(error)) << error;
  run_live_to(machine_, history_, 700);
  EXPECT_NE(monitor("who-wrote 9").find("by the core: pc 0x00000005, str"), std::string::npos);
  EXPECT_NE(monitor("who-wrote 0x3 1").find("by DMA2 channel 4"), std::string::npos);
  // A plain 15 is read as decimal. With no length given the range is one byte, and the message
  // prints its first and last address, both inclusive.
  EXPECT_NE(monitor("who-wrote 15").find("no store to 0x0000000f..0x0000000f"), std::string::npos);
  struct Bad {
    const char* line;
    const char* says;
  };
  const Bad kBad[] = {{"who-wrote", "expected an address"},
                      {"who-wrote zz", "expected an address (0x hex or decimal), not 'zz'"},
                      {"who-wrote 0x20000000 0", "expected a length from 1 to 65536 bytes, not '0'"},
                      {"who-wrote 0x20000000 -4", "not '-4'"}};
  for (const Bad& bad : kBad) {
    SCOPED_TRACE(bad.line);
    EXPECT_NE(monitor(bad.line).find(bad.says), std::string::npos);
  }
  // Five microseconds falls on instruction 288 of the 700 run, so this leaves the machine in the
  // past. One second lies beyond what was recorded and is refused.
  EXPECT_NE(monitor("goto 0.000005").find("(instruction 288), pc 0x"), std::string::npos);
  EXPECT_NE(monitor("goto soon").find("expected a virtual time in seconds, not 'soon'"), std::string::npos);
  EXPECT_NE(monitor("goto 1").find("the history holds"), std::string::npos);
  // The successful goto above moved the machine back, so it has to return before the history can
  // report the present and the full range up to 700.
  EXPECT_TRUE(history_.to_present(error)) << error;
  const std::string kept = monitor("history");
  EXPECT_NE(kept.find("s of virtual time (instructions 0 to 700), "), std::string::npos) << kept;
  EXPECT_NE(kept.find("now: the present"), std::string::npos) << kept;
  reply("bs");
  EXPECT_NE(monitor("history").find("in the past"), std::string::npos);
}

TEST_F(ReversePackets, AChangeInThePastMakesItThePresent) {
  stub_->set_history(&history_);
  std::string error;
  ASSERT_TRUE(history_.start(error)) << error;
  run_live_to(machine_, history_, 100);
  reply("bs");
  ASSERT_TRUE(history_.in_past());
  // Writes register 0, with the value's bytes in the target's little-endian order, so 01000000 is
  // 1. The step back went from instruction 100 to 99, and the write makes 99 the new present.
  EXPECT_EQ(reply("P0=01000000"), "OK");
  EXPECT_FALSE(history_.in_past());
  EXPECT_EQ(history_.figures().present.instructions, 99u);
}

}  // namespace
}  // namespace qor::sim::debug
