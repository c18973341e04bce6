// Interrupt dispatch: pre-emption by group priority only, sub-priority order,
// PRIMASK and nesting, through the NVIC and SCB registers as firmware writes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libraries/device/stm32f10x.h"
#include "sim/board/qor_board.h"

namespace {

using qor::sim::Bus;

constexpr int kLow = 40;  // IRQ numbers used as test channels
constexpr int kHigh = 41;
constexpr int kThird = 42;
constexpr std::uint32_t kIser1 = NVIC_BASE + 0x004;
constexpr std::uint32_t kIspr1 = NVIC_BASE + 0x104;
constexpr std::uint32_t kAircr = SCB_BASE + 0x0C;

std::vector<std::string> trace;

void pend(int irq) { Bus::active()->write(kIspr1, 1u << (irq - 32), 4); }

void low_handler() {
  trace.push_back("low begin");
  pend(kHigh);  // may pre-empt right here, at this bus access
  trace.push_back("low end");
}
void high_handler() { trace.push_back("high"); }
void third_handler() { trace.push_back("third"); }

struct Vectors {
  qor::sim::NativeCpu::Handler table[kVectorCount] = {};
  Vectors() {
    table[16 + kLow] = low_handler;
    table[16 + kHigh] = high_handler;
    table[16 + kThird] = third_handler;
  }
};

// Sets PRIGROUP and the priority bytes of the three channels, enables them.
void set_up(qor::sim::QorBoard& board, const Vectors& vectors, std::uint32_t prigroup, std::uint8_t low,
            std::uint8_t high, std::uint8_t third) {
  board.cpu().set_vector_table(vectors.table);
  board.bus().write(kAircr, (0x05FAu << 16) | (prigroup << 8), 4);
  board.bus().write(NVIC_BASE + 0x300 + kLow, low, 1);
  board.bus().write(NVIC_BASE + 0x300 + kHigh, high, 1);
  board.bus().write(NVIC_BASE + 0x300 + kThird, third, 1);
  board.bus().write(kIser1, (1u << (kLow - 32)) | (1u << (kHigh - 32)) | (1u << (kThird - 32)), 4);
  trace.clear();
}

TEST(Nvic, HigherGroupPriorityPreemptsAtTheNextAccess) {
  qor::sim::QorBoard board;
  Vectors vectors;
  set_up(board, vectors, 6, 0x80, 0x00, 0xF0);  // group 1: bit 7 is the group priority
  pend(kLow);
  EXPECT_EQ(trace, (std::vector<std::string>{"low begin", "high", "low end"}));
}

TEST(Nvic, SubPriorityAloneNeverPreempts) {
  qor::sim::QorBoard board;
  Vectors vectors;
  set_up(board, vectors, 6, 0x70, 0x10, 0xF0);  // same group 0, sub-priorities 7 and 1
  pend(kLow);
  EXPECT_EQ(trace, (std::vector<std::string>{"low begin", "low end", "high"}));
}

TEST(Nvic, PendingInterruptsRunInSubPriorityOrder) {
  qor::sim::QorBoard board;
  Vectors vectors;
  set_up(board, vectors, 6, 0x70, 0x70, 0x10);
  board.cpu().set_primask(true);
  pend(kHigh);
  pend(kThird);
  EXPECT_TRUE(trace.empty());  // PRIMASK holds everything off
  board.cpu().set_primask(false);
  EXPECT_EQ(trace, (std::vector<std::string>{"third", "high"}));
}

TEST(Nvic, ResetGroupingMakesEveryBitPreempt) {
  qor::sim::QorBoard board;
  Vectors vectors;
  // PRIGROUP 0 with four implemented bits: all of them are group priority.
  set_up(board, vectors, 0, 0x20, 0x10, 0xF0);
  pend(kLow);
  EXPECT_EQ(trace, (std::vector<std::string>{"low begin", "high", "low end"}));
}

TEST(Nvic, AircrWithoutTheKeyIsIgnored) {
  qor::sim::QorBoard board;
  board.bus().write(kAircr, 6u << 8, 4);
  EXPECT_EQ(board.nvic().priority_grouping(), 0u);
  EXPECT_EQ(board.bus().read(kAircr, 4) >> 16, 0xFA05u);
}

}  // namespace
