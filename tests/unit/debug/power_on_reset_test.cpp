// A debugger's `monitor reset`: after the firmware image has brought the
// whole board up, a power-on reset leaves every register of every model, SRAM
// and the core as on a board that was never run, keeps the card and virtual
// time, and the firmware then starts over.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/device/stm32f10x.h"
#include "sim/board/qor_board.h"
#include "sim/cortex_m3/elf_image.h"
#include "sim/devices/touch/gt911.h"

namespace {

using qor::sim::from_ms;
using qor::sim::QorBoard;
using qor::sim::SimulationStop;
using qor::sim::Ticks;

// Past the bring-up of console, timers, display, touch and the card (mounted at about 4.2 s).
constexpr Ticks kBroughtUp = from_ms(4500);
// After a reset the touch controller answers again at about 2.2 s.
constexpr Ticks kStartedOver = from_ms(2500);
constexpr std::uint64_t kCardBytes = 64ull << 20;

struct Window {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
};
// Every register window of the board (the FSMC bank's data space has no registers).
const Window kWindows[] = {
    {"rcc", RCC_BASE, 0x400},     {"flash", 0x4002'2000, 0x400},  {"gpioa", GPIOA_BASE, 0x400},
    {"gpiob", GPIOB_BASE, 0x400}, {"gpioc", GPIOC_BASE, 0x400},   {"gpiod", GPIOD_BASE, 0x400},
    {"gpioe", GPIOE_BASE, 0x400}, {"gpiof", GPIOF_BASE, 0x400},   {"gpiog", GPIOG_BASE, 0x400},
    {"afio", AFIO_BASE, 0x400},   {"exti", EXTI_BASE, 0x400},     {"tim2", TIM2_BASE, 0x400},
    {"tim3", TIM3_BASE, 0x400},   {"usart1", USART1_BASE, 0x400}, {"dma2", DMA2_BASE, 0x400},
    {"sdio", SDIO_BASE, 0x400},   {"fsmc", 0xA000'0000, 0x1000},  {"nvic", NVIC_BASE, 0x400},
    {"scb", SCB_BASE, 0x204},     {"systick", 0xE000'E010, 0x10}, {"dwt", 0xE000'1000, 0x1000},
};

// A board with the delivered image, the demo's kind of card (empty, in memory) and the build's touch controller.
class ImageBoard {
 public:
  ImageBoard() {
    board_.display().configure(qor::sim::DisplayLink::kSerial, 800, 480);
    std::string error;
    auto image = qor::sim::m3::ElfImage::read(QOR_IMAGE, error);
    if (!image || !board_.load_image(*image, error)) {
      error_ = std::string(QOR_IMAGE) + ": " + error + " (make firmware builds it)";
      return;
    }
    auto card = qor::sim::SdCard::create(qor::sim::SdCardImage::in_memory(kCardBytes), qor::sim::SdCardType::kSdsc2,
                                         board_.clock(), board_.log(), error);
    board_.insert_card(std::move(card));
    board_.attach_touch(qor::sim::TouchModel::kGt911);
  }
  const std::string& error() const { return error_; }
  QorBoard& board() { return board_; }

 private:
  QorBoard board_;
  std::string error_;
};

// Runs the core from where it is until virtual time `until`.
void run_until(QorBoard& board, Ticks until) {
  board.stop_at(until);
  try {
    board.core()->run();
  } catch (const SimulationStop&) {
  }
}

// Every peripheral clock on: a gated model reads as 0 and would hide its registers.
void ungate(QorBoard& board) {
  for (const std::uint32_t enable : {RCC_BASE + 0x14, RCC_BASE + 0x18, RCC_BASE + 0x1C}) {
    ASSERT_TRUE(board.bus().debug_write(enable, 0xFFFF'FFFF, 4));
  }
}

std::vector<std::uint8_t> sram(QorBoard& board) {
  std::vector<std::uint8_t> bytes(qor::sim::m3::kSramSize);
  board.core()->read_memory(qor::sim::m3::kSramBase, bytes.data(), bytes.size());
  return bytes;
}

TEST(PowerOnReset, EveryModelSramAndTheCoreAreAsAtPowerUp) {
  ImageBoard fresh;
  ImageBoard used;
  ASSERT_EQ(used.error(), "");
  QorBoard& board = used.board();
  board.core()->reset();
  run_until(board, kBroughtUp);
  ASSERT_NE(board.console().text().find("gt11 success"), std::string::npos) << board.console().text();
  const std::string console = board.console().text();

  board.power_on_reset();

  ungate(board);
  ungate(fresh.board());
  for (const Window& window : kWindows) {
    for (std::uint32_t offset = 0; offset < window.size; offset += 4) {
      std::uint32_t was_run = 0, never_run = 0;
      const bool mapped = board.bus().peek(window.base + offset, 4, was_run);
      ASSERT_EQ(fresh.board().bus().peek(window.base + offset, 4, never_run), mapped);
      EXPECT_EQ(was_run, never_run) << window.name << " + 0x" << std::hex << offset;
    }
  }
  EXPECT_EQ(sram(board), sram(fresh.board()));
  qor::sim::m3::CortexM3& core = *board.core();
  fresh.board().core()->reset();
  const qor::sim::m3::CortexM3& power_up = *fresh.board().core();
  for (int n = 0; n < 16; ++n) EXPECT_EQ(core.reg(n), power_up.reg(n)) << "r" << n;
  EXPECT_EQ(core.xpsr(), power_up.xpsr());
  EXPECT_EQ(core.control(), power_up.control());
  EXPECT_EQ(core.current_exception(), 0);
  EXPECT_EQ(board.display().frame_buffer(), fresh.board().display().frame_buffer());
  EXPECT_EQ(board.display().engine().backlight(), fresh.board().display().engine().backlight());
  EXPECT_EQ(board.display().busy(), fresh.board().display().busy());
  const auto* touch = dynamic_cast<const qor::sim::Gt911*>(board.touch_controller());
  const auto* power_up_touch = dynamic_cast<const qor::sim::Gt911*>(fresh.board().touch_controller());
  ASSERT_TRUE(touch != nullptr && power_up_touch != nullptr);
  EXPECT_EQ(touch->config(), power_up_touch->config());
  EXPECT_EQ(touch->command(), power_up_touch->command());
  EXPECT_TRUE(touch->in_reset());
  // What the board keeps: the card in its slot, the console written so far, the time.
  ASSERT_NE(board.sd_card(), nullptr);
  EXPECT_EQ(board.sd_card()->state(), qor::sim::SdCard::State::kIdle);
  EXPECT_EQ(board.console().text(), console);
  EXPECT_GE(board.now(), kBroughtUp);
}

TEST(PowerOnReset, TheFirmwareStartsOver) {
  ImageBoard used;
  ASSERT_EQ(used.error(), "");
  QorBoard& board = used.board();
  board.core()->reset();
  run_until(board, kBroughtUp);
  board.power_on_reset();
  run_until(board, board.now() + kStartedOver);
  const std::string& console = board.console().text();
  const auto second_start = console.find("Run APP", console.find("gt11 success"));
  ASSERT_NE(second_start, std::string::npos) << console;
  // The touch controller, powered up again, answers the firmware's start-up once more.
  EXPECT_NE(console.find("gt11 success", second_start), std::string::npos) << console;
}

}  // namespace
