#pragma once
// The QOR board: the STM32F103ZE's models, the devices on the board, and the
// wiring between them. One board per simulation run or per test.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board_pins.h"
#include "sim/board/console.h"
#include "sim/board/peripheral_registry.h"
#include "sim/board/snapshot.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/counters.h"
#include "sim/core/cpu.h"
#include "sim/core/sim_log.h"
#include "sim/core/state_list.h"
#include "sim/core/stop.h"
#include "sim/cortex_m3/cortex_m3.h"
#include "sim/cortex_m3/elf_image.h"
#include "sim/devices/display_module/display_module.h"
#include "sim/devices/display_module/panel_view.h"
#include "sim/devices/keys/keys.h"
#include "sim/devices/sd_card/sd_card.h"
#include "sim/devices/sd_card/sd_card_image.h"
#include "sim/devices/touch/broken_i2c_slave.h"
#include "sim/devices/touch/resistive_panel.h"
#include "sim/devices/touch/touch_controller.h"
#include "sim/devices/touch/touch_input.h"
#include "sim/mcu/afio.h"
#include "sim/mcu/dma.h"
#include "sim/mcu/dwt.h"
#include "sim/mcu/exti.h"
#include "sim/mcu/flash.h"
#include "sim/mcu/fsmc.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/scb.h"
#include "sim/mcu/sdio.h"
#include "sim/mcu/systick.h"
#include "sim/mcu/tim.h"
#include "sim/mcu/usart.h"

namespace qor::sim {

// What the board needs from a firmware build to run it.
struct FirmwareEntry {
  const NativeCpu::Handler* vectors = nullptr;
  void (*system_init)() = nullptr;
  int (*main)() = nullptr;
  // How the build saves the firmware's globals and heap; none: it cannot be saved.
  FirmwareData data{};
};

// Where a piece of work asked for with QorBoard::at_clean_point may run.
enum class CleanPoint : std::uint8_t {
  kAnyAccess,        // at the firmware's next bus access, in a handler or not
  kOutsideHandlers,  // at the first one outside every interrupt handler (a state file)
};

struct LevelChange {
  Ticks time;
  bool level;
};

// The GPIO ports' counters added up: the statistics show the board's pins as one.
class GpioCounters : public CounterSource {
 public:
  explicit GpioCounters(const std::array<std::unique_ptr<GpioPort>, 7>& ports) : ports_(ports) {}
  Counters counters() const override;

 private:
  const std::array<std::unique_ptr<GpioPort>, 7>& ports_;
};

class QorBoard {
 public:
  QorBoard();
  ~QorBoard();
  QorBoard(const QorBoard&) = delete;
  QorBoard& operator=(const QorBoard&) = delete;

  // Runs the firmware from reset (SystemInit, then main) until something stops
  // the simulation; returns why it stopped. The firmware runs on a stack of
  // its own, and at_clean_point's work runs here, between its bus accesses.
  SimulationStop run(const FirmwareEntry& firmware);
  // Goes on with the host build's firmware from where it waits: after a stop
  // that work at a clean point raised, or after its state was put back.
  SimulationStop resume();
  // Sets the vector table and the firmware's memory record without running
  // main: tests call firmware functions directly.
  void load(const FirmwareEntry& firmware) {
    host_firmware_ = true;
    cpu_.set_vector_table(firmware.vectors);
    cpu_.set_firmware_data(firmware.data);
  }
  // Runs `work` where the whole board can be saved or put back. While the
  // host build's firmware runs, that is its next bus access (see CleanPoint),
  // with the firmware suspended and `work` on the main stack; after `work`
  // the firmware goes on from wherever the board then is. A SimulationStop
  // from `work` ends the run with the firmware still suspended, so that it can
  // be saved or resumed. On the image it is the core's next instruction
  // boundary (at_instruction_boundary). Anywhere else (firmware functions a
  // test calls) `work` runs at once.
  void at_clean_point(std::function<void()> work, CleanPoint where = CleanPoint::kAnyAccess);

  // The ARM image instead of the host build: the Cortex-M3 core becomes the
  // board's CPU, the image's load segments go into its flash and SRAM. Call
  // once, before running; false with a one-line reason when the image does
  // not fit the part.
  bool load_image(const m3::ElfImage& image, std::string& error);
  // Runs the loaded image from power-on reset until something stops the simulation.
  SimulationStop run_image();
  // Runs `work` at the core's next instruction boundary (at once when the
  // image does not run): a clock event may run inside an instruction's bus
  // access, where the board cannot be saved or restored. Only run_image(),
  // resume_image() and run_image_until*() honour it.
  void at_instruction_boundary(std::function<void()> work);
  // Power-on reset of the whole board with the image loaded (a debugger's
  // `monitor reset`): every model back to its power-on state, SRAM to its
  // power-up content, the core from the vector table. The card stays in the
  // slot with its contents, the keys and fingers are the user's, and virtual
  // time goes on. Call it while the core is halted. Without an image it resets
  // the models and the native CPU; the caller starts the firmware again.
  void power_on_reset();
  // The core, once an image is loaded.
  m3::CortexM3* core() { return core_.get(); }
  // Why the core no longer executes instructions (lockup, a halt), or empty.
  std::string core_stop_reason() const { return core_ ? core_->stop_reason() : std::string(); }
  // Called when the core stops executing (a scenario's wait fails at once).
  void on_core_stop(std::function<void(const std::string&)> listener) {
    core_stop_listeners_.push_back(std::move(listener));
  }
  // Stops the simulation (from inside the firmware) when virtual time reaches `when`.
  void stop_at(Ticks when, int exit_code = 0, std::string reason = "stop time reached");

  // ---- Running the image on from where it stands (no reset) ----
  // Continues the loaded image from the board's current state (after a
  // restore, or a run that returned) until something stops the simulation. A
  // SimulationStop thrown by a clock event ends it with the board intact at
  // that event; resume_image() goes on from there.
  SimulationStop resume_image();
  // Runs the loaded image from its current state until virtual time reaches
  // `when`: it stops at the first instruction boundary at or after it, with
  // the board intact, to be saved, restored or run on. Empty when the time was
  // reached, else the stop that came first.
  std::optional<SimulationStop> run_image_until(Ticks when);
  // The same until the core has retired `count` instructions in all.
  std::optional<SimulationStop> run_image_until_instruction(std::uint64_t count);
  // The core's retired instruction count (board state), 0 without an image.
  std::uint64_t retired_instructions() const;

  // ---- Snapshots ----
  // Restore only while the CPU does not execute: between runs, or while a
  // debugger holds the core.
  // Empty when the board can be saved now, else why not (one line).
  std::string save_refusal() const;
  // The board's state into `snapshot` (its buffers are reused); false with
  // the reason when it cannot be saved now. On the host build, call it at a
  // clean point; for a file (kFile) at one outside interrupt handlers.
  bool save(Snapshot& snapshot, std::string& error, SnapshotUse use = SnapshotUse::kInMemory);
  // Test face: save() of the models that list their state, whatever the
  // others hold (tests of the mechanism on a board whose other models are idle).
  bool save_listed(Snapshot& snapshot, std::string& error);
  // Puts a snapshot of this board back: checked whole first (the models, the
  // events' owners, the card), so a refused snapshot changes nothing; false
  // with a one-line reason then.
  bool restore(const Snapshot& snapshot, std::string& error);
  // The state hash of the board as it stands (what save() would record; a
  // model that does not list its state, or a pending closure, is not in it).
  std::uint64_t state_hash();
  // The "model.field" names whose values differ between two snapshots of
  // this board, in the board's order ("clock.events", "card.sectors" for
  // those parts); one line saying so when their shapes differ.
  std::vector<std::string> state_diff(const Snapshot& a, const Snapshot& b);
  // The image's identity (hash of its loaded bytes in hex), or "host build".
  const std::string& image_identity() const { return image_identity_; }
  // A model outside the board (the scenario runner) saved with it, after the
  // board's own; remove it before it goes.
  void add_state_list(std::string name, StateModels::ListFunction list);
  void remove_state_list(std::string_view name);
  // The stateful models, in saving order.
  const StateModels& state_models() const { return state_; }

  VirtualClock& clock() { return clock_; }
  const ClockTree& clock_tree() const { return tree_; }
  SimLog& log() { return log_; }
  // The guest's accesses to the models' reserved space so far.
  const GuestErrors& guest_errors() const { return guest_errors_; }
  Bus& bus() { return bus_; }
  NativeCpu& cpu() { return cpu_; }
  Nvic& nvic() { return nvic_; }
  Scb& scb() { return scb_; }
  SysTick& systick() { return systick_; }
  Rcc& rcc() { return rcc_; }
  FlashInterface& flash() { return flash_; }
  GpioPort& gpio(char letter) { return *ports_[static_cast<std::size_t>(letter - 'A')]; }
  Afio& afio() { return afio_; }
  Exti& exti() { return exti_; }
  GeneralTimer& tim2() { return tim2_; }
  GeneralTimer& tim3() { return tim3_; }
  Usart& usart1() { return usart1_; }
  Keys& keys() { return keys_; }
  DmaController& dma2() { return dma2_; }
  SdioController& sdio() { return sdio_; }

  // The card slot. insert_card replaces any card in it; remove_card hands the
  // card back (after writing its changes to the image file when write-back is on).
  SdCard* sd_card() { return card_.get(); }
  void insert_card(std::unique_ptr<SdCard> card);
  std::unique_ptr<SdCard> remove_card();
  // Puts `image` in the slot as a card of `type`; without one, of the run's
  // card type, and without that, of the type the image's size gives. False
  // with a one-line reason (the slot then empty) when the image does not fit the type.
  bool insert_card_image(std::unique_ptr<SdCardImage> image, std::optional<SdCardType> type, std::string& error);
  // The same for the image file at `path`, opened for write-back when that is
  // on. The card in the slot comes out first: it may hold the same file locked.
  bool insert_card_file(const std::string& path, std::optional<SdCardType> type, std::string& error);
  // The run's card type (--card-type) for cards put in without one; none: by size.
  void set_card_type(std::optional<SdCardType> type) { card_type_ = type; }
  std::optional<SdCardType> card_type() const { return card_type_; }
  void set_card_writeback(bool on) { card_writeback_ = on; }
  bool card_writeback() const { return card_writeback_; }
  // Writes the card's changes back when write-back is on; false with a reason on failure.
  bool write_back_card(std::string& error);
  Console& console() { return console_; }
  Fsmc& fsmc() { return fsmc_; }
  // The display module; configure() it for the firmware's link before running.
  DisplayModule& display() { return display_; }

  // Levels of the display module's reset line (PB5) since power-up.
  const std::vector<LevelChange>& display_reset_line() const { return display_reset_; }

  Ticks now() const { return clock_.now(); }

  // Whether the core is halted (a debugger holds it): virtual time stands still
  // meanwhile. Whoever halts the core says so here; the window shows it and
  // the real-time pacer leaves the held wall time out.
  void set_halted(bool halted) {
    if (halted == halted_) return;
    halted_ = halted;
    for (const auto& listener : halt_listeners_) listener(halted);
  }
  bool halted() const { return halted_; }
  void on_halt_change(std::function<void(bool halted)> listener) { halt_listeners_.push_back(std::move(listener)); }

  // The display module's image and the touch input, once their models are attached.
  PanelView* panel() { return panel_; }
  void set_panel(PanelView* panel) { panel_ = panel; }
  TouchInput* touch_input() { return touch_input_; }
  void set_touch_input(TouchInput* input) { touch_input_ = input; }

  // The touch device on the panel cable: a capacitive controller on PB8..PB11,
  // or the display module's resistive panel. None until attached; attach once,
  // before the firmware runs. Makes it the board's touch input.
  void attach_touch(TouchModel model);
  TouchController* touch_controller() { return touch_controller_.get(); }
  ResistivePanel* resistive_panel() { return resistive_panel_.get(); }
  // The touch bus's broken slave, idle until a fault makes it hold SDA low.
  BrokenI2cSlave& broken_i2c_slave() { return broken_i2c_slave_; }

  // The models whose counters go into the run's statistics, each under its
  // name, in the order they were added. A source outlives the board's run.
  void add_counters(std::string device, const CounterSource& source) { parts_.add_counters(std::move(device), source); }
  std::vector<std::pair<std::string, Counters>> counters() const;

 private:
  VirtualClock clock_;
  ClockTree tree_;
  SimLog log_;
  GuestErrors guest_errors_{log_};
  Bus bus_;
  Nvic nvic_;
  NativeCpu cpu_;
  Scb scb_;
  SysTick systick_;
  Dwt dwt_;
  Rcc rcc_;
  FlashInterface flash_;
  std::array<std::unique_ptr<GpioPort>, 7> ports_;
  Afio afio_;
  Exti exti_;
  GeneralTimer tim2_;
  GeneralTimer tim3_;
  Usart usart1_;
  Keys keys_;
  Console console_;
  Fsmc fsmc_;
  DisplayModule display_;
  DmaController dma2_;
  SdioController sdio_;
  std::unique_ptr<SdCard> card_;
  bool card_writeback_ = false;
  std::optional<SdCardType> card_type_;
  bool halted_ = false;
  std::vector<std::function<void(bool)>> halt_listeners_;
  std::vector<LevelChange> display_reset_;
  GpioCounters gpio_counters_{ports_};
  PeripheralRegistry parts_;
  PanelView* panel_ = nullptr;
  TouchInput* touch_input_ = nullptr;
  std::unique_ptr<TouchController> touch_controller_;
  std::unique_ptr<ResistivePanel> resistive_panel_;
  BrokenI2cSlave broken_i2c_slave_;
  std::unique_ptr<m3::CortexM3> core_;
  std::vector<std::uint8_t> power_up_sram_;  // SRAM as the image left it at power-up
  std::vector<std::function<void(const std::string&)>> core_stop_listeners_;

  // Snapshots.
  template <typename Model>
  void add_state(std::string name, Model& model);
  void layout_changed() { layout_names_.reset(); }
  std::string closure_refusal() const;
  bool save_into(Snapshot& snapshot, SnapshotUse use, std::string& error);
  Snapshot hash_scratch_;
  const std::vector<std::string>& field_names();
  std::uint64_t layout_hash();
  StateModels state_;
  std::vector<std::string> unlisted_;  // models that do not list their state yet
  std::shared_ptr<const std::vector<std::string>> layout_names_;
  std::shared_ptr<const std::vector<std::string>> model_names_;
  std::uint64_t layout_hash_ = 0;
  std::string image_identity_ = "host build";
  // Flash as the image loaded it, and the programmed flash a save or restore carries.
  std::vector<std::uint8_t> image_flash_;
  std::vector<std::uint8_t> programmed_flash_;
  bool flash_was_programmed_ = false;
  bool host_firmware_ = false;  // a host build's firmware is loaded: its memory is state
  std::vector<std::function<void()>> boundary_work_;
  void run_boundary_work();
  struct CleanPointWork {
    std::function<void()> work;
    CleanPoint where;
  };
  std::vector<CleanPointWork> clean_point_work_;
  // Runs the work due at this clean point; true when some waits for a later one.
  bool run_clean_point_work();
};

}  // namespace qor::sim
