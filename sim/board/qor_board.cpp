#include "sim/board/qor_board.h"

#include <cstdio>

#include "sim/board/memory_map.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kApb2GpioEnable[7] = {1u << 2, 1u << 3, 1u << 4, 1u << 5, 1u << 6, 1u << 7, 1u << 8};
constexpr std::uint32_t kApb2AfioEnable = 1u << 0;
constexpr std::uint32_t kApb2Usart1Enable = 1u << 14;
constexpr std::uint32_t kApb1Tim2Enable = 1u << 0;
constexpr std::uint32_t kApb1Tim3Enable = 1u << 1;
constexpr std::uint32_t kAhbDma2Enable = 1u << 1;
constexpr std::uint32_t kAhbFsmcEnable = 1u << 8;
constexpr std::uint32_t kAhbSdioEnable = 1u << 10;

// Pins of the board.
constexpr int kKeyModePin = 0;                              // PA0
constexpr int kKeyStepPin = 13;                             // PC13
constexpr int kConsoleTxPin = 9;                            // PA9
constexpr int kDisplayResetPin = 5;                         // PB5
constexpr int kTouchSclPin = 10;                            // PB10
constexpr int kTouchSdaPin = 11;                            // PB11
constexpr int kTouchResetPin = 8;                           // PB8
constexpr int kTouchIrqPin = 9;                             // PB9
constexpr int kSdClockPin = 12;                             // PC12
constexpr int kSdCommandPin = 2;                            // PD2
constexpr std::array<int, 4> kSdDataPins = {8, 9, 10, 11};  // PC8..PC11
constexpr int kSdioDmaChannel = 4;                          // DMA2 channel 4 serves the SDIO

std::array<std::unique_ptr<GpioPort>, 7> make_ports(SimLog& log, const Rcc& rcc) {
  std::array<std::unique_ptr<GpioPort>, 7> ports;
  for (int i = 0; i < kGpioPorts; ++i) {
    ports[static_cast<std::size_t>(i)] =
        std::make_unique<GpioPort>(static_cast<char>('A' + i), log, rcc.gate(ClockBus::kApb2, kApb2GpioEnable[i]));
  }
  return ports;
}

std::array<GpioPort*, 7> raw(const std::array<std::unique_ptr<GpioPort>, 7>& ports) {
  std::array<GpioPort*, 7> pointers{};
  for (std::size_t i = 0; i < ports.size(); ++i) pointers[i] = ports[i].get();
  return pointers;
}

}  // namespace

QorBoard::QorBoard()
    : log_(clock_),
      bus_(clock_, tree_),
      cpu_(clock_, tree_, bus_, nvic_),
      scb_(nvic_),
      systick_(clock_, tree_, nvic_),
      dwt_(clock_, tree_, scb_),
      rcc_(clock_, tree_, log_),
      flash_(clock_, tree_, log_),
      ports_(make_ports(log_, rcc_)),
      afio_(rcc_.gate(ClockBus::kApb2, kApb2AfioEnable)),
      exti_(ClockGate::always_on(), afio_, nvic_, raw(ports_)),
      tim2_("tim2", kTim2Irq, clock_, tree_, rcc_.gate(ClockBus::kApb1, kApb1Tim2Enable), nvic_, log_),
      tim3_("tim3", kTim3Irq, clock_, tree_, rcc_.gate(ClockBus::kApb1, kApb1Tim3Enable), nvic_, log_),
      usart1_("usart1", kUsart1Irq, clock_, tree_, rcc_.gate(ClockBus::kApb2, kApb2Usart1Enable), nvic_, gpio('A'),
              kConsoleTxPin, log_),
      keys_(clock_, gpio('A'), kKeyModePin, gpio('C'), kKeyStepPin),
      console_(clock_),
      fsmc_(clock_, tree_, rcc_.gate(ClockBus::kAhb, kAhbFsmcEnable),
            Fsmc::Ports{gpio('B'), gpio('D'), gpio('E'), gpio('G')}),
      display_(clock_, log_, DisplayModule::Pins{gpio('B'), gpio('C')}),
      dma2_("dma2", kDma2ChannelIrqs, rcc_.gate(ClockBus::kAhb, kAhbDma2Enable), nvic_, log_),
      sdio_(kSdioIrq, clock_, tree_, rcc_.gate(ClockBus::kAhb, kAhbSdioEnable), nvic_, log_,
            SdioPins{&gpio('C'), kSdClockPin, &gpio('D'), kSdCommandPin, &gpio('C'), kSdDataPins}, dma2_,
            kSdioDmaChannel),
      broken_i2c_slave_(gpio('B'), kTouchSdaPin) {
  // First: the window of the display's bus cycles, the busiest one outside the peripherals.
  bus_.map(kFsmcBank1Base, kFsmcBank1Size, fsmc_.bank1(), BusPort::kOwn);
  bus_.set_fast_write(kFsmcBank1Base, &Fsmc::bank1_write, &fsmc_);
  bus_.map(kFsmcRegistersBase, kFsmcRegistersSize, fsmc_, BusPort::kAhb);
  bus_.map(kRccBase, kPeripheralWindow, rcc_, BusPort::kAhb);
  bus_.map(kFlashInterfaceBase, kPeripheralWindow, flash_, BusPort::kAhb);
  for (int i = 0; i < kGpioPorts; ++i) {
    bus_.map(gpio_base(i), kPeripheralWindow, *ports_[static_cast<std::size_t>(i)], BusPort::kApb2);
  }
  bus_.map(kAfioBase, kPeripheralWindow, afio_, BusPort::kApb2);
  bus_.map(kExtiBase, kPeripheralWindow, exti_, BusPort::kApb2);
  bus_.map(kTim2Base, kPeripheralWindow, tim2_, BusPort::kApb1);
  bus_.map(kTim3Base, kPeripheralWindow, tim3_, BusPort::kApb1);
  bus_.map(kUsart1Base, kPeripheralWindow, usart1_, BusPort::kApb2);
  bus_.map(kDma2Base, kPeripheralWindow, dma2_, BusPort::kAhb);
  bus_.map(kSdioBase, kPeripheralWindow, sdio_, BusPort::kAhb);
  bus_.map(kNvicBase, kNvicSize, nvic_, BusPort::kPpb);
  bus_.map(kScbBase, Scb::kWindow, scb_, BusPort::kPpb);
  bus_.map(kSysTickBase, kSysTickSize, systick_, BusPort::kPpb);
  bus_.map(kDwtBase, Dwt::kWindow, dwt_, BusPort::kPpb);
  bus_.set_cpu(&cpu_);
  scb_.set_execution_state(&cpu_);
  scb_.on_demcr_change([this] { dwt_.rebase(); });

  tree_.on_change([this] {
    bus_.update_costs();
    systick_.clock_changed();
    dwt_.rebase();
    fsmc_.clock_changed();
    tim2_.rebase();
    tim3_.rebase();
  });
  rcc_.on_gate_change([this] {
    for (auto& port : ports_) port->clock_changed();
    fsmc_.pins_changed();
    tim2_.rebase();
    tim3_.rebase();
  });
  rcc_.on_reset([this](ClockBus bus, std::uint32_t mask) {
    if (bus == ClockBus::kApb1 && (mask & kApb1Tim2Enable)) tim2_.reset();
    if (bus == ClockBus::kApb1 && (mask & kApb1Tim3Enable)) tim3_.reset();
    if (bus == ClockBus::kApb2 && (mask & kApb2AfioEnable)) afio_.reset();
  });

  // The FSMC re-derives which of its signals reach the pins when a bus port is reconfigured.
  for (char letter : {'D', 'E', 'G'}) gpio(letter).on_config_change([this] { fsmc_.pins_changed(); });
  fsmc_.attach_region4(&display_);
  set_panel(&display_);

  usart1_.on_transmit([this](std::uint8_t byte) { console_.put(byte); });

  // The touch controller's I2C lines have their pull-ups on the touch panel's
  // cable; a slave answers the master's clock at once, so polls of them are
  // never skipped (the acknowledge wait counts its samples).
  GpioPort& port_b = gpio('B');
  for (int pin : {kTouchSclPin, kTouchSdaPin}) {
    port_b.drive(pin, port_b.attach(pin, "touch bus pull-up", true), Drive::kPullUp);
  }
  // The display module's reset input, observed for tests and the log.
  port_b.on_change(kDisplayResetPin, [this](int, bool level) {
    display_reset_.push_back(LevelChange{clock_.now(), level});
    log_.note("board", std::string("display reset line PB5 ") + (level ? "high" : "low"));
  });

  add_counters("gpio", gpio_counters_);
  add_counters("exti", exti_);
  add_counters("tim2", tim2_);
  add_counters("tim3", tim3_);
  add_counters("usart1", usart1_);
  add_counters("fsmc", fsmc_);
  add_counters("display", display_);
  add_counters("sdio", sdio_);
  add_counters("dma2", dma2_);
  add_counters("keys", keys_);

  Bus::set_active(&bus_);
  NativeCpu::set_active(&cpu_);
}

QorBoard::~QorBoard() {
  if (Bus::active() == &bus_) Bus::set_active(nullptr);
  if (NativeCpu::active() == &cpu_) NativeCpu::set_active(nullptr);
}

Counters GpioCounters::counters() const {
  Counters sum = ports_.front()->counters();
  for (std::size_t port = 1; port < ports_.size(); ++port) {
    const Counters more = ports_[port]->counters();
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i].second += more[i].second;
  }
  return sum;
}

std::vector<std::pair<std::string, Counters>> QorBoard::counters() const {
  std::vector<std::pair<std::string, Counters>> all;
  for (const auto& [device, source] : counter_sources_) all.emplace_back(device, source->counters());
  return all;
}

void QorBoard::attach_touch(TouchModel model) {
  if (model == TouchModel::kResistive) {
    resistive_panel_ = std::make_unique<ResistivePanel>(clock_);
    set_touch_input(resistive_panel_.get());
    // The module's controller hands the touch commands to its panel read-out.
    ResistivePanel* panel = resistive_panel_.get();
    CommandEngine& engine = display_.engine();
    for (std::uint8_t command : {ResistivePanel::kCmdStatus, ResistivePanel::kCmdPosition}) {
      engine.set_read_handler(command,
                              [panel, command](std::span<std::uint8_t> out) { return panel->reply(command, out); });
    }
    engine.set_write_handler(ResistivePanel::kCmdAcknowledge, [panel](const std::uint8_t* data, std::size_t length) {
      panel->write(ResistivePanel::kCmdAcknowledge, std::span<const std::uint8_t>(data, length));
    });
    add_counters("resistive_panel", *resistive_panel_);
    return;
  }
  touch_controller_ = make_touch_controller(
      model, clock_, TouchPins{gpio('B'), kTouchSclPin, kTouchSdaPin, kTouchResetPin, kTouchIrqPin});
  if (!touch_controller_) return;
  set_touch_input(touch_controller_.get());
  add_counters(touch_controller_->name(), *touch_controller_);
}

void QorBoard::insert_card(std::unique_ptr<SdCard> card) {
  if (card_) remove_card();
  card_ = std::move(card);
  sdio_.attach_card(card_.get());
  if (card_) {
    log_.note("board", std::string("card inserted: ") + card_type_name(card_->type()) + ", " +
                           std::to_string(card_->capacity()) + " bytes");
  }
}

std::unique_ptr<SdCard> QorBoard::remove_card() {
  sdio_.attach_card(nullptr);
  if (!card_) return nullptr;
  std::string error;
  if (!write_back_card(error)) log_.warn("board", error);
  log_.note("board", "card removed");
  return std::move(card_);
}

bool QorBoard::write_back_card(std::string& error) {
  if (!card_writeback_ || !card_) return true;
  return card_->image().write_back(error);
}

void QorBoard::stop_at(Ticks when, int exit_code, std::string reason) {
  clock_.schedule_at(when, [exit_code, reason = std::move(reason)] { throw SimulationStop{exit_code, reason}; });
}

bool QorBoard::load_image(const m3::ElfImage& image, std::string& error) {
  if (core_) {
    error = "an image is loaded already";
    return false;
  }
  core_ = std::make_unique<m3::CortexM3>(m3::CortexM3::Board{clock_, tree_, bus_, nvic_, scb_, flash_, log_});
  for (const m3::ElfSegment& segment : image.segments) {
    if (!core_->load(segment.address, segment.bytes.data(), segment.bytes.size())) {
      char text[128];
      std::snprintf(text, sizeof text, "the segment at 0x%08X (%zu bytes) lies outside flash and SRAM", segment.address,
                    segment.bytes.size());
      error = text;
      core_.reset();
      return false;
    }
  }
  // The core takes exceptions between its instructions, not at bus accesses.
  bus_.set_cpu(nullptr);
  scb_.set_execution_state(core_.get());
  dma2_.set_memory(core_->memory_port());
  core_->on_stop([this](const std::string& reason) {
    for (const auto& listener : core_stop_listeners_) listener(reason);
  });
  power_up_sram_.resize(m3::kSramSize);
  core_->read_memory(m3::kSramBase, power_up_sram_.data(), power_up_sram_.size());
  return true;
}

void QorBoard::power_on_reset() {
  // Peripherals first, with their request lines; the clocks and gates after
  // them, which every model re-derives its rates from; the NVIC last, so that
  // only lines still asserted stay pending.
  usart1_.reset();
  tim2_.reset();
  tim3_.reset();
  sdio_.reset();
  dma2_.reset();
  exti_.reset();
  afio_.reset();
  flash_.reset();
  fsmc_.reset();
  systick_.reset();
  dwt_.reset();
  scb_.reset();
  for (auto& port : ports_) port->reset();
  rcc_.reset();
  nvic_.reset();
  // The devices on the board's supply.
  display_.reset();
  if (touch_controller_) touch_controller_->power_on();
  if (resistive_panel_) resistive_panel_->power_on();
  if (card_) card_->power_cycle();
  if (core_) {
    core_->write_memory(m3::kSramBase, power_up_sram_.data(), power_up_sram_.size());
    core_->reset();
  } else {
    cpu_.reset();
  }
  bus_.forget_last_access();
  log_.note("board", "power-on reset");
}

SimulationStop QorBoard::run_image() {
  try {
    core_->reset();
    core_->run();
  } catch (const SimulationStop& stop) {
    return stop;
  }
}

SimulationStop QorBoard::run(const FirmwareEntry& firmware) {
  load(firmware);
  try {
    firmware.system_init();
    firmware.main();
  } catch (const SimulationStop& stop) {
    return stop;
  }
  return SimulationStop{1, "main returned"};
}

}  // namespace qor::sim
