#pragma once
// Value change dump of named board signals, for PulseView, GTKWave and
// sigrok-cli. One scope per group, each wire with its pin in a comment, and
// the data lines of a bus also as one vector beside them.
//
// Time stamps are 1 ns steps: finer than the board's time step (1/576 MHz),
// so changes at two different board times never share a stamp. Changes of one
// signal within one board time step are the settling of one instant (a line
// let go by the host in the step a device pulls it): only the level it has at
// the end of the step is written, so no stamp holds two changes of a signal.
//
// Windows: a group is written while it is on and the time lies in
// [from, to); an off group's signals read x. A file's first values come in
// one $dumpvars block at the start of its first window.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/front/log_file.h"
#include "sim/front/trace_sd_bus.h"
#include "sim/front/trace_timeline.h"

namespace qor::sim {

// Whether every comma-separated group in `list` exists; the first bad one in `bad`.
bool vcd_groups_valid(const std::string& list, std::string& bad);
std::string vcd_group_names();

struct VcdOptions {
  std::string groups = "i2c,keys";  // comma-separated
  Ticks from = 0;                   // the window of the run that is written
  Ticks to = kNever;
  bool vectors = true;   // the buses as vectors too (libsigrok 0.5 reads none)
  bool start_on = true;  // false: every group waits for set_recording()
};

class VcdWriter {
 public:
  // Opens `path` and records the signals of the groups from now on, written
  // as they change (a reader can follow the file; LogFile::kFlushPeriod at
  // most behind); false in `ok` with a reason in `error` when the file cannot
  // be written. The display group traces the lines of the link the display
  // module is configured for.
  VcdWriter(QorBoard& board, const std::string& path, const VcdOptions& options, bool& ok, std::string& error);
  // Without finish() the dump ends where the run left it, with no closing time stamp.
  ~VcdWriter();
  // Writes the closing time stamp and closes the file; later changes are
  // dropped. False with a reason when the file cannot be written.
  bool finish(std::string& error);
  // Switches the comma-separated `groups` (every traced group when empty) on
  // or off from now; false with a reason naming a group not in the trace.
  bool set_recording(bool on, const std::string& groups, std::string& error);
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

 private:
  struct Wire {
    std::string id;
    std::size_t group;
    bool level;
    bool written;          // the level the file shows
    bool pending = false;  // changed in the board time step being gathered
    int bus = -1;          // index in buses_, or -1
  };
  struct Bus {
    std::string id;
    std::size_t group;
    std::size_t first_wire;  // bit 0; the others follow
    std::size_t width;
    std::uint32_t written = 0;
    bool pending = false;
  };
  // A change of what is written, from its time on: the groups named, or the window.
  struct Switch {
    enum class Kind { kGroups, kWindow };
    Ticks time;
    Kind kind;
    bool on;
    std::vector<std::size_t> groups;
  };

  std::string new_id();
  void pin_change(std::size_t wire, bool level);
  void write(Ticks time, std::size_t wire, bool level);
  // Writes the changes gathered for the board time step `step_`.
  void settle();
  void apply_switches(Ticks until);
  bool recorded(std::size_t group) const;
  std::vector<bool> recorded_groups() const;
  // Writes the levels of the groups switched on at `time`, x for those switched off.
  void show_switched(Ticks time, const std::vector<bool>& before);
  void begin_dump(Ticks time);
  void put_stamp(Ticks time);
  void put_wire(const Wire& wire, char value);
  void put_bus(const Bus& bus, std::uint32_t value, bool unknown);
  std::uint32_t bus_value(const Bus& bus) const;
  void flush();

  QorBoard& board_;
  LogFile output_;
  std::FILE* file_ = nullptr;  // output_'s file while recording
  std::vector<std::string> group_names_;
  std::vector<bool> group_on_;  // by set_recording()
  bool window_open_ = false;    // within [from, to)
  std::size_t next_id_ = 0;
  std::vector<Wire> wires_;
  std::vector<Bus> buses_;
  std::vector<std::size_t> changed_;  // wires pending in step_, in the order they changed
  Ticks step_ = 0;
  std::vector<Switch> switches_;  // not yet applied, in time order
  bool dumped_ = false;           // the $dumpvars block is out
  std::uint64_t last_stamp_ = 0;
  bool stamped_ = false;
  std::string pending_;  // written lines not yet handed to the file
  TraceTimeline timeline_;
  std::unique_ptr<SdBusTrace> sd_bus_;
  // Pin listeners cannot be taken off the ports: they look here first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qor::sim
