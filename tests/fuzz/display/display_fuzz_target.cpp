// Fuzz target of the display module: its link decoders (8080 with 8 or 16
// data lines, the four-line serial link) and its command engine fed raw link
// traffic. The input moves chip select, data/command and reset, writes and
// reads bus cycles, and lets time pass; helper operations frame whole commands
// and pixel streams so that streams reach the drawing code. The panel must
// keep its size, and every transaction must format as a link-log line.

#include <memory>
#include <string>

#include "fuzz_target.h"
#include "sim/core/clock.h"
#include "sim/core/sim_log.h"
#include "sim/devices/display_module/display_module.h"
#include "sim/mcu/gpio.h"

namespace {

using qor::fuzz::ByteReader;
using qor::fuzz::ByteWriter;
using qor::sim::DisplayLink;
using qor::sim::Drive;

constexpr int kChipSelect = 0;   // PB0
constexpr int kDataCommand = 1;  // PB1
constexpr int kReset = 5;        // PB5
constexpr int kBusy = 6;         // PC6
constexpr DisplayLink kLinks[] = {DisplayLink::k8080Bits8, DisplayLink::k8080Bits16, DisplayLink::kSerial};
struct Size {
  int width;
  int height;
};
// The delivered panels' shapes at a tenth of their size (clipping does not
// care how large a panel is; every pixel of a bigger one costs time), and edges.
constexpr Size kSizes[] = {{80, 48}, {48, 48}, {48, 80}, {1, 1}, {2, 300}, {300, 2}};
constexpr int kMaxOperations = 5000;
constexpr std::size_t kMaxBurst = 700;
constexpr std::uint8_t kHeaderCommand = 0x02;
constexpr std::uint8_t kHeaderPixels = 0x12;
constexpr std::uint8_t kWriteMemory = 0x2C;

enum Operation : std::uint8_t {
  kChipSelectLow,
  kChipSelectHigh,
  kDataLine,
  kCommandLine,
  kWrite,
  kWriteBurst,
  kRead,
  kResetLine,
  kAdvance,
  kHoldBusy,
  kParallelCommand,
  kSerialCommand,
  kSerialPixels,
  kLookAtThePanel,
  kReconfigure,
  kOperations,
};

class Harness {
 public:
  Harness(DisplayLink link, Size size)
      : chip_select_(port_b_.attach(kChipSelect, "fuzz CS")),
        data_command_(port_b_.attach(kDataCommand, "fuzz DC")),
        reset_(port_b_.attach(kReset, "fuzz reset")),
        module_(std::make_unique<qor::sim::DisplayModule>(
            clock_, log_,
            qor::sim::DisplayModule::Pins{
                {port_b_, kChipSelect}, {port_b_, kDataCommand}, {port_b_, kReset}, {port_c_, kBusy}},
            qor::sim::DisplaySetup{size.width, size.height})),
        size_(size) {
    port_b_.drive(kChipSelect, chip_select_, Drive::kHigh);
    port_b_.drive(kDataCommand, data_command_, Drive::kHigh);
    port_b_.drive(kReset, reset_, Drive::kHigh);
    module_->configure(link, size.width, size.height);
    module_->add_transaction_listener([](const qor::sim::DisplayTransaction& t) {
      if (qor::sim::format_transaction(t).find('\n') != std::string::npos) __builtin_trap();
    });
  }

  void step(ByteReader& in) {
    switch (in.u8() % kOperations) {
      case kChipSelectLow:
        line(kChipSelect, chip_select_, false);
        break;
      case kChipSelectHigh:
        line(kChipSelect, chip_select_, true);
        break;
      case kDataLine:
        line(kDataCommand, data_command_, true);
        break;
      case kCommandLine:
        line(kDataCommand, data_command_, false);
        break;
      case kWrite:
        module_->fsmc_write(in.u16(), false);
        break;
      case kWriteBurst: {
        const std::vector<std::uint8_t> bytes = in.bytes(in.u16() % kMaxBurst);
        for (std::uint8_t byte : bytes) module_->fsmc_write(byte, false);
        break;
      }
      case kRead: {
        std::uint16_t data = 0;
        (void)module_->fsmc_read(data, false);
        break;
      }
      case kResetLine:
        line(kReset, reset_, (in.u8() & 1u) != 0);
        break;
      case kAdvance:
        clock_.advance(qor::sim::from_us(in.u16()));
        break;
      case kHoldBusy:
        module_->hold_busy((in.u8() & 1u) != 0);
        break;
      case kParallelCommand: {
        const std::uint8_t command = in.u8();
        line(kChipSelect, chip_select_, false);
        line(kDataCommand, data_command_, false);
        module_->fsmc_write(command, false);
        line(kDataCommand, data_command_, true);
        for (std::uint8_t byte : in.bytes(in.u8())) module_->fsmc_write(byte, false);
        line(kChipSelect, chip_select_, true);
        break;
      }
      case kSerialCommand: {
        const std::uint8_t command = in.u8();
        line(kChipSelect, chip_select_, false);
        serial_bytes({kHeaderCommand, 0x00, command, 0x00});
        serial_bytes(in.bytes(in.u8()));
        line(kChipSelect, chip_select_, true);
        break;
      }
      case kSerialPixels: {
        line(kChipSelect, chip_select_, false);
        serial_bytes({kHeaderPixels, 0x00, kWriteMemory, 0x00});
        // Each byte is one clock: its low nibble on IO0..IO3.
        for (std::uint8_t nibble : in.bytes(in.u16() % kMaxBurst)) module_->fsmc_write(nibble, false);
        line(kChipSelect, chip_select_, true);
        break;
      }
      case kLookAtThePanel: {
        std::vector<std::uint16_t> image;
        module_->displayed(image);
        (void)module_->take_dirty();
        if (image.size() != static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height)) {
          __builtin_trap();
        }
        break;
      }
      default:
        size_ = kSizes[in.u8() % std::size(kSizes)];
        module_->configure(kLinks[in.u8() % std::size(kLinks)], size_.width, size_.height);
        break;
    }
  }

  void check() const {
    if (module_->frame_buffer().size() !=
        static_cast<std::size_t>(size_.width) * static_cast<std::size_t>(size_.height)) {
      __builtin_trap();
    }
  }

 private:
  void line(int pin, int handle, bool high) { port_b_.drive(pin, handle, high ? Drive::kHigh : Drive::kLow); }
  // Bytes on IO0 alone, most significant bit first, one clock per bit.
  void serial_bytes(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t byte : bytes) {
      for (int bit = 7; bit >= 0; --bit) module_->fsmc_write(static_cast<std::uint16_t>((byte >> bit) & 1u), false);
    }
  }

  qor::sim::VirtualClock clock_;
  qor::sim::SimLog log_{clock_};
  qor::sim::GpioPort port_b_{'B', log_, qor::sim::ClockGate::always_on()};
  qor::sim::GpioPort port_c_{'C', log_, qor::sim::ClockGate::always_on()};
  int chip_select_;
  int data_command_;
  int reset_;
  std::unique_ptr<qor::sim::DisplayModule> module_;
  Size size_;
};

}  // namespace

// Input: byte 0 the link, byte 1 the panel size, then operations, each an
// operation byte and its arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const DisplayLink link = kLinks[in.u8() % std::size(kLinks)];
  Harness harness(link, kSizes[in.u8() % std::size(kSizes)]);
  for (int n = 0; n < kMaxOperations && !in.done(); ++n) harness.step(in);
  harness.check();
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  // Commands with their parameter bytes, as the firmware sends them.
  const std::vector<std::vector<std::uint8_t>> commands = {
      {0x2A, 0x00, 0x10, 0x00, 0x4F},                                            // window columns
      {0x2B, 0x00, 0x08, 0x00, 0x2F},                                            // window rows
      {0x75, 0x00, 0x08, 0x00, 0x08, 0x10, 0x07, 0xE0, 0xFF, 0xF7},              // font settings
      {0x83, 0x00, 0x10, 0x00, 0x10, 0xD6, 0xC7, 0xC4, 0xDC, 'Q', 'R'},          // 32-pixel text
      {0x81, 0x00, 0x00, 0x00, 0x00, 'A', 'B', 'C'},                             // 16-pixel text
      {0xB0, 0x00, 0x05, 0x00, 0x05, 0x00, 0x30, 0x00, 0x20, 0x03, 0xF8, 0x00},  // line
      {0xB1, 0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 0x00, 0x1F},                    // circle
      {0xB2, 0x00, 0x01, 0x00, 0x01, 0x00, 0x3E, 0x00, 0x1E, 0x07, 0xE0},        // rectangle
      {0x12, 0x01},
      {0x12, 0x00},
      {0x20, 0x32},
      {0xAD, 0x01},
      {0x5A, 0x00},
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::size_t link = 0; link < std::size(kLinks); ++link) {
    for (std::uint8_t size : {std::uint8_t{2}, std::uint8_t{0}}) {
      ByteWriter seed;
      seed.u8(static_cast<std::uint8_t>(link)).u8(size);
      const bool serial = kLinks[link] == DisplayLink::kSerial;
      for (const auto& command : commands) {
        seed.u8(serial ? kSerialCommand : kParallelCommand)
            .u8(command[0])
            .u8(static_cast<std::uint8_t>(command.size() - 1));
        seed.bytes(std::vector<std::uint8_t>(command.begin() + 1, command.end()));
        seed.u8(kAdvance).u16(500);
      }
      if (serial) {
        seed.u8(kSerialPixels).u16(64);
        for (int i = 0; i < 64; ++i) seed.u8(static_cast<std::uint8_t>(i));
      } else {
        // The stream command, then pixel bytes on the data line, and a read of the version.
        seed.u8(kChipSelectLow).u8(kCommandLine).u8(kWrite).u16(kWriteMemory).u8(kDataLine);
        seed.u8(kWriteBurst).u16(64);
        for (int i = 0; i < 64; ++i) seed.u8(static_cast<std::uint8_t>(i * 5));
        seed.u8(kChipSelectHigh);
        seed.u8(kChipSelectLow).u8(kCommandLine).u8(kWrite).u16(0x01).u8(kDataLine).u8(kRead).u8(kRead).u8(kRead);
        seed.u8(kChipSelectHigh);
      }
      seed.u8(kLookAtThePanel);
      seeds.push_back(seed.data());
    }
  }
  return seeds;
}
