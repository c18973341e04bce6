/*
 * Models a DMA controller whose transfers are driven by the peripherals attached as requesters:
 * they ask how many items a channel can take, then push or pull items through it. Setting EN
 * latches the programmed count and memory address into working copies, which each moved item
 * advances until the count runs out or, in circular mode, is reloaded. Flags raised on the way
 * land in ISR, and the interrupt lines are recomputed from the flags and the enable bits in CCR.
 * Register accesses first let the requesters catch up, so software sees counters and flags as of
 * that moment.
 */
#include "sim/mcu/dma.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace qor::sim {
namespace {

constexpr std::uint32_t kIsr = 0x00, kIfcr = 0x04, kFirstChannel = 0x08, kChannelStride = 0x14;
constexpr std::uint32_t kCcr = 0x0, kCndtr = 0x4, kCpar = 0x8, kCmar = 0xC;
// First offset past the last channel's block. Each stride of 0x14 holds four registers and one
// unused word.
constexpr std::uint32_t kChannelsEnd = kFirstChannel + DmaController::kChannels * kChannelStride;
// CCR
constexpr Field kEn{"EN", 0}, kTcie{"TCIE", 1}, kHtie{"HTIE", 2}, kTeie{"TEIE", 3}, kDir{"DIR", 4}, kCirc{"CIRC", 5},
    kMinc{"MINC", 7}, kMsize{"MSIZE", 10, 2}, kMem2Mem{"MEM2MEM", 14};
// Bits 0 to 14, from EN up to MEM2MEM.
constexpr std::uint32_t kCcrWritable = 0x7FFF;
constexpr Field kNdt{"NDT", 0, 16};  // CNDTR
// ISR and IFCR: four bits per channel, GIF, TCIF, HTIF and TEIF from the lowest.
constexpr std::uint32_t kGif = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2, kTeif = 1u << 3;
constexpr std::uint32_t kChannelFlags = kGif | kTcif | kHtif | kTeif;
constexpr unsigned kFlagsPerChannel = 4;

// Codes 0, 1 and 2 give 1, 2 and 4 bytes; code 3 is treated as 4 as well.
unsigned item_bytes(std::uint32_t size_field) { return size_field == 0 ? 1u : size_field == 1 ? 2u : 4u; }

}  // namespace

// CMAR has no writable bits in the register bank because a host address may not fit in 32 bits;
// the channel's cmar field holds it and the hooks serve it from there.
DmaController::DmaController(std::string_view name, std::array<int, kChannels> irqs, ClockGate gate, Nvic& nvic,
                             SimLog& log)
    : name_(name),
      irqs_(irqs),
      gate_(gate),
      nvic_(nvic),
      log_(log),
      regs_(this, 0,
            {
                {.offset = kIsr, .name = "ISR", .writable = 0, .read = read_hook<&DmaController::isr_read>()},
                {.offset = kIfcr, .name = "IFCR", .writable = 0, .write = write_hook<&DmaController::ifcr_written>()},
                {.offset = kFirstChannel + kCcr,
                 .name = "CCR",
                 .writable = kCcrWritable,
                 .write = write_hook<&DmaController::ccr_written>(),
                 .count = kChannels,
                 .stride = kChannelStride},
                {.offset = kFirstChannel + kCndtr,
                 .name = "CNDTR",
                 .writable = kNdt.mask(),
                 .peek = peek_hook<&DmaController::cndtr_value>(),
                 .read = read_hook<&DmaController::cndtr_read>(),
                 .write = write_hook<&DmaController::cndtr_written>(),
                 .count = kChannels,
                 .stride = kChannelStride},
                {.offset = kFirstChannel + kCpar,
                 .name = "CPAR",
                 .write = write_hook<&DmaController::cpar_written>(),
                 .count = kChannels,
                 .stride = kChannelStride},
                {.offset = kFirstChannel + kCmar,
                 .name = "CMAR",
                 .writable = 0,
                 .peek = peek_hook<&DmaController::cmar_value>(),
                 .write = write_hook<&DmaController::cmar_written>(),
                 .count = kChannels,
                 .stride = kChannelStride},
            }),
      isr_(regs_.at(kIsr)) {
  // The channels keep pointers into the register bank, so its storage must stay where it is for
  // the life of the controller.
  for (std::uint32_t c = 0; c < kChannels; ++c) {
    Channel& channel = channels_[c];
    const std::uint32_t base = kFirstChannel + c * kChannelStride;
    channel.ccr = &regs_.at(base + kCcr);
    channel.cndtr = &regs_.at(base + kCndtr);
  }
}

// Channel numbers are 1-based here and in the transfer calls, while the arrays and hooks count
// from 0.
void DmaController::attach(int channel, DmaRequester& requester) {
  channels_[static_cast<std::size_t>(channel - 1)].requester = &requester;
}

// A channel with EN set but its clock gated off moves nothing; it keeps its setting and can go on
// when the clock returns.
bool DmaController::enabled(const Channel& channel) const { return gate_.on() && kEn.in(*channel.ccr); }

void DmaController::sync_requesters() {
  for (Channel& channel : channels_) {
    if (channel.requester != nullptr) channel.requester->dma_sync();
  }
}

// The channel of a channel register at `offset`, or nullptr; `reg` is the register's offset within the channel.
DmaController::Channel* DmaController::channel_at(std::uint32_t offset, std::uint32_t& reg) {
  if (offset < kFirstChannel || offset >= kChannelsEnd) return nullptr;
  // Offset 0x20 gives relative 0x18, so index 1 (channel 2) and register 0x4, its CNDTR.
  const std::uint32_t relative = offset - kFirstChannel;
  reg = relative % kChannelStride;
  return &channels_[relative / kChannelStride];
}

ReadResult DmaController::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  // The requesters go first, since they may move items that change the very flag or count being
  // read.
  sync_requesters();
  return regs_.read(offset);
}

Ticks DmaController::counters_stable_until() const {
  // Flags and counters move only when a requester moves items.
  Ticks stable = kNever;
  // The earliest next transfer among running channels limits how long a value just read can be
  // taken as unchanged.
  for (const Channel& channel : channels_) {
    if (channel.requester != nullptr && enabled(channel) && channel.remaining != 0) {
      stable = std::min(stable, channel.requester->dma_next_transfer());
    }
  }
  // Nothing moving: a repeated read is no poll that could end.
  return stable == kNever ? 0 : stable;
}

ReadResult DmaController::isr_read(std::uint32_t stored) { return {stored, counters_stable_until()}; }

ReadResult DmaController::cndtr_read(unsigned c, std::uint32_t stored) {
  return {cndtr_value(c, stored), counters_stable_until()};
}

std::uint32_t DmaController::cndtr_value(unsigned c, std::uint32_t stored) const {
  const Channel& channel = channels_[c];
  // The register itself keeps the programmed count, which circular mode needs again, so the live
  // count comes from the working copy while EN is set.
  return kEn.in(*channel.ccr) ? channel.remaining : stored;
}

std::uint32_t DmaController::cmar_value(unsigned c, std::uint32_t) const {
  // Only the low 32 bits of the host address fit; read_address returns it whole.
  return static_cast<std::uint32_t>(channels_[c].cmar);
}

// Unlike read, this does not sync the requesters, so looking at a register moves no items.
std::uint32_t DmaController::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

void DmaController::reset() {
  // This also clears the flags, as isr_ refers to storage in the register bank; the lines are
  // recomputed last so that they follow.
  regs_.reset();
  for (Channel& channel : channels_) {
    channel.remaining = 0;
    channel.cmar = 0;
    channel.memory = 0;
  }
  update_irq_lines();
}

std::uintptr_t DmaController::read_address(std::uint32_t offset) {
  std::uint32_t reg = 0;
  const Channel* channel = gate_.on() ? channel_at(offset & ~3u, reg) : nullptr;
  if (channel == nullptr) return 0;
  // CMAR is the one register returned at full pointer width; the others take the ordinary read
  // path, with its sync.
  return reg == kCmar ? channel->cmar : read(offset, 4).value;
}

void DmaController::write_address(std::uint32_t offset, std::uintptr_t address) {
  std::uint32_t reg = 0;
  Channel* channel = gate_.on() ? channel_at(offset & ~3u, reg) : nullptr;
  if (channel == nullptr) return;
  if (reg != kCmar) {
    write(offset, static_cast<std::uint32_t>(address), 4);
    return;
  }
  set_memory_address(*channel, address);
}

void DmaController::set_memory_address(Channel& channel, std::uintptr_t address) {
  // A running channel keeps its start address, because a circular reload returns to it.
  if (kEn.in(*channel.ccr)) {
    log_.warn(name_, "CMAR written while the channel is enabled: ignored");
    return;
  }
  channel.cmar = address;
}

void DmaController::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!gate_.on()) return;
  sync_requesters();
  regs_.write(offset, value);
}

void DmaController::ifcr_written(const RegisterWrite& write) {
  for (unsigned c = 0; c < kChannels; ++c) {
    const unsigned shift = kFlagsPerChannel * c;
    // A write of 0x20 gives 0x2 for c = 1, which is TCIF of channel 2.
    const std::uint32_t bits = (write.written >> shift) & kChannelFlags;
    std::uint32_t clear = bits & (kTcif | kHtif | kTeif);
    if (bits & kGif) clear = kChannelFlags;  // CGIF clears all four
    isr_ &= ~(clear << shift);
    // GIF is the OR of the others while any of them stays.
    if ((isr_ >> shift) & (kTcif | kHtif | kTeif)) isr_ |= kGif << shift;
  }
  update_irq_lines();
}

void DmaController::ccr_written(unsigned c, const RegisterWrite& write) {
  Channel& channel = channels_[c];
  const bool was_on = kEn.in(write.old_value);
  const bool on = kEn.in(write.new_value);
  // Only the rising edge of EN loads the working copies. Rewriting CCR with EN already set, say to
  // change TCIE, leaves a running transfer where it is.
  if (on && !was_on) {
    channel.remaining = *channel.cndtr;
    channel.memory = channel.cmar;
    if (kMem2Mem.in(write.new_value)) {
      log_.warn(name_, "channel " + std::to_string(c + 1) +
                           ": memory-to-memory transfers are not modelled (CPAR cannot hold a host address)");
    }
  }
  // Told after the latch, so a requester that asks for ready items at once sees the new count.
  if (channel.requester != nullptr) channel.requester->dma_channel_changed();
  // Enabling an interrupt whose flag is already set raises the line right away.
  update_irq_lines();
}

void DmaController::cndtr_written(unsigned c, const RegisterWrite& write) {
  // The bank has already stored the new value when this hook runs, so refusing the write means
  // putting the old one back.
  if (!kEn.in(*channels_[c].ccr)) return;
  log_.warn(name_, "CNDTR written while channel " + std::to_string(c + 1) + " is enabled: ignored");
  *channels_[c].cndtr = write.old_value;
}

void DmaController::cpar_written(unsigned c, const RegisterWrite& write) {
  if (!kEn.in(*channels_[c].ccr)) return;
  log_.warn(name_, "CPAR written while the channel is enabled: ignored");
  regs_.at(kFirstChannel + c * kChannelStride + kCpar) = write.old_value;
}

void DmaController::cmar_written(unsigned c, const RegisterWrite& write) {
  set_memory_address(channels_[c], write.written);
}

std::uint32_t DmaController::ready_items(int channel_number, bool to_memory) const {
  const Channel& channel = channels_[static_cast<std::size_t>(channel_number - 1)];
  if (!enabled(channel)) return 0;
  const bool memory_to_peripheral = kDir.in(*channel.ccr);
  // DIR set means memory to peripheral, so a request in the opposite direction finds nothing
  // ready.
  if (memory_to_peripheral == to_memory) return 0;
  return channel.remaining;
}

void DmaController::set_flags(int index, std::uint32_t flags) {
  // GIF goes up with any other flag: TCIF on index 3 sets 0x3 << 12, or 0x3000.
  isr_ |= (flags | kGif) << (kFlagsPerChannel * static_cast<unsigned>(index));
  update_irq_lines();
}

void DmaController::item_done(int index) {
  Channel& channel = channels_[static_cast<std::size_t>(index)];
  ++items_moved_;
  // Cannot wrap below zero, since both callers check ready_items before each item.
  --channel.remaining;
  if (kMinc.in(*channel.ccr)) channel.memory += item_bytes(kMsize.get(*channel.ccr));
  // The division rounds down: with a count of 5 the half flag comes at 2 remaining, after three
  // items. A count of 1 raises half and complete together.
  if (channel.remaining == *channel.cndtr / 2) set_flags(index, kHtif);
  if (channel.remaining == 0) {
    set_flags(index, kTcif);
    // The reload comes after both flag checks, which need the count as this item left it. Without
    // CIRC the count stays at 0 and EN stays set, so the channel idles until it is enabled anew.
    if (kCirc.in(*channel.ccr)) {
      channel.remaining = *channel.cndtr;
      channel.memory = channel.cmar;
    }
  }
}

std::size_t DmaController::to_memory(int channel_number, const std::uint32_t* items, std::size_t count) {
  const int index = channel_number - 1;
  Channel& channel = channels_[static_cast<std::size_t>(index)];
  std::size_t moved = 0;
  const unsigned bytes = item_bytes(kMsize.get(*channel.ccr));
  // Readiness is checked for every item because item_done may use up the count. A circular channel
  // reloads instead, so there it is the caller's count that ends the loop.
  while (moved < count && ready_items(channel_number, true) != 0) {
    if (!memory_->write(channel.memory, &items[moved], bytes)) {
      transfer_error(index, "to");
      break;
    }
    ++moved;
    item_done(index);
  }
  // A result below count tells the requester that the channel ran out, was not ready or hit an
  // error.
  return moved;
}

std::size_t DmaController::from_memory(int channel_number, std::uint32_t* items, std::size_t count) {
  const int index = channel_number - 1;
  Channel& channel = channels_[static_cast<std::size_t>(index)];
  std::size_t moved = 0;
  const unsigned bytes = item_bytes(kMsize.get(*channel.ccr));
  while (moved < count && ready_items(channel_number, false) != 0) {
    // Zeroed first, so that a one- or two-byte read leaves the remaining bytes of the item at
    // zero.
    std::uint32_t item = 0;
    if (!memory_->read(channel.memory, &item, bytes)) {
      transfer_error(index, "from");
      break;
    }
    items[moved++] = item;
    item_done(index);
  }
  return moved;
}

void DmaController::transfer_error(int index, const char* direction) {
  // A bus error: the channel stops and reports it.
  Channel& channel = channels_[static_cast<std::size_t>(index)];
  *channel.ccr &= ~kEn.mask();
  // EN was cleared directly in the register, so ccr_written does not run and the requester is not
  // notified; it learns of the stop from the short count.
  set_flags(index, kTeif);
  char address[24];
  std::snprintf(address, sizeof address, "%#llx", static_cast<unsigned long long>(channel.memory));
  log_.warn(name_, "channel " + std::to_string(index + 1) + ": transfer " + direction + " address " + address +
                       ", where there is no memory");
}

void DmaController::update_irq_lines() {
  for (int c = 0; c < kChannels; ++c) {
    bool request = false;
    // Channels that share a line (4 and 5) raise it together.
    for (int other = 0; other < kChannels; ++other) {
      // Every channel on the same line is combined before the line is set. Otherwise a quiet
      // channel 5 would lower the line that channel 4 had just raised.
      if (irqs_[static_cast<std::size_t>(other)] != irqs_[static_cast<std::size_t>(c)]) continue;
      const std::uint32_t flags = (isr_ >> (kFlagsPerChannel * static_cast<unsigned>(other))) & kChannelFlags;
      const std::uint32_t ccr = *channels_[static_cast<std::size_t>(other)].ccr;
      request = request || (kTcie.in(ccr) && (flags & kTcif)) || (kHtie.in(ccr) && (flags & kHtif)) ||
                (kTeie.in(ccr) && (flags & kTeif));
    }
    nvic_.set_line(irqs_[static_cast<std::size_t>(c)], request && gate_.on());
  }
}

void DmaController::list_state(StateList& list) {
  regs_.list_state(list);
  // These working values live outside the register bank, so listing the registers alone would lose
  // a transfer in progress.
  for (Channel& channel : channels_)
    list("remaining", channel.remaining)("cmar", channel.cmar)("memory", channel.memory);
  list("items_moved", items_moved_);
}

}  // namespace qor::sim
