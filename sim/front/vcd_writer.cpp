#include "sim/front/vcd_writer.h"

#include <sstream>

namespace qor::sim {
namespace {

struct VcdSignal {
  const char* name;
  char port;
  int pin;
};

struct VcdGroup {
  const char* name;
  std::vector<VcdSignal> signals;
};

// The groups --vcd-signals knows; a model that wants its pins traced adds a row.
const std::vector<VcdGroup>& groups() {
  static const std::vector<VcdGroup> table = {
      {"i2c", {{"scl", 'B', 10}, {"sda", 'B', 11}, {"touch_reset", 'B', 8}, {"touch_int", 'B', 9}}},
      {"keys", {{"key_mode", 'A', 0}, {"key_step", 'C', 13}}},
  };
  return table;
}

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
  for (const VcdGroup& group : groups()) {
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
  for (const VcdGroup& group : groups()) {
    if (!names.empty()) names += ' ';
    names += group.name;
  }
  return names;
}

VcdWriter::VcdWriter(QorBoard& board, const std::string& path, const std::string& list, bool& ok,
                     std::string& error)
    : board_(board) {
  ok = output_.open(path, error);
  if (!ok) return;
  file_ = output_.file();
  std::fputs("$date virtual board $end\n$version qor-sim $end\n$timescale 100 ns $end\n$scope module qor $end\n",
             file_);
  struct Traced {
    std::string group;
    VcdSignal signal;
  };
  std::vector<Traced> traced;
  for (const std::string& name : split(list)) {
    const VcdGroup* group = find_group(name);
    if (group == nullptr) continue;
    for (const VcdSignal& signal : group->signals) traced.push_back({group->name, signal});
  }
  for (std::size_t i = 0; i < traced.size(); ++i) {
    ids_.push_back(identifier(i));
    std::fprintf(file_, "$var wire 1 %s %s $end\n", ids_[i].c_str(), traced[i].signal.name);
  }
  std::fputs("$upscope $end\n$enddefinitions $end\n", file_);
  // The writer starts before the firmware runs: the levels now are those of time 0.
  last_stamp_ = 0;
  std::fputs("#0\n$dumpvars\n", file_);
  for (std::size_t i = 0; i < traced.size(); ++i) {
    GpioPort& port = board_.gpio(traced[i].signal.port);
    std::fprintf(file_, "%d%s\n", port.level(traced[i].signal.pin) ? 1 : 0, ids_[i].c_str());
    port.on_change(traced[i].signal.pin, [this, i](int, bool level) { change(i, level); });
  }
  std::fputs("$end\n", file_);
}

bool VcdWriter::finish(std::string& error) {
  if (file_ == nullptr) return true;
  // The closing time stamp shows how long the run lasted.
  const std::uint64_t end = stamp();
  if (end > last_stamp_) std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(end));
  file_ = nullptr;
  return output_.commit(error);
}

// 100 ns steps of 57.6 ticks, rounded down: never decreasing.
std::uint64_t VcdWriter::stamp() const { return board_.now() * 10 / kTicksPerUs; }

void VcdWriter::change(std::size_t signal, bool level) {
  if (file_ == nullptr) return;
  const std::uint64_t now = stamp();
  if (now != last_stamp_) {
    std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(now));
    last_stamp_ = now;
  }
  std::fprintf(file_, "%d%s\n", level ? 1 : 0, ids_[signal].c_str());
}

}  // namespace qor::sim
