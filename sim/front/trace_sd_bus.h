#pragma once
// The SD bus as its lines would carry it, for a trace: the card clock, CMD and
// DAT0..DAT3 laid out bit by bit from each token the SDIO controller and the
// card exchange, with start, transmission and end bits, CRC7 and CRC16. The
// models pass tokens as data, so the levels are made here: every token sits on
// the grid of the card clock (whole periods from time 0), a bit is driven at
// the start of its cycle and sampled at the rising clock edge in its middle,
// and the clock runs through each token and the eight idle cycles after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/front/trace_timeline.h"
#include "sim/mcu/sd_bus_card.h"

namespace qor::sim {

class SdBusTrace : public SdBusObserver {
 public:
  static constexpr std::size_t kLines = 6;
  // The signals in order, and their levels on an idle bus (clock low, the rest pulled up).
  static constexpr std::array<const char*, kLines> kNames = {"sd_clk",  "sd_cmd",  "sd_dat0",
                                                             "sd_dat1", "sd_dat2", "sd_dat3"};
  static constexpr std::array<bool, kLines> kIdle = {false, true, true, true, true, true};
  // The SDIO pins the lines are on, and the first data line.
  struct Pin {
    char port;
    int pin;
  };
  static constexpr std::array<Pin, kLines> kPins = {{{'C', 12}, {'D', 2}, {'C', 8}, {'C', 9}, {'C', 10}, {'C', 11}}};
  static constexpr std::size_t kFirstData = 2;

  // The lines are signals `first_signal` .. `first_signal` + 5 of `timeline`.
  SdBusTrace(TraceTimeline& timeline, std::size_t first_signal) : timeline_(timeline), first_(first_signal) {}

  void host_command(Ticks start, Ticks clock, std::uint8_t index, std::uint32_t argument) override;
  void card_response(Ticks start, Ticks clock, const SdResponse& response) override;
  void card_block(Ticks start, Ticks clock, const SdReadBlock& block) override;
  void host_block_begins(Ticks start) override;
  void host_block(Ticks start, Ticks clock, unsigned width, const std::vector<std::uint8_t>& bytes, bool complete,
                  const SdWriteResult& answer) override;

 private:
  using Bits = std::vector<std::uint8_t>;

  // Clock pulses through `cycles` cycles from `first`, and the idle cycles after them.
  void clock_run(Ticks first, std::size_t cycles, Ticks clock);
  // `bits` on `line`, one a cycle from `first`; the line keeps the last one.
  void put_bits(std::size_t line, Ticks first, Ticks clock, const Bits& bits);
  // A data block from `first` on `width` lines: start bit, the bytes and, when
  // `complete`, each line's CRC16 (broken on DAT0 unless `crc_ok`) and the end
  // bit. Returns the number of cycles it takes.
  std::size_t data_block(Ticks first, Ticks clock, unsigned width, const std::vector<std::uint8_t>& bytes, bool crc_ok,
                         bool complete);
  // DAT0 held low from `from` until `until` (kNever: for good).
  void busy(Ticks from, Ticks until);

  TraceTimeline& timeline_;
  std::size_t first_;
  Ticks busy_until_ = 0;        // DAT0 is released then
  Ticks clock_runs_until_ = 0;  // the end of the clock's runs so far
  Ticks run_clock_ = 0;         // their clock period
};

}  // namespace qor::sim
