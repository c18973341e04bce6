// The firmware's memory saved with the board: globals and heap blocks come
// back at their addresses, damaged bytes change nothing, and a run whose
// firmware is saved, scribbled over and put back at every clean point (in a
// picture, in the key interrupt's 50 ms wait, in the timer interrupt nested
// in it) gives what the run without that gives.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/host/firmware_state.h"
#include "support/bmp.h"
#include "support/test_card.h"
#include "unit/pictures/viewer_board.h"

extern "C" void* qor_firmware_malloc(std::size_t size);
extern "C" void* qor_firmware_calloc(std::size_t count, std::size_t size);
extern "C" void qor_firmware_free(void* block);
extern "C" unsigned char qor_firmware_state_start[];
extern "C" unsigned char qor_firmware_state_end[];
extern "C" void (*const g_pfnVectors[])();
extern "C" int qor_printf(const char* format, ...);
extern volatile u8 displaymode;

namespace {

using qor::sim::CleanPoint;
using qor::sim::Fiber;
using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::Key;
using qor::sim::Ticks;

bool all_of(const void* block, std::size_t size, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

bool overlaps(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  return pa < pb + b_size && pb < pa + a_size;
}

TEST(FirmwareMemory, GlobalsAndHeapBlocksComeBackAtTheirAddresses) {
  qor::test::FirmwareBoard fw;
  systime = 1234;
  void* a = qor_firmware_malloc(100);
  void* b = qor_firmware_calloc(10, 300);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(all_of(b, 3000, 0));
  std::memset(a, 0xA5, 100);
  std::memset(b, 0x3C, 3000);
  std::vector<std::uint8_t> saved;
  qor::host::save_firmware_memory(saved);

  systime = 99;
  qor_firmware_free(a);
  void* c = qor_firmware_malloc(60);
  std::memset(c, 0x11, 60);
  static_cast<unsigned char*>(b)[7] = 0;
  std::span<const std::uint8_t> bytes(saved);
  std::string error;
  ASSERT_TRUE(qor::host::restore_firmware_memory(bytes, error, true)) << error;
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(systime, 1234u);
  EXPECT_TRUE(all_of(a, 100, 0xA5));
  EXPECT_TRUE(all_of(b, 3000, 0x3C));
  // The heap's record came back too: a new block goes clear of both, and both free.
  void* d = qor_firmware_malloc(100);
  EXPECT_FALSE(overlaps(d, 100, a, 100));
  EXPECT_FALSE(overlaps(d, 100, b, 3000));
  qor_firmware_free(a);
  qor_firmware_free(b);
  qor_firmware_free(d);
}

TEST(FirmwareMemory, DamagedBytesAreRefusedAndChangeNothing) {
  qor::test::FirmwareBoard fw;
  void* a = qor_firmware_malloc(64);
  void* b = qor_firmware_malloc(64);
  std::memset(a, 1, 64);
  std::memset(b, 2, 64);
  std::vector<std::uint8_t> saved;
  qor::host::save_firmware_memory(saved);
  const std::size_t globals = static_cast<std::size_t>(qor_firmware_state_end - qor_firmware_state_start);
  // Tag, start and size of the globals, the globals, the block count, then each block's place.
  const std::size_t size_at = 4 + 8;
  const std::size_t second_block_at = 4 + 8 + 8 + globals + 8 + (16 + 64);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"cut short", [](std::vector<std::uint8_t>& v) { v.pop_back(); }, "does not fit"},
      {"another tag", [](std::vector<std::uint8_t>& v) { v[1] ^= 0xFF; }, "damaged"},
      {"globals of another size", [](std::vector<std::uint8_t>& v) { v[size_at] ^= 0x40; }, "not this process's"},
      {"globals elsewhere", [](std::vector<std::uint8_t>& v) { v[4] ^= 0x40; }, "not this process's"},
      {"blocks overlap",
       [second_block_at](std::vector<std::uint8_t>& v) {
         std::memcpy(&v[second_block_at], &v[second_block_at - 80], 8);
       },
       "does not fit"},
  };
  systime = 77;
  std::memset(a, 9, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> damaged = saved;
    c.damage(damaged);
    std::span<const std::uint8_t> bytes(damaged);
    std::string error;
    EXPECT_FALSE(qor::host::restore_firmware_memory(bytes, error, true));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  EXPECT_EQ(systime, 77u);
  EXPECT_TRUE(all_of(a, 64, 9));
  qor_firmware_free(a);
  qor_firmware_free(b);
}

constexpr int kWidth = 800;
constexpr int kRows = 2;

// The firmware's memory overwritten where a lost byte would show: its
// globals, the top of its stack, the start of its heap.
// Red zones and all: the sanitizer does not check these writes.
__attribute__((no_sanitize("address"))) void fill(std::uintptr_t from, std::size_t size) {
  auto* words = reinterpret_cast<volatile std::uint64_t*>(from);
  for (std::size_t i = 0; i < size / 8; ++i) words[i] = 0xA5A5'5A5A'A5A5'5A5Aull;
}

void scribble() {
  fill(reinterpret_cast<std::uintptr_t>(qor_firmware_state_start),
       static_cast<std::size_t>(qor_firmware_state_end - qor_firmware_state_start));
  constexpr std::size_t kStackTop = 256 * 1024;
  fill(Fiber::kStackBase + Fiber::kStackSize - kStackTop, kStackTop);
  fill(qor::host::kHeapBase, 64 * 1024);
}

struct Outcome {
  std::string stop;
  std::string console;
  std::vector<std::string> link;
  std::vector<std::uint16_t> frame;
  Ticks end = 0;
  int round_trips = 0;
  int in_handlers = 0;
  std::size_t largest = 0;
  std::vector<std::uint8_t> in_handler;  // the first state saved inside a handler
  std::vector<std::uint8_t> in_thread;   // and outside every handler
};

enum class AtCleanPoints { kNothing, kRoundTrip };

// A picture shown by firmware on its own stack, with the mode key pressed
// during it; at a clean point every 200 us, `what`.
Outcome show_picture(const std::string& image, AtCleanPoints what) {
  qor::test::SdBoard sd;
  qor::test::boot_viewer(sd, image);
  qor::sim::QorBoard& board = sd.board();
  Outcome outcome;
  board.display().add_transaction_listener([&outcome](const qor::sim::DisplayTransaction& transaction) {
    outcome.link.push_back(qor::sim::format_transaction(transaction));
  });
  const Ticks start = board.now();
  board.clock().schedule_at(start + from_ms(2), [&board] { board.keys().press_for(Key::kMode, from_ms(80)); });
  std::function<void()> tick = [&] {
    board.at_clean_point([&] {
      if (what != AtCleanPoints::kRoundTrip) return;
      std::vector<std::uint8_t> saved;
      std::string error;
      ASSERT_TRUE(board.cpu().save_firmware(saved, false, error)) << error;
      outcome.largest = std::max(outcome.largest, saved.size());
      const bool in_handler = board.cpu().current_exception() != 0;
      if (in_handler) ++outcome.in_handlers;
      std::vector<std::uint8_t>& kept = in_handler ? outcome.in_handler : outcome.in_thread;
      if (kept.empty()) kept = saved;
      // Twice from the same bytes: a restore leaves them as they were.
      for (int again = 0; again < 2; ++again) {
        scribble();
        ASSERT_TRUE(board.cpu().restore_firmware(saved, error)) << error;
      }
      ++outcome.round_trips;
    });
    board.clock().schedule_in(from_us(200), tick);
  };
  board.clock().schedule_in(from_us(200), tick);
  const qor::sim::SimulationStop stop =
      board.run(qor::sim::FirmwareEntry{reinterpret_cast<const qor::sim::NativeCpu::Handler*>(g_pfnVectors), [] {},
                                        [] {
                                          LCD_SHOW_BMP2(kWidth, kRows, const_cast<char*>("/1.bmp"));
                                          // Past the key interrupt's wait: the key's toggle is in the globals.
                                          Delay_ms(120);
                                          qor_printf("mode %d\r\n", static_cast<int>(displaymode));
                                          return 0;
                                        },
                                        qor::test::FirmwareBoard::entry().data});
  outcome.stop = stop.reason;
  outcome.console = board.console().text();
  const auto& frame = board.panel()->frame_buffer();
  outcome.frame.assign(frame.begin(), frame.begin() + kWidth * kRows);
  outcome.end = board.now();
  return outcome;
}

TEST(FirmwareRoundTrip, SavedAndPutBackAtEveryCleanPointTheRunGivesTheSameOutputs) {
  const auto picture = qor::test::test_picture(kWidth, kRows, 5);
  const std::string image = qor::test::make_card("round-trip", {{"/800480/1.bmp", picture.file_bytes()}});
  const Outcome plain = show_picture(image, AtCleanPoints::kNothing);
  ASSERT_EQ(plain.stop, "main returned");
  ASSERT_EQ(plain.frame, picture.expected_rgb565());
  ASSERT_NE(plain.console.find("mode 1"), std::string::npos) << plain.console;

  const Outcome tripped = show_picture(image, AtCleanPoints::kRoundTrip);
  EXPECT_EQ(tripped.stop, plain.stop);
  EXPECT_EQ(tripped.console, plain.console);
  EXPECT_EQ(tripped.link, plain.link);
  EXPECT_EQ(tripped.frame, plain.frame);
  EXPECT_EQ(tripped.end, plain.end);
  // In the picture, and inside the key interrupt's wait, many times over.
  EXPECT_GT(tripped.round_trips, 500);
  EXPECT_GT(tripped.in_handlers, 100);
  std::printf("%d round trips, %d inside a handler, at most %zu bytes\n", tripped.round_trips, tripped.in_handlers,
              tripped.largest);

  // Another board takes the state saved outside the handlers, and refuses the
  // one saved inside: the frames below that handler hold the first board's models.
  const auto other = std::make_unique<qor::test::SdBoard>();
  other->board().load(qor::test::FirmwareBoard::entry());
  std::string error;
  EXPECT_TRUE(other->board().cpu().check_firmware(tripped.in_thread, error)) << error;
  EXPECT_FALSE(other->board().cpu().restore_firmware(tripped.in_handler, error));
  EXPECT_NE(error.find("on another board"), std::string::npos) << error;
}

}  // namespace
