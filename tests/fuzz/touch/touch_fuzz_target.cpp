// Fuzz target of the touch controllers' I2C engines: a controller model on
// the board's pins, driven by a master that follows no rules. The input moves
// SCL, SDA, the reset and interrupt lines and the fingers, and lets time pass;
// helper operations send whole starts, stops and bytes so that streams reach
// the register files. The recorded transactions must stay consistent with
// what the engine saw.

#include <memory>

#include "fuzz_target.h"
#include "sim/core/clock.h"
#include "sim/core/sim_log.h"
#include "sim/devices/touch/touch_controller.h"
#include "sim/mcu/gpio.h"

namespace {

using qor::fuzz::ByteReader;
using qor::fuzz::ByteWriter;
using qor::sim::Drive;
using qor::sim::TouchModel;

constexpr int kScl = 10;
constexpr int kSda = 11;
constexpr int kReset = 8;
constexpr int kIrq = 9;
constexpr TouchModel kModels[] = {TouchModel::kGt911,     TouchModel::kGt911Alt, TouchModel::kFt6336,
                                  TouchModel::kFt6336Alt, TouchModel::kCst826,   TouchModel::kCst9220,
                                  TouchModel::kIcnt8952};
constexpr int kMaxOperations = 20000;

enum Operation : std::uint8_t {
  kSclLow,
  kSclRelease,
  kSdaLow,
  kSdaRelease,
  kSdaDrivenHigh,  // push-pull against a slave that may pull low
  kStart,
  kStop,
  kSendByte,
  kReadByte,
  kResetLine,
  kIrqLine,
  kAdvance,
  kFinger,
  kRecording,
  kRegisterBytes,
  kOperations,
};

class Harness {
 public:
  explicit Harness(TouchModel model)
      : scl_(port_.attach(kScl, "fuzz master")),
        sda_(port_.attach(kSda, "fuzz master")),
        reset_(port_.attach(kReset, "fuzz reset")),
        irq_(port_.attach(kIrq, "fuzz strap")) {
    for (int pin : {kScl, kSda}) port_.drive(pin, port_.attach(pin, "pull-up", true), Drive::kPullUp);
    port_.drive(kReset, reset_, Drive::kLow);
    controller_ = qor::sim::make_touch_controller(model, clock_, qor::sim::TouchPins{port_, kScl, kSda, kReset, kIrq});
  }

  bool ready() const { return controller_ != nullptr; }

  void step(ByteReader& in) {
    switch (in.u8() % kOperations) {
      case kSclLow:
        scl(false);
        break;
      case kSclRelease:
        scl(true);
        break;
      case kSdaLow:
        sda(false);
        break;
      case kSdaRelease:
        sda(true);
        break;
      case kSdaDrivenHigh:
        port_.drive(kSda, sda_, Drive::kHigh);
        break;
      case kStart:
        sda(true);
        scl(true);
        sda(false);
        scl(false);
        break;
      case kStop:
        sda(false);
        scl(true);
        sda(true);
        break;
      case kSendByte: {
        const std::uint8_t byte = in.u8();
        for (int bit = 7; bit >= 0; --bit) clock_bit(((byte >> bit) & 1u) != 0);
        clock_bit(true);  // released for the slave's acknowledge
        break;
      }
      case kReadByte: {
        for (int bit = 0; bit < 8; ++bit) clock_bit(true);
        clock_bit((in.u8() & 1u) != 0);  // ACK (0) or NACK (1)
        break;
      }
      case kResetLine:
        port_.drive(kReset, reset_, (in.u8() & 1u) ? Drive::kHigh : Drive::kLow);
        break;
      case kIrqLine: {
        static constexpr Drive kStraps[] = {Drive::kNone, Drive::kLow, Drive::kHigh};
        port_.drive(kIrq, irq_, kStraps[in.u8() % 3]);
        break;
      }
      case kAdvance:
        clock_.advance(qor::sim::from_us(in.u16()));
        break;
      case kFinger: {
        const int id = in.u8() % (qor::sim::TouchController::kMaxFingers + 1);
        const int x = static_cast<std::int16_t>(in.u16());
        const int y = static_cast<std::int16_t>(in.u16());
        if ((in.u8() & 1u) != 0) {
          controller_->set_finger(id, x, y);
        } else {
          controller_->lift_finger(id);
        }
        break;
      }
      case kRecording: {
        const std::uint8_t how = in.u8();
        controller_->bus().record_transactions((how & 1u) != 0);
        if ((how & 2u) != 0) controller_->bus().clear_transactions();
        break;
      }
      default:
        controller_->bus().set_register_bytes(1 + (in.u8() & 1));
        break;
    }
  }

  void check() const {
    for (const auto& transaction : controller_->bus().transactions()) {
      if (!transaction.acknowledged && !transaction.bytes.empty()) __builtin_trap();
    }
  }

 private:
  void scl(bool high) { port_.drive(kScl, scl_, high ? Drive::kNone : Drive::kOpenDrainLow); }
  void sda(bool high) { port_.drive(kSda, sda_, high ? Drive::kNone : Drive::kOpenDrainLow); }
  void clock_bit(bool high) {
    sda(high);
    clock_.advance(qor::sim::from_us(2));
    scl(true);
    clock_.advance(qor::sim::from_us(2));
    scl(false);
  }

  qor::sim::VirtualClock clock_;
  qor::sim::SimLog log_{clock_};
  qor::sim::GpioPort port_{'B', log_, qor::sim::ClockGate::always_on()};
  int scl_;
  int sda_;
  int reset_;
  int irq_;
  std::unique_ptr<qor::sim::TouchController> controller_;
};

}  // namespace

// Input: byte 0 the controller model, then operations, each an operation byte
// and its arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  Harness harness(kModels[in.u8() % std::size(kModels)]);
  if (!harness.ready()) __builtin_trap();
  for (int n = 0; n < kMaxOperations && !in.done(); ++n) harness.step(in);
  harness.check();
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  // Address bytes (write form) and register widths of the models.
  struct Chip {
    std::uint8_t address;
    bool wide_registers;
    std::uint16_t status_register;
  };
  constexpr Chip kChips[] = {{0xBA, true, 0x814E}, {0x28, true, 0x814E}, {0x70, false, 0x02}, {0x90, false, 0x02},
                             {0x2A, false, 0x02},  {0xB4, true, 0xD000}, {0x90, true, 0x1001}};
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::size_t model = 0; model < std::size(kChips); ++model) {
    const Chip& chip = kChips[model];
    ByteWriter seed;
    seed.u8(static_cast<std::uint8_t>(model)).u8(kRecording).u8(1);
    seed.u8(kIrqLine).u8(model == 1 ? 2 : 1).u8(kResetLine).u8(1).u8(kAdvance).u16(60000);
    seed.u8(kFinger).u8(0).u16(300).u16(200).u8(1).u8(kAdvance).u16(20000);
    // Register pointer, a stop, then a read of six bytes; then a write of zero to the status.
    auto pointer = [&](ByteWriter& w) {
      w.u8(kStart).u8(kSendByte).u8(chip.address);
      if (chip.wide_registers) w.u8(kSendByte).u8(static_cast<std::uint8_t>(chip.status_register >> 8));
      w.u8(kSendByte).u8(static_cast<std::uint8_t>(chip.status_register));
    };
    pointer(seed);
    seed.u8(kStop).u8(kStart).u8(kSendByte).u8(static_cast<std::uint8_t>(chip.address | 1u));
    for (int i = 0; i < 5; ++i) seed.u8(kReadByte).u8(0);
    seed.u8(kReadByte).u8(1).u8(kStop);
    pointer(seed);
    seed.u8(kSendByte).u8(0).u8(kStop);
    seed.u8(kFinger).u8(0).u16(0).u16(0).u8(0).u8(kAdvance).u16(20000).u8(kRecording).u8(3);
    seeds.push_back(seed.data());
  }
  return seeds;
}
