// The firmware's fiber: a saved position goes on with the locals it had,
// however the stack was used since, as often as it is put back; what escapes
// the fiber reaches the main stack; damaged positions are refused.

#include "sim/core/fiber.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qor::sim::Fiber;

std::vector<long> trace;  // what the fiber's code leaves, in order

// A frame with locals of its own at each depth; the innermost yields. Checks
// its locals after the yield: they must be the ones it wrote.
long nested(int depth, long seed) {
  volatile long local[32];
  for (int i = 0; i < 32; ++i) local[i] = seed * 100 + depth * 32 + i;
  const long below = depth == 0 ? (Fiber::yield(), 0L) : nested(depth - 1, seed);
  long sum = below;
  for (int i = 0; i < 32; ++i) {
    if (local[i] != seed * 100 + depth * 32 + i) return -1;
    sum += local[i];
  }
  return sum;
}

// Two calls over the same stack, with other values: the second overwrites the first one's frames.
void two_calls() {
  trace.push_back(nested(6, 1));
  trace.push_back(nested(6, 2));
}

long expected_sum(int depth, long seed) {
  long sum = 0;
  for (int d = 0; d <= depth; ++d) {
    for (int i = 0; i < 32; ++i) sum += seed * 100 + d * 32 + i;
  }
  return sum;
}

class FiberTest : public ::testing::Test {
 protected:
  // Room enough that no push reallocates: the trace's own calls are the same on every path.
  void SetUp() override {
    trace.clear();
    trace.reserve(16);
  }
  Fiber fiber_;
};

TEST_F(FiberTest, APositionPutBackGoesOnWithItsOwnLocalsEachTime) {
  fiber_.start(&two_calls);
  ASSERT_TRUE(fiber_.resume());  // inside the first call
  std::vector<std::uint8_t> saved;
  std::string error;
  ASSERT_TRUE(fiber_.save(saved, error)) << error;
  ASSERT_TRUE(fiber_.resume());  // inside the second call, over the first one's frames
  const std::vector<long> whole{expected_sum(6, 1), expected_sum(6, 2)};
  EXPECT_EQ(trace, std::vector<long>{whole[0]});
  // Put back from inside the second call, from the end, and once more: each goes on from the first.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    trace.clear();
    std::span<const std::uint8_t> bytes(saved);
    ASSERT_TRUE(fiber_.restore(bytes, error)) << error;
    EXPECT_TRUE(bytes.empty());
    ASSERT_TRUE(fiber_.resume());
    if (round == 1) continue;  // left inside the second call
    EXPECT_FALSE(fiber_.resume());
    EXPECT_EQ(fiber_.state(), Fiber::State::kFinished);
    EXPECT_EQ(trace, whole);
  }
}

// A frame whose bytes its code never writes (padding, the sanitizer's red
// zones; here an array), deeper than the saved point: it shows whatever dead
// frames left there.
void keep(volatile long* area) { asm volatile("" : : "r"(area) : "memory"); }
void with_holes() {
  volatile long unwritten[1024];
  keep(unwritten);
  Fiber::yield();
}
void fill_stack(long value) {
  volatile long area[1024];
  for (volatile long& word : area) word = value;
}
void uneven() {
  trace.push_back(nested(6, 1));
  with_holes();
  fill_stack(0x77);
}

// A point reached again from the same saved point saves the same bytes,
// whatever the stack held below that point in between.
TEST_F(FiberTest, APointReachedAgainFromTheSameSavedPointSavesTheSameBytes) {
  fiber_.start(&uneven);
  ASSERT_TRUE(fiber_.resume());
  std::vector<std::uint8_t> first, second, again;
  std::string error;
  ASSERT_TRUE(fiber_.save(first, error)) << error;
  ASSERT_TRUE(fiber_.resume());
  ASSERT_TRUE(fiber_.save(second, error)) << error;
  EXPECT_FALSE(fiber_.resume());  // to the end, over the dead part of the stack
  trace.clear();
  std::span<const std::uint8_t> bytes(first);
  ASSERT_TRUE(fiber_.restore(bytes, error)) << error;
  ASSERT_TRUE(fiber_.resume());
  ASSERT_TRUE(fiber_.save(again, error)) << error;
  EXPECT_TRUE(again == second);
}

volatile double divisor = 2.0;
volatile double quotient = 0.0;

// Yields after a division, exact or inexact by the divisor (an inexact one
// raises the sticky flag of the fiber's floating-point state); off the stack,
// so that the fiber's frames are the same either way.
void yield_after_division() {
  quotient = 1.0 / divisor;
  Fiber::yield();
}

// Which results were inexact before a point is not part of the position:
// the two paths to the same point save the same bytes. A first run leaves the
// stack below as the two others find it.
TEST_F(FiberTest, APositionSavesTheSameBytesWhateverArithmeticCameBefore) {
  std::vector<std::uint8_t> saved[3];
  std::string error;
  const double divisors[] = {2.0, 3.0, 2.0};
  for (int run = 0; run < 3; ++run) {
    divisor = divisors[run];
    fiber_.start(&yield_after_division);
    ASSERT_TRUE(fiber_.resume());
    ASSERT_TRUE(fiber_.save(saved[run], error)) << error;
    EXPECT_FALSE(fiber_.resume());
  }
  EXPECT_TRUE(saved[1] == saved[2]);
}

TEST_F(FiberTest, WhatEscapesTheFiberIsRaisedOnTheMainStack) {
  fiber_.start([] {
    trace.push_back(1);
    Fiber::yield();
    throw std::runtime_error("stopped inside");
  });
  ASSERT_TRUE(fiber_.resume());
  EXPECT_FALSE(fiber_.resume());
  ASSERT_EQ(fiber_.state(), Fiber::State::kFinished);
  const std::exception_ptr outcome = fiber_.take_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), std::runtime_error);
  // An ended fiber has no position; a new start runs again.
  std::vector<std::uint8_t> saved;
  std::string error;
  EXPECT_FALSE(fiber_.save(saved, error));
  EXPECT_NE(error.find("has ended"), std::string::npos) << error;
  fiber_.start([] { trace.push_back(2); });
  EXPECT_FALSE(fiber_.resume());
  EXPECT_FALSE(fiber_.take_outcome());
  EXPECT_EQ(trace, (std::vector<long>{1, 2}));
}

TEST_F(FiberTest, AYieldRequestTakesEffectAtTheFibersNextYieldPointOnly) {
  Fiber::request_yield();  // no fiber runs: nothing to ask
  EXPECT_FALSE(Fiber::yield_requested());
  fiber_.start([] {
    for (long i = 0; i < 5; ++i) {
      if (i == 2) Fiber::request_yield();
      if (Fiber::yield_requested()) Fiber::yield();
      trace.push_back(i);
    }
  });
  ASSERT_TRUE(fiber_.resume());
  EXPECT_EQ(trace, (std::vector<long>{0, 1}));
  EXPECT_FALSE(fiber_.resume());
  EXPECT_EQ(trace, (std::vector<long>{0, 1, 2, 3, 4}));
  // Asked for when resumed: the first yield point yields.
  fiber_.start([] {
    if (Fiber::yield_requested()) Fiber::yield();
    trace.push_back(9);
  });
  ASSERT_TRUE(fiber_.resume(true));
  EXPECT_FALSE(fiber_.resume());
  EXPECT_EQ(trace.back(), 9);
}

TEST_F(FiberTest, DamagedPositionsAreRefusedAndTheFiberGoesOnAsItWas) {
  fiber_.start(&two_calls);
  ASSERT_TRUE(fiber_.resume());
  std::vector<std::uint8_t> saved;
  std::string error;
  ASSERT_TRUE(fiber_.save(saved, error)) << error;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  std::vector<std::uint8_t> cut(saved.begin(), saved.end() - 1);
  std::vector<std::uint8_t> tag = saved;
  tag[0] ^= 1;
  std::vector<std::uint8_t> outside = saved;
  const std::uint64_t below = Fiber::kStackBase - 4096;
  std::memcpy(outside.data() + 5, &below, sizeof below);  // the stack pointer, after tag and state
  std::vector<std::uint8_t> state = saved;
  state[4] = 7;
  const Case cases[] = {{"cut short", cut, "cut short"},
                        {"another tag", tag, "damaged"},
                        {"stack pointer outside", outside, "outside"},
                        {"unknown state", state, "damaged"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const std::uint8_t> bytes(c.bytes);
    error.clear();
    EXPECT_FALSE(fiber_.restore(bytes, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(bytes.size(), c.bytes.size());
  }
  EXPECT_EQ(fiber_.state(), Fiber::State::kSuspended);
  ASSERT_TRUE(fiber_.resume());
  EXPECT_FALSE(fiber_.resume());
  EXPECT_EQ(trace, (std::vector<long>{expected_sum(6, 1), expected_sum(6, 2)}));
}

TEST_F(FiberTest, AnIdleFiberSavesAsIdleAndPutsBackIdle) {
  std::vector<std::uint8_t> idle;
  std::string error;
  ASSERT_TRUE(fiber_.save(idle, error)) << error;
  fiber_.start(&two_calls);
  ASSERT_TRUE(fiber_.resume());
  std::span<const std::uint8_t> bytes(idle);
  ASSERT_TRUE(fiber_.restore(bytes, error)) << error;
  EXPECT_EQ(fiber_.state(), Fiber::State::kIdle);
  EXPECT_FALSE(fiber_.resume());
}

}  // namespace
