/*
 * Writes chosen groups of board signals to a VCD file. The constructor puts out the header, takes
 * the starting levels and hooks itself to the pins and, for the SD group, to the SDIO bus. Changes
 * reach write() in time order, through the timeline when SD tokens are traced; it collects those
 * of one board step, and settle() writes what differs from the file once a later time arrives.
 * Window ends and group switches wait in switches_ and are applied between steps. finish() writes
 * out the last step and closes the file, after which changes are ignored.
 */
#include "sim/front/vcd_writer.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <sstream>
#include <string_view>

namespace qor::sim {
namespace {

struct PinSignal {
  std::string name;
  char port;
  int pin;
};

// A group's wires, and the buses among them (consecutive wires, bit 0 first).
struct BusLayout {
  std::string name;
  // Counted within the group's own pins; the constructor adds the number of the group's first
  // wire.
  std::size_t first;
  std::size_t width;
};
struct GroupLayout {
  std::vector<PinSignal> pins;
  std::vector<BusLayout> buses;
};

// The link makes no difference to these pins; the parameter is there to fit VcdGroup::layout.
GroupLayout i2c_pins(DisplayLink) {
  return {{{"scl", kTouchSclPin.port, kTouchSclPin.pin},
           {"sda", kTouchSdaPin.port, kTouchSdaPin.pin},
           {"touch_reset", kTouchResetPin.port, kTouchResetPin.pin},
           {"touch_int", kTouchIrqPin.port, kTouchIrqPin.pin}},
          {}};
}

GroupLayout key_pins(DisplayLink) {
  return {{{"key_mode", kKeyModePin.port, kKeyModePin.pin}, {"key_step", kKeyStepPin.port, kKeyStepPin.pin}}, {}};
}

// The module's lines and those of the link in use: the 8080 strobes with 8 or
// 16 data lines, or the serial link's clock (the write strobe) and IO0..IO3 (D0..D3).
GroupLayout display_pins(DisplayLink link) {
  GroupLayout layout;
  std::vector<PinSignal>& pins = layout.pins;
  pins = {{"lcd_cs", kDisplayChipSelectPin.port, kDisplayChipSelectPin.pin},
          {"lcd_dc", kDisplayDcPin.port, kDisplayDcPin.pin}};
  const bool serial = link == DisplayLink::kSerial;
  pins.push_back({serial ? "lcd_clk" : "lcd_nwe", kFsmcNwe.port, kFsmcNwe.pin});
  if (!serial) pins.push_back({"lcd_noe", kFsmcNoe.port, kFsmcNoe.pin});
  const std::size_t lines = serial ? 4 : link == DisplayLink::k8080Bits8 ? 8 : 16;
  const std::string data = serial ? "lcd_io" : "lcd_d";
  // The bus goes in before its data pins, while pins.size() is still the index of the first one: 3
  // on the serial link (after cs, dc, clk), 4 on the 8080 links, which also have noe.
  layout.buses.push_back({data, pins.size(), lines});
  for (std::size_t i = 0; i < lines; ++i) {
    pins.push_back({data + std::to_string(i), kFsmcDataPins[i].port, kFsmcDataPins[i].pin});
  }
  pins.push_back({"lcd_busy", kDisplayBusyPin.port, kDisplayBusyPin.pin});
  pins.push_back({"lcd_reset", kDisplayResetPin.port, kDisplayResetPin.pin});
  return layout;
}

// Laid out from the bus tokens, see SdBusTrace; the pins are those of the SDIO.
GroupLayout sd_lines(DisplayLink) {
  GroupLayout layout;
  for (std::size_t line = 0; line < SdBusTrace::kLines; ++line) {
    layout.pins.push_back({SdBusTrace::kNames[line], SdBusTrace::kPins[line].port, SdBusTrace::kPins[line].pin});
  }
  layout.buses.push_back({"sd_dat", SdBusTrace::kFirstData, 4});
  return layout;
}

struct VcdGroup {
  const char* name;
  GroupLayout (*layout)(DisplayLink link);
};

constexpr const char* kSdGroup = "sd";

// The groups --vcd-signals knows; a model that wants its lines traced adds a row.
constexpr VcdGroup kGroups[] = {
    {"i2c", i2c_pins},
    {"keys", key_pins},
    {"display", display_pins},
    {kSdGroup, sd_lines},
};

// Stamps per second, as a fraction of board ticks.
constexpr std::uint64_t kStampsPerSecond = 1'000'000'000;  // 1 ns

struct TickRatio {
  std::uint64_t stamps;
  std::uint64_t ticks;
};
// The ratio in lowest terms keeps the products in stamp_of() small. If a second had 168,000,000
// ticks, the common divisor would be 8,000,000 and the ratio 125 stamps to 21 ticks.
constexpr TickRatio reduced(std::uint64_t stamps_per_second) {
  const std::uint64_t common = std::gcd(stamps_per_second, kTicksPerSecond);
  return {stamps_per_second / common, kTicksPerSecond / common};
}
constexpr TickRatio kStamp = reduced(kStampsPerSecond);
// With shorter steps two of them could round to one stamp, and put_stamp() would merge their
// changes.
static_assert(kStamp.stamps >= kStamp.ticks, "a stamp no longer than a board step keeps steps apart");

// Rounded down: never decreasing, and without overflow for any time.
std::uint64_t stamp_of(Ticks time) {
  // Whole groups of ticks are converted first, then the remainder. At 125 stamps to 21 ticks, time
  // 50 gives 2 * 125 + 8 * 125 / 21 = 250 + 47 = 297.
  return time / kStamp.ticks * kStamp.stamps + time % kStamp.ticks * kStamp.stamps / kStamp.ticks;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> words;
  std::stringstream in(list);
  std::string word;
  while (std::getline(in, word, ',')) {
    // Empty words are dropped: `i2c,,keys` gives two names and `,` gives none.
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

const VcdGroup* find_group(const std::string& name) {
  for (const VcdGroup& group : kGroups) {
    if (name == group.name) return &group;
  }
  return nullptr;
}

// Short identifiers from the printable range, as VCD allows, without '#':
// "b0101 #" would read as a time stamp to a reader that splits at spaces.
std::string identifier(std::size_t index) {
  // The 94 visible ASCII characters less '#'. Digits come lowest first: index 2 becomes '$', 92
  // becomes '~', and 93 becomes '!' followed by '"'.
  constexpr std::size_t kSymbols = 93;
  std::string id;
  do {
    const char symbol = static_cast<char>('!' + index % kSymbols);
    id += symbol >= '#' ? static_cast<char>(symbol + 1) : symbol;
    index /= kSymbols;
  } while (index != 0);
  return id;
}

}  // namespace

bool vcd_groups_valid(const std::string& list, std::string& bad) {
  const std::vector<std::string> names = split(list);
  // A list without a single name, such as `,`, is refused and reported whole.
  if (names.empty()) {
    bad = list;
    return false;
  }
  for (const std::string& name : names) {
    if (find_group(name) == nullptr) {
      bad = name;
      return false;
    }
  }
  return true;
}

std::string vcd_group_names() {
  std::string names;
  for (const VcdGroup& group : kGroups) {
    if (!names.empty()) names += ' ';
    names += group.name;
  }
  return names;
}

VcdWriter::VcdWriter(QorBoard& board, const std::string& path, const VcdOptions& options, bool& ok, std::string& error)
    : board_(board),
      timeline_(board.clock(), [this](Ticks time, std::size_t wire, bool level) { write(time, wire, level); }) {
  ok = output_.open(path, LogFile::Flush::kPeriodic, error);
  // When the file cannot be opened, nothing has been hooked to the board yet.
  if (!ok) return;
  file_ = output_.file();
  std::vector<const VcdGroup*> traced;
  for (const std::string& name : split(options.groups)) {
    const VcdGroup* group = find_group(name);
    // Groups keep the order of the list, and a name given twice is traced once, as its wires must
    // not be declared again.
    if (group != nullptr && std::find(traced.begin(), traced.end(), group) == traced.end()) traced.push_back(group);
  }

  std::string header = "$date virtual board $end\n$version qor-sim $end\n$timescale 1 ns $end\n";
  std::vector<PinSignal> pins;
  std::vector<std::size_t> pin_wires;
  std::size_t first_sd_wire = 0;
  const bool sd = std::any_of(traced.begin(), traced.end(),
                              [](const VcdGroup* group) { return std::string_view(group->name) == kSdGroup; });
  for (const VcdGroup* group : traced) {
    const std::size_t index = group_names_.size();
    const bool sd_group = std::string_view(group->name) == kSdGroup;
    group_names_.emplace_back(group->name);
    header += "$scope module " + group_names_.back() + " $end\n";
    const GroupLayout layout = group->layout(board_.display().link());
    const std::size_t first = wires_.size();
    if (sd_group) first_sd_wire = first;
    for (std::size_t i = 0; i < layout.pins.size(); ++i) {
      const PinSignal& pin = layout.pins[i];
      // SD levels are made from bus tokens, not read from the port, so these wires start at the
      // idle levels SdBusTrace assumes.
      const bool level = sd_group ? SdBusTrace::kIdle[i] : board_.gpio(pin.port).level(pin.pin);
      wires_.push_back(Wire{new_id(), index, level, level});
      header += "$comment " + pin.name + " on P" + pin.port + std::to_string(pin.pin) + " $end\n";
      header += "$var wire 1 " + wires_.back().id + ' ' + pin.name + " $end\n";
      // SD wires get no pin callback: their changes come from SdBusTrace alone, which finds them
      // by counting on from first_sd_wire.
      if (!sd_group) {
        pins.push_back(pin);
        pin_wires.push_back(wires_.size() - 1);
      }
    }
    if (options.vectors) {
      for (const BusLayout& layout_bus : layout.buses) {
        Bus bus{new_id(), index, first + layout_bus.first, layout_bus.width};
        // Each wire remembers its bus, so that settle() can tell which buses to look at again.
        for (std::size_t bit = 0; bit < bus.width; ++bit)
          wires_[bus.first_wire + bit].bus = static_cast<int>(buses_.size());
        bus.written = bus_value(bus);
        header += "$var wire " + std::to_string(bus.width) + ' ' + bus.id + ' ' + layout_bus.name + " [" +
                  std::to_string(bus.width - 1) + ":0] $end\n";
        buses_.push_back(std::move(bus));
      }
    }
    header += "$upscope $end\n";
  }
  header += "$enddefinitions $end\n";
  std::fputs(header.c_str(), file_);

  const Ticks now = board_.now();
  step_ = now;
  group_on_.assign(group_names_.size(), options.start_on);
  // The window includes `from` but not `to`. With 100 to 200 and a start at 0 it begins closed,
  // and two switches are queued; an end already behind needs none.
  window_open_ = options.from <= now && now < options.to;
  if (options.from > now) switches_.push_back(Switch{options.from, Switch::Kind::kWindow, true, {}});
  if (options.to != kNever && options.to > now)
    switches_.push_back(Switch{options.to, Switch::Kind::kWindow, false, {}});
  // Otherwise the first dump waits until a switch makes some group recorded, or until finish().
  if (window_open_ && options.start_on) begin_dump(now);

  for (std::size_t i = 0; i < pins.size(); ++i) {
    // These callbacks are not taken back when the writer goes. Each holds its own copy of the
    // alive_ pointer and checks the flag before it touches the writer.
    board_.gpio(pins[i].port).on_change(pins[i].pin, [this, alive = alive_, wire = pin_wires[i]](int, bool level) {
      if (*alive) pin_change(wire, level);
    });
  }
  // The FSMC drives its pins only while they are watched; it looks again now.
  board_.fsmc().pins_changed();
  if (sd) {
    sd_bus_ = std::make_unique<SdBusTrace>(timeline_, first_sd_wire);
    board_.sdio().set_bus_observer(sd_bus_.get());
  }
}

// Only cuts the ties to the board; the last step and the closing stamp are written by finish().
VcdWriter::~VcdWriter() {
  *alive_ = false;
  if (sd_bus_) board_.sdio().set_bus_observer(nullptr);
}

std::string VcdWriter::new_id() { return identifier(next_id_++); }

// The order matters: the observer goes first so that no new token comes in, then the timeline
// passes its remaining changes to write(), and settle() puts out the last step, which no later
// change will push out. A second call finds no file and returns true.
bool VcdWriter::finish(std::string& error) {
  if (file_ == nullptr) return true;
  if (sd_bus_) board_.sdio().set_bus_observer(nullptr);
  const Ticks end = board_.now();
  // Tokens still on their way at the end are cut off there.
  timeline_.close(end);
  settle();
  apply_switches(end);
  // Nothing was ever recorded in this case, so the dump shows x throughout.
  if (!dumped_) begin_dump(end);
  // The closing time stamp shows how long the run lasted.
  put_stamp(end);
  flush();
  file_ = nullptr;
  return output_.close(error);
}

// All names are checked before anything is queued, so a refused call changes nothing. A name
// unknown to the program and a known group left out of this trace get different errors.
bool VcdWriter::set_recording(bool on, const std::string& groups, std::string& error) {
  std::vector<std::size_t> chosen;
  for (const std::string& name : split(groups)) {
    if (find_group(name) == nullptr) {
      error = "unknown group '" + name + "' (groups: " + vcd_group_names() + ")";
      return false;
    }
    const auto at = std::find(group_names_.begin(), group_names_.end(), name);
    if (at == group_names_.end()) {
      error = "group '" + name + "' is not in the trace (--vcd-signals)";
      return false;
    }
    chosen.push_back(static_cast<std::size_t>(at - group_names_.begin()));
  }
  // No names means every group in the trace.
  if (chosen.empty()) {
    for (std::size_t group = 0; group < group_names_.size(); ++group) chosen.push_back(group);
  }
  if (file_ == nullptr) return true;
  // Changes before now may still be on their way (bus tokens): the switch waits its turn.
  switches_.push_back(Switch{board_.now(), Switch::Kind::kGroups, on, std::move(chosen)});
  return true;
}

void VcdWriter::pin_change(std::size_t wire, bool level) {
  // With bus tokens traced, pins wait their turn behind the changes laid out ahead.
  if (sd_bus_) {
    timeline_.add(board_.now(), wire, level);
  } else {
    write(board_.now(), wire, level);
  }
}

void VcdWriter::write(Ticks time, std::size_t wire, bool level) {
  if (file_ == nullptr) return;
  // The finished step is written under the old switches, then those due by the new time apply.
  // With step 100 open, a switch at 150 and a change at 200, step 100 goes out first, then the
  // switch, and only then is the new change taken in.
  if (time != step_) {
    settle();
    apply_switches(time);
    step_ = time;
  }
  Wire& changed = wires_[wire];
  if (changed.level == level) return;
  changed.level = level;
  // A wire is listed once per step however often it changes. If it ends the step at its old level,
  // settle() writes nothing for it.
  if (!changed.pending) {
    changed.pending = true;
    changed_.push_back(wire);
  }
}

bool VcdWriter::recorded(std::size_t group) const { return window_open_ && group_on_[group]; }

// Works in two passes so that a bus is written once per step: when D0 and D3 rise together, both
// wires go out first, then one new bus value.
void VcdWriter::settle() {
  if (changed_.empty()) return;
  for (const std::size_t index : changed_) {
    Wire& wire = wires_[index];
    wire.pending = false;
    // The level is kept in the wire though nothing is written; show_switched() or begin_dump()
    // brings the file up to date when recording starts.
    if (!dumped_ || !recorded(wire.group)) continue;
    if (wire.level != wire.written) {
      put_stamp(step_);
      put_wire(wire, wire.level ? '1' : '0');
      wire.written = wire.level;
    }
    if (wire.bus >= 0) buses_[static_cast<std::size_t>(wire.bus)].pending = true;
  }
  for (Bus& bus : buses_) {
    if (!bus.pending) continue;
    bus.pending = false;
    const std::uint32_t value = bus_value(bus);
    // A line that went up and down within the step marks its bus too, but leaves the value as it
    // was.
    if (value == bus.written) continue;
    put_stamp(step_);
    put_bus(bus, value, false);
    bus.written = value;
  }
  changed_.clear();
  flush();
}

// Applies the queued switches up to and including `until`, earliest first. With window ends at 100
// and 1000 and a group switch at 500 queued after them, the order is 100, 500, 1000. Applied ones
// gather at the front and are erased at the end.
void VcdWriter::apply_switches(Ticks until) {
  std::size_t done = 0;
  while (done < switches_.size()) {
    // Switches come in time order but for the window's ends, laid down first.
    const auto next = std::min_element(switches_.begin() + static_cast<std::ptrdiff_t>(done), switches_.end(),
                                       [](const Switch& a, const Switch& b) { return a.time < b.time; });
    if (next->time > until) break;
    std::iter_swap(switches_.begin() + static_cast<std::ptrdiff_t>(done), next);
    const Switch& item = switches_[done++];
    // Taken before the switch, so that show_switched() can tell which groups it really affected.
    const std::vector<bool> before = recorded_groups();
    if (item.kind == Switch::Kind::kWindow) {
      window_open_ = item.on;
    } else {
      for (const std::size_t group : item.groups) group_on_[group] = item.on;
    }
    show_switched(item.time, before);
  }
  switches_.erase(switches_.begin(), switches_.begin() + static_cast<std::ptrdiff_t>(done));
}

std::vector<bool> VcdWriter::recorded_groups() const {
  std::vector<bool> groups(group_names_.size());
  for (std::size_t group = 0; group < groups.size(); ++group) groups[group] = recorded(group);
  return groups;
}

void VcdWriter::show_switched(Ticks time, const std::vector<bool>& before) {
  const std::vector<bool> after = recorded_groups();
  // The first dump covers every wire and bus, so nothing needs to be shown beyond it.
  if (!dumped_) {
    if (std::find(after.begin(), after.end(), true) != after.end()) begin_dump(time);
    return;
  }
  // A group switched on shows its levels again; one switched off reads x until then.
  for (Wire& wire : wires_) {
    // What counts is window and group together: switching a group while the window is closed
    // writes nothing, and its levels appear when the window opens.
    if (before[wire.group] == after[wire.group]) continue;
    put_stamp(time);
    put_wire(wire, after[wire.group] ? (wire.level ? '1' : '0') : 'x');
    wire.written = wire.level;
  }
  for (Bus& bus : buses_) {
    if (before[bus.group] == after[bus.group]) continue;
    put_stamp(time);
    bus.written = bus_value(bus);
    put_bus(bus, bus.written, !after[bus.group]);
  }
  flush();
}

// Every declared wire and bus gets a first value here, x where its group is not recorded. From
// then on settle() writes only differences.
void VcdWriter::begin_dump(Ticks time) {
  put_stamp(time);
  pending_ += "$dumpvars\n";
  for (Wire& wire : wires_) {
    put_wire(wire, recorded(wire.group) ? (wire.level ? '1' : '0') : 'x');
    wire.written = wire.level;
  }
  for (Bus& bus : buses_) {
    bus.written = bus_value(bus);
    put_bus(bus, bus.written, !recorded(bus.group));
  }
  pending_ += "$end\n";
  dumped_ = true;
  flush();
}

void VcdWriter::put_stamp(Ticks time) {
  const std::uint64_t now = stamp_of(time);
  // Stamps in the file strictly increase. Changes at one time share a stamp, and stamped_ lets the
  // very first one be 0.
  if (stamped_ && now <= last_stamp_) return;
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, now).ptr;
  pending_ += '#';
  pending_.append(digits, static_cast<std::size_t>(end - digits));
  pending_ += '\n';
  last_stamp_ = now;
  stamped_ = true;
}

// Formatted by hand and handed to the file once per board step: a fast bus
// trace runs to hundreds of megabytes, and a reader follows it as it grows.
void VcdWriter::put_wire(const Wire& wire, char value) {
  pending_ += value;
  pending_ += wire.id;
  pending_ += '\n';
}

void VcdWriter::put_bus(const Bus& bus, std::uint32_t value, bool unknown) {
  pending_ += 'b';
  // Highest bit first, as VCD expects: value 5 on four lines gives b0101. The test comes before
  // the decrement, so the unsigned counter ends after bit 0.
  for (std::size_t bit = bus.width; bit-- > 0;) pending_ += unknown ? 'x' : ((value >> bit) & 1u) != 0 ? '1' : '0';
  pending_ += ' ';
  pending_ += bus.id;
  pending_ += '\n';
}

// Built from the current levels, not the written ones. The widest bus laid out above has 16 lines,
// well within the 32 bits.
std::uint32_t VcdWriter::bus_value(const Bus& bus) const {
  std::uint32_t value = 0;
  for (std::size_t bit = 0; bit < bus.width; ++bit) {
    if (wires_[bus.first_wire + bit].level) value |= 1u << bit;
  }
  return value;
}

void VcdWriter::flush() {
  if (pending_.empty()) return;
  std::fwrite(pending_.data(), 1, pending_.size(), file_);
  pending_.clear();
}

}  // namespace qor::sim
