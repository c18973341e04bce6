/*
 * Builds the whole simulated board and runs it, either with a host build's firmware on the native
 * CPU or with an ARM image on the Cortex-M3 core. The constructor wires the models together and
 * enters them in two lists: parts_ carries bus windows, resets, clock changes and counters, and
 * state_ carries what a snapshot holds. Both ways of running end in a SimulationStop, often thrown
 * from a clock event and caught in the run loops here. Work that needs the board at rest is queued
 * and run by those loops between bus accesses or instructions. Saving walks state_ in registration
 * order, and restoring checks a snapshot against the same layout before it touches the models.
 */
#include "sim/board/qor_board.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/board/memory_map.h"

namespace qor::sim {
namespace {

// The image's identity: a hash of its load segments, addresses and bytes.
std::string image_hash(const m3::ElfImage& image) {
  // The address goes in before each segment's bytes, so the same bytes loaded elsewhere, or the
  // same segments in another order, give another identity.
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  for (const m3::ElfSegment& segment : image.segments) {
    const std::uint32_t address = segment.address;
    XXH3_64bits_update(state, &address, sizeof address);
    XXH3_64bits_update(state, segment.bytes.data(), segment.bytes.size());
  }
  const std::uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  char text[24];
  // Leading zeros are kept, so the text has 16 digits whatever the hash; with the terminator that
  // is 17 of the 24 characters. restore() compares these strings.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A peripheral whose row names no RCC enable bit gets a gate that is open all the time, so models
// need no special case for it.
ClockGate gate_of(const Rcc& rcc, const PeripheralInfo& info) {
  return info.gate ? rcc.gate(info.gate->bus, info.gate->mask) : ClockGate::always_on();
}

constexpr int kSdioDmaChannel = 4;  // DMA2 channel 4 serves the SDIO

// The letter must lie in 'A' to 'G', as it is turned straight into an index: 'A' gives 0 and 'G'
// gives 6. Nothing checks it.
GpioPort& port_of(const std::array<std::unique_ptr<GpioPort>, 7>& ports, char letter) {
  return *ports[static_cast<std::size_t>(letter - 'A')];
}

// Each port takes its gate from the RCC, so the RCC must be constructed before this runs. The
// ports live on the heap, which keeps their addresses fixed for the models that hold references or
// pointers to them.
std::array<std::unique_ptr<GpioPort>, 7> make_ports(SimLog& log, const Rcc& rcc) {
  std::array<std::unique_ptr<GpioPort>, 7> ports;
  for (int i = 0; i < kGpioPorts; ++i) {
    ports[static_cast<std::size_t>(i)] =
        std::make_unique<GpioPort>(static_cast<char>('A' + i), log, gate_of(rcc, gpio_info(i)));
  }
  return ports;
}

// Tests build boards in numbers: the touch pins share one port, as the touch model's wiring takes them.
static_assert(kTouchSclPin.port == kTouchSdaPin.port && kTouchSclPin.port == kTouchResetPin.port &&
              kTouchSclPin.port == kTouchIrqPin.port);

DisplayModule::Line line_of(const std::array<std::unique_ptr<GpioPort>, 7>& ports, const BoardPin& pin) {
  return {port_of(ports, pin.port), pin.pin};
}

std::array<GpioPort*, 7> raw(const std::array<std::unique_ptr<GpioPort>, 7>& ports) {
  std::array<GpioPort*, 7> pointers{};
  for (std::size_t i = 0; i < ports.size(); ++i) pointers[i] = ports[i].get();
  return pointers;
}

}  // namespace

// Members are built in the order the class declares them, whatever the order written here. That
// order matters: the RCC comes before every model that takes a gate from it, and the ports come
// before the models that are handed pins. Moving a declaration in the header can pass an unbuilt
// model to another one's constructor.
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
      afio_(gate_of(rcc_, kAfio)),
      exti_(gate_of(rcc_, kExti), afio_, nvic_, raw(ports_)),
      tim2_(kTim2.name, kTim2.irq, clock_, tree_, gate_of(rcc_, kTim2), nvic_, log_),
      tim3_(kTim3.name, kTim3.irq, clock_, tree_, gate_of(rcc_, kTim3), nvic_, log_),
      usart1_(kUsart1.name, kUsart1.irq, clock_, tree_, gate_of(rcc_, kUsart1), nvic_, gpio(kConsoleTxPin.port),
              kConsoleTxPin.pin, log_),
      keys_(clock_, gpio(kKeyModePin.port), kKeyModePin.pin, gpio(kKeyStepPin.port), kKeyStepPin.pin),
      console_(clock_),
      fsmc_(clock_, tree_, gate_of(rcc_, kFsmc), Fsmc::Ports{gpio('B'), gpio('D'), gpio('E'), gpio('G')}),
      display_(clock_, log_,
               DisplayModule::Pins{line_of(ports_, kDisplayChipSelectPin), line_of(ports_, kDisplayDcPin),
                                   line_of(ports_, kDisplayResetPin), line_of(ports_, kDisplayBusyPin)}),
      dma2_(kDma2.name, kDma2ChannelIrqs, gate_of(rcc_, kDma2), nvic_, log_),
      sdio_(kSdio.irq, clock_, tree_, gate_of(rcc_, kSdio), nvic_, log_,
            SdioPins{&gpio(kSdClockPin.port), kSdClockPin.pin, &gpio(kSdCommandPin.port), kSdCommandPin.pin,
                     &gpio(kSdDataPort), kSdDataPins},
            dma2_, kSdioDmaChannel),
      broken_i2c_slave_(gpio(kTouchSdaPin.port), kTouchSdaPin.pin) {
  // In bus order; the FSMC's bank 1 window, the busiest one outside the
  // peripherals, first. The clocks and the interrupt controller reset on
  // their own, after the others (see power_on_reset).
  parts_.add(kFsmcBank1, fsmc_, fsmc_.bank1(), {});
  // This row takes the overload with a separate window and carries no hooks. The next row is the
  // same model and has them, so one board event reaches the FSMC once and not twice.
  parts_.add(kFsmc, fsmc_,
             {.reset = &Fsmc::reset, .clock_changed = &Fsmc::clock_changed, .gate_changed = &Fsmc::pins_changed});
  parts_.add(kRcc, rcc_);
  parts_.add(kFlashInterface, flash_, {.reset = &FlashInterface::reset});
  for (int i = 0; i < kGpioPorts; ++i) {
    // The port's clock_changed is deliberately in the gate_changed slot: it runs when an RCC
    // enable bit changes, and a change of the clock tree alone does not call it.
    parts_.add(gpio_info(i), *ports_[static_cast<std::size_t>(i)],
               {.reset = &GpioPort::reset, .gate_changed = &GpioPort::clock_changed});
  }
  parts_.add(kAfio, afio_, {.reset = &Afio::reset});
  parts_.add(kExti, exti_, {.reset = &Exti::reset});
  // A timer's rate depends on both the clock tree and its enable bit, so both events lead to the
  // same rebase.
  const PeripheralHooks<GeneralTimer> timer{
      .reset = &GeneralTimer::reset, .clock_changed = &GeneralTimer::rebase, .gate_changed = &GeneralTimer::rebase};
  parts_.add(kTim2, tim2_, timer);
  parts_.add(kTim3, tim3_, timer);
  parts_.add(kUsart1, usart1_, {.reset = &Usart::reset});
  parts_.add(kDma2, dma2_, {.reset = &DmaController::reset});
  parts_.add(kSdio, sdio_, {.reset = &SdioController::reset});
  parts_.add(kNvic, nvic_);
  parts_.add(kScb, scb_, {.reset = &Scb::reset});
  parts_.add(kSysTick, systick_, {.reset = &SysTick::reset, .clock_changed = &SysTick::clock_changed});
  parts_.add(kDwt, dwt_, {.reset = &Dwt::reset, .clock_changed = &Dwt::rebase});
  // The statistics, in their own order: the GPIO ports added up as one.
  parts_.add_counters("gpio", gpio_counters_);
  for (const auto& [name, source] :
       std::initializer_list<std::pair<const char*, const CounterSource*>>{{"exti", &exti_},
                                                                           {"tim2", &tim2_},
                                                                           {"tim3", &tim3_},
                                                                           {"usart1", &usart1_},
                                                                           {"fsmc", &fsmc_},
                                                                           {"display", &display_},
                                                                           {"sdio", &sdio_},
                                                                           {"dma2", &dma2_},
                                                                           {"keys", &keys_}}) {
    parts_.add_counters(name, *source);
  }
  // Mapping comes after the last add, since it goes through the rows present at this moment; a row
  // added below would have no window on the bus.
  parts_.map(bus_, guest_errors_);
  bus_.set_fast_write(kFsmcBank1Base, &Fsmc::bank1_write, &fsmc_);
  // The native CPU is wired in by default. load_image later takes it off the bus and hands the
  // SCB's execution state to the Cortex-M3 core.
  bus_.set_cpu(&cpu_);
  scb_.set_execution_state(&cpu_);
  // DEMCR holds the trace enable bit that the DWT depends on, so its counting is rebased when that
  // register changes.
  scb_.on_demcr_change([this] { dwt_.rebase(); });

  // The bus costs are brought up to date before the models hear of the change, so a hook that runs
  // here already finds costs that fit the new clocks.
  tree_.on_change([this] {
    bus_.update_costs();
    parts_.clock_changed();
  });
  rcc_.on_gate_change([this] { parts_.gate_changed(); });
  rcc_.on_reset([this](ClockBus bus, std::uint32_t mask) { parts_.reset_bits(bus, mask); });

  // The FSMC re-derives which of its signals reach the pins when a bus port is reconfigured.
  for (char letter : {'D', 'E', 'G'}) gpio(letter).on_config_change([this] { fsmc_.pins_changed(); });
  fsmc_.attach_region4(&display_.bus_face());
  // The display can present another bus face after a link change, so the FSMC's region 4 is
  // attached anew. restore() does the same, because the restored link may differ from the one
  // before.
  display_.on_link_change([this] { fsmc_.attach_region4(&display_.bus_face()); });
  set_panel(&display_);

  usart1_.on_transmit([this](std::uint8_t byte) { console_.put(byte); });

  // The touch controller's I2C lines have their pull-ups on the touch panel's
  // cable; a slave answers the master's clock at once, so polls of them are
  // never skipped (the acknowledge wait counts its samples).
  for (const BoardPin& line : {kTouchSclPin, kTouchSdaPin}) {
    GpioPort& port = gpio(line.port);
    port.drive(line.pin, port.attach(line.pin, "touch bus pull-up", true), Drive::kPullUp);
  }
  // The display module's reset input, observed for tests and the log.
  gpio(kDisplayResetPin.port).on_change(kDisplayResetPin.pin, [this](int, bool level) {
    display_reset_.push_back(LevelChange{clock_.now(), level});
    log_.note("board", std::string("display reset line PB5 ") + (level ? "high" : "low"));
  });

  // The stateful models in saving order; the MCU's first, then the devices on the board.
  add_state("clock_tree", tree_);
  add_state("rcc", rcc_);
  add_state("flash", flash_);
  for (int i = 0; i < kGpioPorts; ++i) {
    // Port 0 becomes "gpioa" and port 6 "gpiog". Model names and their order are part of the
    // layout hash, so renaming or moving an entry makes snapshots saved before it refuse to
    // restore.
    add_state(std::string("gpio") + static_cast<char>('a' + i), *ports_[static_cast<std::size_t>(i)]);
  }
  add_state("afio", afio_);
  add_state("exti", exti_);
  add_state("tim2", tim2_);
  add_state("tim3", tim3_);
  add_state("usart1", usart1_);
  add_state("fsmc", fsmc_);
  add_state("dma2", dma2_);
  add_state("sdio", sdio_);
  add_state("nvic", nvic_);
  add_state("scb", scb_);
  add_state("systick", systick_);
  add_state("dwt", dwt_);
  add_state("keys", keys_);
  add_state("console", console_);
  add_state("display", display_);
  add_state("broken_i2c_slave", broken_i2c_slave_);

  // The active bus and CPU are one pointer each for the whole program, so the board built last
  // takes them over from a board that is still alive.
  Bus::set_active(&bus_);
  NativeCpu::set_active(&cpu_);
}

// Whether a model can list its state is settled at compile time. One that cannot is kept by name
// in unlisted_, which makes save() refuse, while save_listed() and state_hash() go on without it.
// Either way the cached field names are dropped.
template <typename Model>
void QorBoard::add_state(std::string name, Model& model) {
  if constexpr (ListsState<Model>) {
    state_.add(std::move(name), model);
  } else {
    unlisted_.push_back(std::move(name));
  }
  layout_changed();
}

// The pointers are cleared only when they still name this board's parts; if a newer board has
// taken over, destroying this one must not disconnect it.
QorBoard::~QorBoard() {
  if (Bus::active() == &bus_) Bus::set_active(nullptr);
  if (NativeCpu::active() == &cpu_) NativeCpu::set_active(nullptr);
}

// Adds the counters up by position and keeps port A's names, so every port must return the same
// counters in the same order. With 3 in A's first counter, 4 in B's and none elsewhere, the sum's
// first entry is 7.
Counters GpioCounters::counters() const {
  Counters sum = ports_.front()->counters();
  for (std::size_t port = 1; port < ports_.size(); ++port) {
    const Counters more = ports_[port]->counters();
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i].second += more[i].second;
  }
  return sum;
}

std::vector<std::pair<std::string, Counters>> QorBoard::counters() const { return parts_.counters(); }

// The resistive panel has no pins of its own here: it is reached through commands of the display's
// engine. The other models sit on the touch pins. Each path registers counters and state under
// fixed or model names, so a second call would enter a device again.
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
    add_state("resistive_panel", *resistive_panel_);
    return;
  }
  // One port is enough for all four pins because the static_assert near the top holds them to the
  // same port.
  touch_controller_ = make_touch_controller(
      model, clock_,
      TouchPins{gpio(kTouchSclPin.port), kTouchSclPin.pin, kTouchSdaPin.pin, kTouchResetPin.pin, kTouchIrqPin.pin});
  // When the factory makes no controller for this model, the board simply stays without a touch
  // input, and nothing is registered.
  if (!touch_controller_) return;
  set_touch_input(touch_controller_.get());
  add_counters(touch_controller_->name(), *touch_controller_);
  add_state("touch", *touch_controller_);
}

// The old card is taken out first, which writes it back if that is on and frees the "sd_card"
// state name for the new one; the old card is then destroyed, as its return value is not kept. A
// null card leaves the slot empty.
void QorBoard::insert_card(std::unique_ptr<SdCard> card) {
  if (card_) remove_card();
  card_ = std::move(card);
  sdio_.attach_card(card_.get());
  if (card_) {
    add_state("sd_card", *card_);
    log_.note("board", std::string("card inserted: ") + card_type_name(card_->type()) + ", " +
                           std::to_string(card_->capacity()) + " bytes");
  }
}

bool QorBoard::insert_card_image(std::unique_ptr<SdCardImage> image, std::optional<SdCardType> type,
                                 std::string& error) {
  // The size is read here because the next statement moves the image away. The image must not be
  // null, even when a type is given, since the fallback is worked out in every case.
  const SdCardType chosen = type.value_or(card_type_.value_or(default_card_type(image->size())));
  std::unique_ptr<SdCard> card = SdCard::create(std::move(image), chosen, clock_, log_, error);
  if (!card) return false;
  insert_card(std::move(card));
  return true;
}

bool QorBoard::insert_card_file(const std::string& path, std::optional<SdCardType> type, std::string& error) {
  remove_card();
  // The write-back setting is passed as it stands at opening, so it has to be chosen before the
  // card file is put in.
  std::unique_ptr<SdCardImage> image = SdCardImage::open(path, error, card_writeback_);
  return image != nullptr && insert_card_image(std::move(image), type, error);
}

// The controller lets go of the card before ownership leaves the board, so it keeps no pointer to
// a card the caller may destroy. A failed write-back is only logged: the card is still handed back
// with its changes in it.
std::unique_ptr<SdCard> QorBoard::remove_card() {
  sdio_.attach_card(nullptr);
  if (!card_) return nullptr;
  // The card's name is in state_ or in unlisted_, depending on whether its model lists its state;
  // clearing both covers either case.
  state_.remove("sd_card");
  std::erase(unlisted_, "sd_card");
  layout_changed();
  std::string error;
  if (!write_back_card(error)) log_.warn("board", error);
  log_.note("board", "card removed");
  return std::move(card_);
}

// Having nothing to write, because write-back is off or the slot is empty, counts as success and
// leaves the error text alone.
bool QorBoard::write_back_card(std::string& error) {
  if (!card_writeback_ || !card_) return true;
  return card_->image().write_back(error);
}

// The clock event throws, and the exception unwinds through whatever is executing to the run loop
// that catches SimulationStop and returns it.
void QorBoard::stop_at(Ticks when, int exit_code, std::string reason) {
  clock_.observe_at(when, [exit_code, reason = std::move(reason)] { throw SimulationStop{exit_code, reason}; });
}

// The segments are loaded before any wiring changes. If one does not fit, the core is dropped
// again and the board still has its native CPU, so another image can be tried.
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
  // With an image the DMA's transfers must reach the same memory the core executes from, so the
  // controller gets the core's own port to it.
  dma2_.set_memory(core_->memory_port());
  // The listeners are looked up when the core stops, not now, so those added after the image was
  // loaded are called as well.
  core_->on_stop([this](const std::string& reason) {
    for (const auto& listener : core_stop_listeners_) listener(reason);
  });
  // SRAM and flash are copied while no instruction has run yet. power_on_reset writes the SRAM
  // copy back, and a restore uses the flash copy to undo programming.
  power_up_sram_.resize(m3::kSramSize);
  core_->read_memory(m3::kSramBase, power_up_sram_.data(), power_up_sram_.size());
  image_flash_.resize(m3::kFlashSize);
  core_->read_memory(m3::kFlashBase, image_flash_.data(), image_flash_.size());
  image_identity_ = image_hash(image);
  add_state("core", *core_);
  // Flash the firmware programmed; while it programmed none, the image's bytes are the state.
  state_.add("flash_array", [this](StateList& list) {
    // Saving fills the buffer with the whole flash only after a flash operation; otherwise it
    // stays empty, which keeps snapshots small. Restoring skips this and lets the list fill the
    // buffer from the snapshot.
    if (!list.restoring()) {
      programmed_flash_.clear();
      if (flash_.operations_done() != 0) {
        programmed_flash_.resize(m3::kFlashSize);
        core_->read_memory(m3::kFlashBase, programmed_flash_.data(), programmed_flash_.size());
      }
    }
    list("programmed", programmed_flash_);
    if (!list.restoring()) return;
    // There are three cases. A snapshot with programmed flash has it loaded. One without it, on a
    // board that had programmed some, gets the image's bytes back. If neither had programmed any,
    // the flash already holds the image and is left alone.
    if (!programmed_flash_.empty()) {
      core_->load(m3::kFlashBase, programmed_flash_.data(), programmed_flash_.size());
    } else if (flash_was_programmed_) {
      core_->load(m3::kFlashBase, image_flash_.data(), image_flash_.size());
    }
  });
  layout_changed();
  return true;
}

void QorBoard::power_on_reset() {
  // Peripherals first, with their request lines; the clocks and gates after
  // them, which every model re-derives its rates from; the NVIC last, so that
  // only lines still asserted stay pending.
  parts_.reset_all();
  rcc_.reset();
  nvic_.reset();
  // The devices on the board's supply.
  display_.reset();
  if (touch_controller_) touch_controller_->power_on();
  if (resistive_panel_) resistive_panel_->power_on();
  if (card_) card_->power_cycle();
  if (core_) {
    // SRAM goes back to its power-up bytes before the core restarts. The flash contents are not
    // rewritten here, so what the firmware programmed outlasts the reset.
    core_->write_memory(m3::kSramBase, power_up_sram_.data(), power_up_sram_.size());
    core_->reset();
  } else {
    cpu_.reset();
  }
  // The last access belongs to the run before the reset and must not be compared with the first
  // one after it.
  bus_.forget_last_access();
  log_.note("board", "power-on reset");
}

// The halt request makes debug_run return at the next boundary, where the run loop calls
// run_boundary_work. Work queued while no loop is running waits for the next run.
void QorBoard::at_instruction_boundary(std::function<void()> work) {
  if (!core_) {
    work();
    return;
  }
  boundary_work_.push_back(std::move(work));
  core_->request_halt();
}

void QorBoard::run_boundary_work() {
  // The work may ask for more (a save that schedules the next one).
  while (!boundary_work_.empty()) {
    // The queue is swapped out first because work may append to it, which would invalidate the
    // loop over it. If a piece of work throws, the pieces after it in this batch are dropped.
    std::vector<std::function<void()>> due;
    due.swap(boundary_work_);
    for (const auto& work : due) work();
  }
}

// debug_run also returns for halt requests, which are no reason to end: the queued work is done
// and the core goes on. Only kStopped, when the core cannot execute further, ends the loop with
// exit code 1.
SimulationStop QorBoard::resume_image() {
  try {
    for (;;) {
      const m3::DebugStop stop = core_->debug_run(false, false);
      if (stop.event == m3::DebugEvent::kStopped) return SimulationStop{1, core_->stop_reason()};
      run_boundary_work();
    }
  } catch (const SimulationStop& stop) {
    return stop;
  }
}

std::optional<SimulationStop> QorBoard::run_image_until(Ticks when) {
  // A halt request at `when` ends the run at the next instruction boundary.
  bool reached = false;
  // Boundary work halts the core too, so the flag is what tells this halt from the others.
  const VirtualClock::EventId halt = clock_.observe_at(when, [this, &reached] {
    reached = true;
    core_->request_halt();
  });
  try {
    for (;;) {
      const m3::DebugStop stop = core_->debug_run(false, false);
      run_boundary_work();
      if (stop.event == m3::DebugEvent::kStopped) {
        // The pending event refers to the local flag, so it must not outlive this call. Every
        // early return cancels it; when the time was reached it has already fired.
        clock_.cancel(halt);
        return SimulationStop{1, core_->stop_reason()};
      }
      if (reached) return std::nullopt;
    }
  } catch (const SimulationStop& stop) {
    clock_.cancel(halt);
    return stop;
  }
}

// The count is a total, not an addition: with 1000 instructions retired, 1500 runs 500 more and
// 800 returns at once. It is checked again each time debug_run comes back.
std::optional<SimulationStop> QorBoard::run_image_until_instruction(std::uint64_t count) {
  try {
    while (core_->stats().instructions < count) {
      const m3::DebugStop stop = core_->debug_run(true, true);
      run_boundary_work();
      if (stop.event == m3::DebugEvent::kStopped) return SimulationStop{1, core_->stop_reason()};
    }
  } catch (const SimulationStop& stop) {
    return stop;
  }
  return std::nullopt;
}

std::uint64_t QorBoard::retired_instructions() const { return core_ ? core_->stats().instructions : 0; }

// Only the core is reset here; the other models are taken as they stand. power_on_reset is the
// call that resets them too.
SimulationStop QorBoard::run_image() {
  core_->reset();
  return resume_image();
}

SimulationStop QorBoard::run(const FirmwareEntry& firmware) {
  load(firmware);
  // Work left over from an earlier run that ended before its clean point must not run in this one.
  clean_point_work_.clear();
  cpu_.start_firmware(firmware.system_init, firmware.main);
  return resume();
}

SimulationStop QorBoard::resume() {
  if (!cpu_.firmware_suspended()) return SimulationStop{1, "the firmware has no point to go on from"};
  try {
    // run_firmware returns true when the firmware has paused for clean-point work and false when
    // it has ended. Passing true back asks it to pause again at its next access, because some work
    // is still waiting to leave a handler.
    bool again = false;
    while (cpu_.run_firmware(again)) again = run_clean_point_work();
    // What ended the firmware is raised again here, on the main stack.
    if (const std::exception_ptr outcome = cpu_.take_firmware_outcome()) std::rethrow_exception(outcome);
  } catch (const SimulationStop& stop) {
    return stop;
  }
  return SimulationStop{1, "main returned"};
}

// ---- Snapshots ----

void QorBoard::add_state_list(std::string name, StateModels::ListFunction list) {
  state_.add(std::move(name), std::move(list));
  layout_changed();
}

void QorBoard::remove_state_list(std::string_view name) {
  state_.remove(name);
  layout_changed();
}

// Models without a state list are reported before pending closures, as they block saving at any
// moment, while closures go away once their events have run.
std::string QorBoard::save_refusal() const {
  if (!unlisted_.empty()) {
    std::string names;
    for (const std::string& name : unlisted_) names += (names.empty() ? "" : ", ") + name;
    return "the state of " + names + " is not listed yet, so the board cannot be saved";
  }
  return closure_refusal();
}

std::string QorBoard::closure_refusal() const {
  if (clock_.pending_closures() == 0) return {};
  return std::to_string(clock_.pending_closures()) + " pending clock event(s) are closures, which cannot be saved";
}

// Names, layout hash and model names are rebuilt together on the first use after layout_changed.
// New vectors are made each time, so a snapshot that shares the old model names keeps them
// unchanged.
const std::vector<std::string>& QorBoard::field_names() {
  if (!layout_names_) {
    auto names = std::make_shared<std::vector<std::string>>(state_.field_names());
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    // The terminating zero is hashed too, which marks where each name ends; otherwise "ab", "c"
    // and "a", "bc" would give the same hash.
    for (const std::string& name : *names) XXH3_64bits_update(state, name.c_str(), name.size() + 1);
    layout_hash_ = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    layout_names_ = std::move(names);
    model_names_ = std::make_shared<std::vector<std::string>>(state_.model_names());
  }
  return *layout_names_;
}

std::uint64_t QorBoard::layout_hash() {
  field_names();
  return layout_hash_;
}

bool QorBoard::save(Snapshot& snapshot, std::string& error, SnapshotUse use) {
  error = save_refusal();
  return error.empty() && save_into(snapshot, use, error);
}

bool QorBoard::save_listed(Snapshot& snapshot, std::string& error) {
  error = closure_refusal();
  return error.empty() && save_into(snapshot, SnapshotUse::kInMemory, error);
}

// Fills the snapshot part by part, reusing its buffers. When the firmware's memory cannot be saved
// it returns false with the snapshot partly filled, so the caller must not use it.
bool QorBoard::save_into(Snapshot& snapshot, SnapshotUse use, std::string& error) {
  snapshot.clock.clear();
  StateList clock_list = StateList::saver(snapshot.clock);
  clock_.list_state(clock_list);
  snapshot.state.clear();
  snapshot.field_ends.clear();
  StateList list = StateList::saver(snapshot.state, &snapshot.field_ends);
  state_.walk(list);
  // The walk writes one end for each field, so a count that differs from the cached names shows
  // that a model now lists other fields. With 200 names and 203 ends, the cache is dropped and the
  // next line builds it anew.
  if (snapshot.field_ends.size() != field_names().size()) layout_changed();
  snapshot.layout = layout_hash();
  // This must follow layout_hash(), which also refreshes model_names_ when the layout had been
  // dropped.
  snapshot.models = model_names_;
  snapshot.firmware.clear();
  if (host_firmware_ && !cpu_.save_firmware(snapshot.firmware, use == SnapshotUse::kFile, error)) return false;
  snapshot.card_present = card_ != nullptr;
  if (card_) {
    snapshot.card = card_->image().changes();
    snapshot.card_path = card_->image().path();
    snapshot.card_size = card_->image().size();
  } else {
    snapshot.card = {};
    snapshot.card_path.clear();
    snapshot.card_size = 0;
  }
  snapshot.build = executable_build_id();
  snapshot.image = image_identity_;
  // The hash comes last because it is computed from the parts filled in above.
  snapshot.hash = compute_state_hash(snapshot);
  return true;
}

namespace {

// What one list of model names has that the other lacks, for a refusal.
std::string models_missing(const std::vector<std::string>& from, const std::vector<std::string>& in) {
  std::string missing;
  for (const std::string& name : from) {
    if (std::find(in.begin(), in.end(), name) == in.end()) missing += (missing.empty() ? "" : ", ") + name;
  }
  return missing;
}

}  // namespace

bool QorBoard::restore(const Snapshot& snapshot, std::string& error) {
  // Besides comparing, this call makes sure model_names_ is filled, which the refusal text below
  // reads.
  if (snapshot.layout != layout_hash()) {
    const std::vector<std::string> none;
    const std::vector<std::string>& saved = snapshot.models ? *snapshot.models : none;
    const std::string extra = models_missing(saved, *model_names_);
    const std::string lacking = models_missing(*model_names_, saved);
    error = "the state is of a board set up otherwise";
    if (!extra.empty()) error += "; it has " + extra + ", which this board lacks";
    if (!lacking.empty()) error += "; this board has " + lacking + ", which it lacks";
    if (extra.empty() && lacking.empty()) error += " (the same models with other fields)";
    return false;
  }
  if (snapshot.card_present != (card_ != nullptr)) {
    error = snapshot.card_present ? "the state has a card in the slot; this board has none"
                                  : "the state has an empty card slot; this board has a card";
    return false;
  }
  if (snapshot.image != image_identity_) {
    error = "the state is of image " + snapshot.image + "; this board runs " + image_identity_;
    return false;
  }
  // The clock's section is kept apart from the models' so that it can be read and checked before
  // any model changes. It takes effect with apply_restored, after the models are back.
  StateList clock_list = StateList::restorer(snapshot.clock);
  clock_.list_state(clock_list);
  if (!clock_list.at_end()) {
    error = "the state's clock section has the wrong length";
    return false;
  }
  error = clock_.check_restored();
  if (!error.empty()) return false;
  if (card_ && snapshot.card_size != card_->image().size()) {
    error = "the state's card image " + snapshot.card_path + " has " + std::to_string(snapshot.card_size) +
            " bytes; the card in this board's slot (" + card_->image().path() + ") has " +
            std::to_string(card_->image().size());
    return false;
  }
  if (card_ && !card_->image().can_restore(snapshot.card, error)) return false;
  if (!host_firmware_ && !snapshot.firmware.empty()) {
    error = "the state holds a host build's firmware memory; this board has no host firmware loaded";
    return false;
  }

  // The firmware's memory goes back whole or not at all; after it nothing is refused.
  if (host_firmware_ && !cpu_.restore_firmware(snapshot.firmware, error)) return false;
  // This has to be noted before the walk, which overwrites the flash model's operation count with
  // the snapshot's; the flash_array entry needs to know what this board had done.
  flash_was_programmed_ = flash_.operations_done() != 0;
  StateList list = StateList::restorer(snapshot.state);
  state_.walk(list);
  // By now the models are partly overwritten, so this cannot be an ordinary refusal and is thrown
  // as a programming error instead.
  if (!list.at_end()) throw std::logic_error("a model's state list changed its shape between save and restore");
  clock_.apply_restored();
  if (card_) card_->image().restore(snapshot.card);
  // Derived from state, not saved.
  bus_.update_costs();
  bus_.forget_last_access();
  fsmc_.attach_region4(&display_.bus_face());
  return true;
}

// Does a full in-memory save into a scratch snapshot kept for its buffers, so it costs as much as
// a save. It bypasses save_refusal and throws only when the firmware's memory cannot be taken.
std::uint64_t QorBoard::state_hash() {
  std::string error;
  if (!save_into(hash_scratch_, SnapshotUse::kInMemory, error))
    throw std::logic_error("the firmware memory cannot be hashed now: " + error);
  return hash_scratch_.hash;
}

std::vector<std::string> QorBoard::state_diff(const Snapshot& a, const Snapshot& b) {
  if (a.layout != b.layout || a.field_ends.size() != b.field_ends.size()) {
    return {"the two states are of boards set up otherwise"};
  }
  std::vector<std::string> differ;
  if (a.clock != b.clock) differ = VirtualClock::saved_diff(a.clock, b.clock);
  const std::vector<std::string> none;
  // The names at hand are this board's, so they are used only if the snapshots have its layout;
  // for two snapshots of another board the comparison gets an empty name list.
  const std::vector<std::string>& names = a.layout == layout_hash() ? field_names() : none;
  for (std::string& name : differing_fields(names, a.state, a.field_ends, b.state, b.field_ends)) {
    differ.push_back(std::move(name));
  }
  if (a.card_present != b.card_present || !(a.card == b.card)) differ.emplace_back("card.sectors");
  if (a.firmware != b.firmware) differ.emplace_back("firmware.memory");
  return differ;
}

void QorBoard::at_clean_point(std::function<void()> work, CleanPoint where) {
  if (core_) {
    at_instruction_boundary(std::move(work));
    return;
  }
  // Work that itself calls at_clean_point is on the main stack, not on the firmware's fiber, so
  // the inner work runs at once instead of being queued.
  if (!Fiber::on_fiber()) {
    work();
    return;
  }
  clean_point_work_.push_back(CleanPointWork{std::move(work), where});
  Fiber::request_yield();
}

bool QorBoard::run_clean_point_work() {
  std::vector<CleanPointWork> due = std::move(clean_point_work_);
  // A moved-from vector may still hold something, so it is emptied explicitly; from here on the
  // queue holds only work put off by this pass.
  clean_point_work_.clear();
  const bool in_handler = cpu_.current_exception() != 0;
  for (std::size_t i = 0; i < due.size(); ++i) {
    // Work waiting for a later point keeps the work after it waiting too: it runs in the order asked.
    if (!clean_point_work_.empty() || (in_handler && due[i].where == CleanPoint::kOutsideHandlers)) {
      // In a handler, with A for any access, B for outside handlers and C for any access, A runs,
      // B is put back and C waits behind it although it could run now.
      clean_point_work_.push_back(std::move(due[i]));
      continue;
    }
    try {
      due[i].work();
    } catch (...) {
      // A throw ends the run, so the work put off and the rest of this batch are dropped and do
      // not turn up when the firmware is resumed.
      clean_point_work_.clear();
      throw;
    }
  }
  return !clean_point_work_.empty();
}

}  // namespace qor::sim
