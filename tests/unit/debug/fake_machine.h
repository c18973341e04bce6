#pragma once
// A small deterministic machine for the history's tests: each instruction
// mixes its number into an accumulator, the one at address 5 stores, an
// interrupt comes every 95 ticks, a DMA channel stores every 333. A
// debugger's step keeps that interrupt out, so replays must step as it did.

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/debug/history.h"

namespace qor::sim::debug::testing_fake {

inline constexpr Ticks kTicksPerInstruction = 10;
inline constexpr Ticks kInterruptPeriod = 95;
inline constexpr Ticks kDmaPeriod = 333;
inline constexpr std::uint32_t kStoreAddress = 5;
inline constexpr int kDmaChannel = 4;
inline constexpr std::uint32_t kDmaTarget = 3;

struct FakeState {
  std::uint64_t count = 0;
  Ticks time = 0;
  std::uint32_t acc = 1;
  std::uint64_t interrupts_due = 1;  // the next multiple of kInterruptPeriod
  std::uint64_t dma_due = 1;
  bool pending = false;
  std::uint64_t exceptions = 0;
  std::array<std::uint8_t, 16> memory{};
  std::uint32_t pc() const { return static_cast<std::uint32_t>(count % 20); }
  bool operator==(const FakeState&) const = default;
};

class FakeMachine : public Replayable {
 public:
  struct Saved : SavedState {
    Saved(const FakeState& s, std::uint64_t h, std::size_t padding) : state(s), hash_value(h), extra(padding) {}
    std::size_t bytes() const override { return sizeof state + extra; }
    std::uint64_t hash() const override { return hash_value; }
    FakeState state;
    std::uint64_t hash_value;
    std::size_t extra;
  };
  // FNV-1a over the fields, padding left out.
  static std::uint64_t hash_of(const FakeState& s) {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](std::uint64_t value) { hash = (hash ^ value) * 1099511628211ull; };
    for (const std::uint64_t value :
         {s.count, s.time, std::uint64_t{s.acc}, s.interrupts_due, s.dma_due, std::uint64_t{s.pending}, s.exceptions}) {
      mix(value);
    }
    for (const std::uint8_t byte : s.memory) mix(byte);
    return hash;
  }

  Moment moment() const override { return {s_.count, s_.time}; }
  std::unique_ptr<SavedState> save(std::string& error) override {
    if (refuse_saves) {
      error = "the fake refuses";
      return nullptr;
    }
    return std::make_unique<Saved>(s_, hash_of(s_), padding_);
  }
  bool restore(const SavedState& state, std::string&) override {
    s_ = static_cast<const Saved&>(state).state;
    ++restores;
    return true;
  }
  std::uint64_t state_hash() override { return hash_of(s_); }
  std::string state_diff(const SavedState& state) override {
    const FakeState& other = static_cast<const Saved&>(state).state;
    std::string diff;
    if (other.acc != s_.acc) diff += "fake.acc\n";
    if (other.memory != s_.memory) diff += "fake.memory\n";
    return diff;
  }
  // The order at an instruction boundary, as on the core: the time and count
  // limits, the interrupt, the inputs due, the breakpoint, the watched store.
  RunStop run(std::uint64_t instructions, Ticks time, bool points) override {
    for (;;) {
      if (s_.time >= time || s_.count >= instructions) return {};
      take_interrupt();
      deliver_inputs();
      if (points && breakpoints.contains(s_.pc())) return {RunStop::Kind::kBreakpoint};
      if (points && s_.pc() == kStoreAddress && watched.contains(s_.count % 16)) {
        return {RunStop::Kind::kWatchpoint, static_cast<std::uint32_t>(s_.count % 16)};
      }
      execute();
    }
  }
  bool at_breakpoint() const override { return breakpoints.contains(s_.pc()); }
  std::uint64_t exceptions_taken() const override { return s_.exceptions; }
  RunStop step(bool take_interrupts, bool) override {
    deliver_inputs();
    if (take_interrupts && s_.pending) {
      take_interrupt();
      return {};
    }
    execute();
    return {};
  }
  void set_replaying(bool on) override {
    replaying = on;
    replayed = replayed || on;
  }
  void request_halt() override {}
  void replay_inputs(std::span<const LiveInput> inputs) override { inputs_.assign(inputs.begin(), inputs.end()); }
  void watch_stores(std::uint32_t address, std::uint32_t length, StoreSeen seen) override {
    store_from_ = address;
    store_to_ = address + length;
    seen_ = std::move(seen);
  }
  void unwatch_stores() override { seen_ = nullptr; }

  // Test face.
  void apply(const LiveInput& input) { s_.acc += static_cast<std::uint32_t>(input.text.size()) * 1000; }
  const FakeState& state() const { return s_; }
  // Makes instruction `count` come out differently from now on (a model that does not replay).
  void drift_at(std::uint64_t count) { drift_at_ = count; }

  std::set<std::uint32_t> breakpoints;
  std::set<std::uint32_t> watched;
  std::size_t padding_ = 0;  // extra bytes a snapshot takes, for the memory bound
  int restores = 0;
  bool refuse_saves = false;
  bool replaying = false;
  bool replayed = false;

 private:
  void deliver_inputs() {
    while (!inputs_.empty() && inputs_.front().at.instructions <= s_.count) {
      apply(inputs_.front());
      inputs_.erase(inputs_.begin());
    }
  }
  void take_interrupt() {
    if (!s_.pending) return;
    s_.pending = false;
    ++s_.exceptions;
    s_.acc ^= 0xABCDu;
  }
  void store(std::uint32_t address, std::uint8_t value, int channel) {
    s_.memory[address] = value;
    if (seen_ && address >= store_from_ && address < store_to_) {
      seen_(StoreRecord{{s_.count, s_.time}, address, s_.pc(), channel, channel == 0 ? "str" : ""});
    }
  }
  void execute() {
    if (s_.pc() == kStoreAddress)
      store(static_cast<std::uint32_t>(s_.count % 16), static_cast<std::uint8_t>(s_.acc), 0);
    ++s_.count;
    s_.acc = s_.acc * 31 + static_cast<std::uint32_t>(s_.count);
    if (s_.count == drift_at_) s_.acc += 7;
    s_.time += kTicksPerInstruction;
    while (s_.time >= s_.interrupts_due * kInterruptPeriod) {
      ++s_.interrupts_due;
      s_.pending = true;
    }
    while (s_.time >= s_.dma_due * kDmaPeriod) {
      ++s_.dma_due;
      store(kDmaTarget, static_cast<std::uint8_t>(s_.time), kDmaChannel);
    }
  }

  FakeState s_;
  std::vector<LiveInput> inputs_;
  std::uint32_t store_from_ = 0, store_to_ = 0;
  StoreSeen seen_;
  std::uint64_t drift_at_ = 0;
};

// Snapshots every 100 ticks (ten instructions).
inline HistoryPolicy fake_policy(std::size_t memory = HistoryPolicy::kDefaultMemory, Ticks longest_gap = 100'000) {
  HistoryPolicy p;
  p.memory = memory;
  p.interval = 100;
  p.longest_gap = longest_gap;
  return p;
}

// Runs live until `instructions`, by continuing to a breakpoint at the count's address.
inline void run_live_to(FakeMachine& machine, History& history, std::uint64_t instructions) {
  const std::set<std::uint32_t> kept = machine.breakpoints;
  while (machine.moment().instructions < instructions) {
    machine.breakpoints = {static_cast<std::uint32_t>(instructions % 20)};
    history.run_forward(false, true);
  }
  machine.breakpoints = kept;
}

}  // namespace qor::sim::debug::testing_fake
