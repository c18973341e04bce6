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

std::vector<PinSignal> i2c_pins(DisplayLink) {
  return {{"scl", kTouchSclPin.port, kTouchSclPin.pin},
          {"sda", kTouchSdaPin.port, kTouchSdaPin.pin},
          {"touch_reset", kTouchResetPin.port, kTouchResetPin.pin},
          {"touch_int", kTouchIrqPin.port, kTouchIrqPin.pin}};
}

std::vector<PinSignal> key_pins(DisplayLink) {
  return {{"key_mode", kKeyModePin.port, kKeyModePin.pin}, {"key_step", kKeyStepPin.port, kKeyStepPin.pin}};
}

// The module's lines and those of the link in use: the 8080 strobes with 8 or
// 16 data lines, or the serial link's clock (the write strobe) and IO0..IO3 (D0..D3).
std::vector<PinSignal> display_pins(DisplayLink link) {
  std::vector<PinSignal> pins = {{"cs", kDisplayChipSelectPin.port, kDisplayChipSelectPin.pin},
                                 {"dc", kDisplayDcPin.port, kDisplayDcPin.pin}};
  const bool serial = link == DisplayLink::kSerial;
  pins.push_back({serial ? "clk" : "nwe", kFsmcNwe.port, kFsmcNwe.pin});
  if (!serial) pins.push_back({"noe", kFsmcNoe.port, kFsmcNoe.pin});
  const std::size_t lines = serial ? 4 : link == DisplayLink::k8080Bits8 ? 8 : 16;
  for (std::size_t i = 0; i < lines; ++i) {
    pins.push_back({(serial ? "io" : "d") + std::to_string(i), kFsmcDataPins[i].port, kFsmcDataPins[i].pin});
  }
  pins.push_back({"busy", kDisplayBusyPin.port, kDisplayBusyPin.pin});
  pins.push_back({"reset", kDisplayResetPin.port, kDisplayResetPin.pin});
  return pins;
}

std::vector<PinSignal> no_pins(DisplayLink) { return {}; }

struct VcdGroup {
  const char* name;
  bool fast;  // edges closer than 100 ns apart
  std::vector<PinSignal> (*pins)(DisplayLink link);
};

constexpr const char* kSdGroup = "sd";

// The groups --vcd-signals knows; a model that wants its lines traced adds a row.
constexpr VcdGroup kGroups[] = {
    {"i2c", false, i2c_pins},
    {"keys", false, key_pins},
    {"display", true, display_pins},
    {kSdGroup, true, no_pins},  // laid out from the bus tokens, see SdBusTrace
};

// Stamps per second in the two resolutions, as fractions of board ticks.
constexpr std::uint64_t kFineStampsPerSecond = 1'000'000'000;  // 1 ns
constexpr std::uint64_t kCoarseStampsPerSecond = 10'000'000;   // 100 ns

struct TickRatio {
  std::uint64_t stamps;
  std::uint64_t ticks;
};
constexpr TickRatio reduced(std::uint64_t stamps_per_second) {
  const std::uint64_t common = std::gcd(stamps_per_second, kTicksPerSecond);
  return {stamps_per_second / common, kTicksPerSecond / common};
}
constexpr TickRatio kFine = reduced(kFineStampsPerSecond);
constexpr TickRatio kCoarse = reduced(kCoarseStampsPerSecond);

// Rounded down: never decreasing, and without overflow for any time.
template <const TickRatio& ratio>
std::uint64_t stamp_of(Ticks time) {
  return time / ratio.ticks * ratio.stamps + time % ratio.ticks * ratio.stamps / ratio.ticks;
}

// One change as text: a time stamp of up to 20 digits, then the value and an
// identifier of a few characters (one per 94 signals).
constexpr std::size_t kMaxChangeText = 64;

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> words;
  std::stringstream in(list);
  std::string word;
  while (std::getline(in, word, ',')) {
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

// Short identifiers from the printable range, as VCD allows.
std::string identifier(std::size_t index) {
  std::string id;
  do {
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return id;
}

}  // namespace

bool vcd_groups_valid(const std::string& list, std::string& bad) {
  const std::vector<std::string> names = split(list);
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

VcdWriter::VcdWriter(QorBoard& board, const std::string& path, const std::string& list, bool& ok, std::string& error)
    : board_(board),
      timeline_(board.clock(), [this](Ticks time, std::size_t signal, bool level) { write(time, signal, level); }) {
  ok = output_.open(path, LogFile::Flush::kPeriodic, error);
  if (!ok) return;
  file_ = output_.file();
  std::vector<const VcdGroup*> traced;
  for (const std::string& name : split(list)) {
    const VcdGroup* group = find_group(name);
    if (group != nullptr && std::find(traced.begin(), traced.end(), group) == traced.end()) traced.push_back(group);
  }
  std::vector<std::string> names;
  std::vector<PinSignal> pins;
  for (const VcdGroup* group : traced) {
    fine_ = fine_ || group->fast;
    for (PinSignal& pin : group->pins(board_.display().link())) {
      names.push_back(pin.name);
      add_signal_level(board_.gpio(pin.port).level(pin.pin));
      pins.push_back(std::move(pin));
    }
  }
  const bool sd = std::any_of(traced.begin(), traced.end(),
                              [](const VcdGroup* group) { return std::string_view(group->name) == kSdGroup; });
  const std::size_t first_bus_line = signals_.size();
  if (sd) {
    for (std::size_t line = 0; line < SdBusTrace::kLines; ++line) {
      names.push_back(SdBusTrace::kNames[line]);
      add_signal_level(SdBusTrace::kIdle[line]);
    }
  }

  std::fprintf(file_, "$date virtual board $end\n$version qor-sim $end\n$timescale %s $end\n$scope module qor $end\n",
               fine_ ? "1 ns" : "100 ns");
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    std::fprintf(file_, "$var wire 1 %s %s $end\n", signals_[i].id.c_str(), names[i].c_str());
  }
  std::fputs("$upscope $end\n$enddefinitions $end\n", file_);
  // The writer starts before the firmware runs: the levels now are those of time 0.
  std::fputs("#0\n$dumpvars\n", file_);
  for (const Signal& signal : signals_) std::fprintf(file_, "%d%s\n", signal.level ? 1 : 0, signal.id.c_str());
  std::fputs("$end\n", file_);

  for (std::size_t i = 0; i < pins.size(); ++i) {
    board_.gpio(pins[i].port).on_change(pins[i].pin, [this, alive = alive_, i](int, bool level) {
      if (*alive) pin_change(i, level);
    });
  }
  // The FSMC drives its pins only while they are watched; it looks again now.
  board_.fsmc().pins_changed();
  if (sd) {
    sd_bus_ = std::make_unique<SdBusTrace>(timeline_, first_bus_line);
    board_.sdio().set_bus_observer(sd_bus_.get());
  }
}

VcdWriter::~VcdWriter() {
  *alive_ = false;
  if (sd_bus_) board_.sdio().set_bus_observer(nullptr);
}

void VcdWriter::add_signal_level(bool level) { signals_.push_back(Signal{identifier(signals_.size()), level}); }

bool VcdWriter::finish(std::string& error) {
  if (file_ == nullptr) return true;
  if (sd_bus_) board_.sdio().set_bus_observer(nullptr);
  // Tokens still on their way at the end are cut off there.
  timeline_.close(board_.now());
  // The closing time stamp shows how long the run lasted.
  const std::uint64_t end = stamp(board_.now());
  if (end > last_stamp_) std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(end));
  file_ = nullptr;
  return output_.close(error);
}

std::uint64_t VcdWriter::stamp(Ticks time) const { return fine_ ? stamp_of<kFine>(time) : stamp_of<kCoarse>(time); }

void VcdWriter::pin_change(std::size_t signal, bool level) {
  // With bus tokens traced, pins wait their turn behind the changes laid out ahead.
  if (sd_bus_) {
    timeline_.add(board_.now(), signal, level);
  } else {
    write(board_.now(), signal, level);
  }
}

void VcdWriter::write(Ticks time, std::size_t signal, bool level) {
  if (file_ == nullptr || signals_[signal].level == level) return;
  signals_[signal].level = level;
  // Formatted by hand into one piece: a fast bus trace runs to hundreds of megabytes.
  char line[kMaxChangeText];
  char* at = line;
  const std::uint64_t now = stamp(time);
  if (now != last_stamp_) {
    *at++ = '#';
    at = std::to_chars(at, line + sizeof line, now).ptr;
    *at++ = '\n';
    last_stamp_ = now;
  }
  *at++ = level ? '1' : '0';
  const std::string& id = signals_[signal].id;
  at = std::copy(id.begin(), id.end(), at);
  *at++ = '\n';
  std::fwrite(line, 1, static_cast<std::size_t>(at - line), file_);
}

}  // namespace qor::sim
