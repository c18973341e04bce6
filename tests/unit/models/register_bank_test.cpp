// The register bank: bit rules of a write (writable, rc_w1, rc_w0, byte
// lanes), the hooks a table binds, arrays of like registers, named fields.

#include "sim/core/register_bank.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qor::sim::Field;
using qor::sim::kNever;
using qor::sim::ReadResult;
using qor::sim::RegisterBank;
using qor::sim::RegisterWrite;
using qor::sim::Ticks;

TEST(RegisterBank, WritesFollowTheBitRulesWithinTheirLanes) {
  struct Case {
    const char* name;
    std::uint32_t offset;  // of the access: the register is at 0
    std::uint32_t value;
    unsigned size;
    // Word row, from all ones: 0x0F on the rc_w1 byte clears its low nibble, giving F0. The same
    // 0x0F on the rc_w0 byte clears where it has zeros, giving 0F. The read-only byte stays FF and
    // the plain byte becomes 00.
    std::uint32_t after;
  };
  // Bits 31:24 rc_w1, 23:16 rc_w0, 15:8 read-only, 7:0 read-write; all set at reset.
  const Case cases[] = {
      {"word write: plain bits take it, flags clear where told", 0, 0x0F0F'FF00, 4, 0xF00F'FF00},
      {"writing 0 keeps rc_w1 flags, 1 keeps rc_w0 flags", 0, 0x00FF'0000, 4, 0xFFFF'FF00},
      {"a byte write reaches only its lane", 0, 0x00, 1, 0xFFFF'FF00},
      {"rc_w0 bits outside the lanes are kept", 3, 0x0F, 1, 0xF0FF'FFFF},
      {"a half-word write to the flags' lanes", 2, 0x0F0F, 2, 0xF00F'FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterBank bank(nullptr, kNever,
                      {{.offset = 0,
                        .name = "SR",
                        .reset = 0xFFFF'FFFF,
                        .writable = 0x0000'00FF,
                        .clear_on_one = 0xFF00'0000,
                        .clear_on_zero = 0x00FF'0000}});
    if (c.size == 4) {
      bank.write(c.offset, c.value);
    } else {
      // The value is right-aligned and the offset places it: 0x0F at offset 3 lands in bits 31:24.
      // The zeros outside that lane must not count as written, or they would clear the rc_w0
      // flags.
      bank.write_lanes(c.offset, c.value, c.size);
    }
    EXPECT_EQ(bank.at(0), c.after);
  }
}

// A model with one register of each kind of hook.
class Model {
 public:
  // CHANNEL occupies 0x10, 0x18 and 0x20; the words between belong to no register. FIFO has a peek
  // hook and a read hook because looking must not consume a word.
  Model()
      : regs_(this, kNever,
              {
                  {.offset = 0x0, .name = "PLAIN", .reset = 0x11},
                  {.offset = 0x4, .name = "COUNT", .writable = 0, .peek = qor::sim::peek_hook<&Model::count_value>()},
                  {.offset = 0x8,
                   .name = "FIFO",
                   .writable = 0,
                   .peek = qor::sim::peek_hook<&Model::fifo_head>(),
                   .read = qor::sim::read_hook<&Model::fifo_pop>()},
                  {.offset = 0x10,
                   .name = "CHANNEL",
                   .write = qor::sim::write_hook<&Model::channel_written>(),
                   .count = 3,
                   .stride = 8},
              }) {}

  // Declared first, so it is built before the members its hooks use; no hook may run while the
  // bank is being constructed.
  RegisterBank regs_;
  std::uint32_t count_ = 7;
  std::vector<std::uint32_t> fifo_{0xA, 0xB};
  struct Written {
    unsigned channel;
    RegisterWrite write;
  };
  // Log of the write hook's calls, with the index of the array element that was hit.
  std::vector<Written> written_;

 private:
  std::uint32_t count_value(std::uint32_t) const { return count_; }
  std::uint32_t fifo_head(std::uint32_t) const { return fifo_.empty() ? 0 : fifo_.front(); }
  // The zero in the second place is the time up to which the value holds. Each read may change the
  // next value, so a poller must not skip ahead on it. An empty queue gives 0.
  ReadResult fifo_pop(std::uint32_t) {
    if (fifo_.empty()) return {0, 0};
    const std::uint32_t word = fifo_.front();
    fifo_.erase(fifo_.begin());
    return {word, 0};
  }
  void channel_written(unsigned channel, const RegisterWrite& write) { written_.push_back({channel, write}); }
};

TEST(RegisterBank, HooksComputeReadsAndFollowWrites) {
  Model model;
  RegisterBank& bank = model.regs_;
  EXPECT_EQ(bank.read(0x0).value, 0x11u);
  EXPECT_EQ(bank.read(0x0).stable_until, kNever) << "a plain register holds until written";
  EXPECT_EQ(bank.read(0x4).value, 7u);
  // Changed behind the bank's back: the new value must show at once, so a hooked register can't be
  // served from a stored copy.
  model.count_ = 8;
  EXPECT_EQ(bank.peek(0x4), 8u);

  EXPECT_EQ(bank.peek(0x8), 0xAu);
  EXPECT_EQ(bank.peek(0x8), 0xAu) << "a peek has no side effects";
  const ReadResult popped = bank.read(0x8);
  EXPECT_EQ(popped.value, 0xAu);
  EXPECT_EQ(popped.stable_until, Ticks{0}) << "a read with side effects says now";
  // 0xA is rounded down to 0x8, so this pops the second word.
  EXPECT_EQ(bank.read(0xA).value, 0xBu) << "the low address bits are ignored";

  // 0x18 is 0x10 plus one stride of 8, hence channel 1.
  bank.write(0x18, 0x1234);
  ASSERT_EQ(model.written_.size(), 1u);
  EXPECT_EQ(model.written_[0].channel, 1u);
  EXPECT_EQ(model.written_[0].write.old_value, 0u);
  EXPECT_EQ(model.written_[0].write.new_value, 0x1234u);
  EXPECT_TRUE(model.written_[0].write.whole_word());
  // 0x21 is byte 1 of channel 2 at 0x20, so 0x56 moves up eight bits and the lane mask is 0xFF00.
  bank.write_lanes(0x21, 0x56, 1);
  ASSERT_EQ(model.written_.size(), 2u);
  EXPECT_EQ(model.written_[1].channel, 2u);
  EXPECT_EQ(model.written_[1].write.written, 0x5600u);
  EXPECT_EQ(model.written_[1].write.lanes, 0xFF00u);
  EXPECT_FALSE(model.written_[1].write.whole_word());
  // The bank stores the value as well; the hook here only observes the write.
  EXPECT_EQ(bank.at(0x20), 0x5600u);
}

TEST(RegisterBank, ReservedSpaceReadsZeroAndIgnoresWrites) {
  Model model;
  RegisterBank& bank = model.regs_;
  // In turn: the gap before the array, a gap inside its stride, the first word past its last step
  // (0x10 + 3 * 8), and an offset far beyond the table.
  for (const std::uint32_t offset : {0x0Cu, 0x14u, 0x28u, 0x400u}) {
    SCOPED_TRACE(offset);
    bank.write(offset, 0xFFFF'FFFF);
    EXPECT_EQ(bank.find(offset), -1);
    EXPECT_EQ(bank.read(offset).value, 0u);
    EXPECT_EQ(bank.read(offset).stable_until, kNever) << "reserved space reads with the bank's plain stability";
  }
  EXPECT_TRUE(model.written_.empty());
  // Reads and writes tolerate a reserved offset, but at() demands a register and throws.
  EXPECT_THROW(bank.at(0x0C), std::logic_error);
}

TEST(RegisterBank, ResetRestoresEveryRegister) {
  Model model;
  model.regs_.write(0x0, 0x99);
  model.regs_.write(0x10, 0x5);
  model.regs_.reset();
  // A reset value other than zero shows that reset restores the table's value and doesn't just
  // clear.
  EXPECT_EQ(model.regs_.at(0x0), 0x11u);
  EXPECT_EQ(model.regs_.at(0x10), 0u);
}

TEST(RegisterBank, ATableThatOverlapsOrIsMisalignedIsRefused) {
  struct Case {
    const char* name;
    std::uint32_t second_offset;
    std::uint16_t count;
    std::uint16_t stride;
  };
  // The second row covers 0x8, 0xC and 0x10, where FIRST sits. In the third the start is aligned
  // but the next element falls on 0xE.
  const Case cases[] = {
      {"an offset off a word boundary", 0x6, 1, 4},
      {"an array running into the first register", 0x8, 3, 4},
      {"an array with a stride off a word boundary", 0x8, 2, 6},
      {"the same offset twice", 0x10, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      RegisterBank bank(nullptr, 0,
                        {{.offset = 0x10, .name = "FIRST"},
                         {.offset = c.second_offset, .name = "SECOND", .count = c.count, .stride = c.stride}});
      // Reached when the constructor did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& error) {
      // The message has to name the entry at fault, so that a wrong table can be found from the
      // error alone.
      EXPECT_NE(std::string(error.what()).find("SECOND"), std::string::npos) << error.what();
    }
  }
}

TEST(Field, ReadsAndPlacesItsBitRange) {
  constexpr Field kWidbus{"WIDBUS", 11, 2};
  // Full width is the edge case: shifting a 32-bit one left by 32 is undefined in C++, so the mask
  // can't be built that way.
  constexpr Field kWhole{"DATA", 0, 32};
  static_assert(kWidbus.mask() == 0x1800u);
  EXPECT_EQ(kWidbus.get(0xFFFF'FFFF), 3u);
  // 5 is binary 101; two bits keep 01, and moved up by 11 that is 0x0800.
  EXPECT_EQ(kWidbus.place(5), 0x0800u) << "a value wider than the field is cut to it";
  // Both bits of the field are cleared before the 1 goes in, so bit 12 drops while the bits
  // outside stay set.
  EXPECT_EQ(kWidbus.with(0xFFFF'FFFF, 1), 0xFFFF'EFFFu);
  EXPECT_TRUE(kWidbus.in(0x1000));
  // 0x0400 is bit 10, just below the field.
  EXPECT_FALSE(kWidbus.in(0x0400));
  EXPECT_EQ(kWhole.mask(), 0xFFFF'FFFFu);
  EXPECT_EQ(kWhole.get(0x1234'5678), 0x1234'5678u);
  // Without a width CLKEN is one bit, 0x100, which joins 0x1800.
  EXPECT_EQ(qor::sim::mask_of(kWidbus, Field{"CLKEN", 8}), 0x1900u);
}

}  // namespace
