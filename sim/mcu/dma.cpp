#include "sim/mcu/dma.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace qor::sim {
namespace {

constexpr std::uint32_t kIsr = 0x00, kIfcr = 0x04, kFirstChannel = 0x08, kChannelStride = 0x14;
constexpr std::uint32_t kCcr = 0x0, kCndtr = 0x4, kCpar = 0x8, kCmar = 0xC;
constexpr std::uint32_t kEn = 1u << 0, kTcie = 1u << 1, kHtie = 1u << 2, kTeie = 1u << 3, kDir = 1u << 4,
                        kCirc = 1u << 5, kMinc = 1u << 7, kMem2Mem = 1u << 14;
constexpr std::uint32_t kCcrWritable = 0x7FFF;
constexpr std::uint32_t kGif = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2, kTeif = 1u << 3;

unsigned item_bytes(std::uint32_t size_field) { return size_field == 0 ? 1u : size_field == 1 ? 2u : 4u; }

}  // namespace

DmaController::DmaController(std::string_view name, std::array<int, kChannels> irqs, ClockGate gate, Nvic& nvic,
                             SimLog& log)
    : name_(name), irqs_(irqs), gate_(gate), nvic_(nvic), log_(log) {}

void DmaController::attach(int channel, DmaRequester& requester) {
  channels_[static_cast<std::size_t>(channel - 1)].requester = &requester;
}

bool DmaController::enabled(const Channel& channel) const { return gate_.on() && (channel.ccr & kEn) != 0; }

void DmaController::sync_requesters() {
  for (Channel& channel : channels_) {
    if (channel.requester != nullptr) channel.requester->dma_sync();
  }
}

DmaController::Channel& DmaController::channel_at(std::uint32_t offset, std::uint32_t& reg) {
  return const_cast<Channel&>(std::as_const(*this).channel_at(offset, reg));
}

const DmaController::Channel& DmaController::channel_at(std::uint32_t offset, std::uint32_t& reg) const {
  const std::uint32_t relative = offset - kFirstChannel;
  reg = relative % kChannelStride;
  return channels_[relative / kChannelStride];
}

ReadResult DmaController::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  offset &= ~3u;
  sync_requesters();
  // Flags and counters move only when a requester moves items.
  Ticks stable = kNever;
  for (const Channel& channel : channels_) {
    if (channel.requester != nullptr && enabled(channel) && channel.remaining != 0) {
      stable = std::min(stable, channel.requester->dma_next_transfer());
    }
  }
  // Nothing moving: a repeated read is no poll that could end.
  if (stable == kNever) stable = 0;
  const bool counter = offset >= kFirstChannel && offset < kFirstChannel + kChannels * kChannelStride &&
                       (offset - kFirstChannel) % kChannelStride == kCndtr;
  return {DmaController::peek(offset, 4), offset == kIsr || counter ? stable : 0};
}

std::uint32_t DmaController::peek(std::uint32_t offset, unsigned) const {
  if (!gate_.on()) return 0;
  offset &= ~3u;
  if (offset == kIsr) return isr_;
  if (offset < kFirstChannel || offset >= kFirstChannel + kChannels * kChannelStride) return 0;
  std::uint32_t reg = 0;
  const Channel& channel = channel_at(offset, reg);
  switch (reg) {
    case kCcr:
      return channel.ccr;
    case kCndtr:
      return (channel.ccr & kEn) ? channel.remaining : channel.cndtr;
    case kCpar:
      return channel.cpar;
    case kCmar:
      return static_cast<std::uint32_t>(channel.cmar);
    default:
      return 0;
  }
}

void DmaController::reset() {
  for (Channel& channel : channels_) {
    DmaRequester* requester = channel.requester;
    channel = Channel{};
    channel.requester = requester;
  }
  isr_ = 0;
  update_irq_lines();
}

std::uintptr_t DmaController::read_address(std::uint32_t offset) {
  std::uint32_t reg = 0;
  if (!gate_.on() || offset < kFirstChannel || offset >= kFirstChannel + kChannels * kChannelStride) return 0;
  Channel& channel = channel_at(offset & ~3u, reg);
  return reg == kCmar ? channel.cmar : read(offset, 4).value;
}

void DmaController::write_address(std::uint32_t offset, std::uintptr_t address) {
  std::uint32_t reg = 0;
  if (!gate_.on() || offset < kFirstChannel || offset >= kFirstChannel + kChannels * kChannelStride) return;
  Channel& channel = channel_at(offset & ~3u, reg);
  if (reg != kCmar) {
    write(offset, static_cast<std::uint32_t>(address), 4);
    return;
  }
  if (channel.ccr & kEn) {
    log_.warn(name_, "CMAR written while the channel is enabled: ignored");
    return;
  }
  channel.cmar = address;
}

void DmaController::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!gate_.on()) return;
  offset &= ~3u;
  sync_requesters();
  if (offset == kIsr) return;
  if (offset == kIfcr) {
    for (int c = 0; c < kChannels; ++c) {
      const std::uint32_t bits = (value >> (4 * c)) & 0xFu;
      std::uint32_t clear = bits & (kTcif | kHtif | kTeif);
      if (bits & kGif) clear = kGif | kTcif | kHtif | kTeif;  // CGIF clears all four
      isr_ &= ~(clear << (4 * c));
      // GIF is the OR of the others while any of them stays.
      if ((isr_ >> (4 * c)) & (kTcif | kHtif | kTeif)) isr_ |= kGif << (4 * c);
    }
    update_irq_lines();
    return;
  }
  if (offset < kFirstChannel || offset >= kFirstChannel + kChannels * kChannelStride) return;
  std::uint32_t reg = 0;
  Channel& channel = channel_at(offset, reg);
  const int index = static_cast<int>(&channel - channels_.data());
  switch (reg) {
    case kCcr: {
      const bool was_on = (channel.ccr & kEn) != 0;
      channel.ccr = value & kCcrWritable;
      const bool on = (channel.ccr & kEn) != 0;
      if (on && !was_on) {
        channel.remaining = channel.cndtr;
        channel.memory = channel.cmar;
        if (channel.ccr & kMem2Mem) {
          log_.warn(name_, "channel " + std::to_string(index + 1) +
                               ": memory-to-memory transfers are not modelled (CPAR cannot hold a host address)");
        }
      }
      if (channel.requester != nullptr) channel.requester->dma_channel_changed();
      update_irq_lines();
      break;
    }
    case kCndtr:
      if (channel.ccr & kEn) {
        log_.warn(name_, "CNDTR written while channel " + std::to_string(index + 1) + " is enabled: ignored");
      } else {
        channel.cndtr = value & 0xFFFFu;
      }
      break;
    case kCpar:
      if (channel.ccr & kEn) {
        log_.warn(name_, "CPAR written while the channel is enabled: ignored");
      } else {
        channel.cpar = value;
      }
      break;
    case kCmar:
      write_address(offset, value);
      break;
    default:
      break;
  }
}

std::uint32_t DmaController::ready_items(int channel_number, bool to_memory) const {
  const Channel& channel = channels_[static_cast<std::size_t>(channel_number - 1)];
  if (!enabled(channel)) return 0;
  const bool memory_to_peripheral = (channel.ccr & kDir) != 0;
  if (memory_to_peripheral == to_memory) return 0;
  return channel.remaining;
}

void DmaController::set_flags(int index, std::uint32_t flags) {
  isr_ |= (flags | kGif) << (4 * index);
  update_irq_lines();
}

void DmaController::item_done(int index) {
  Channel& channel = channels_[static_cast<std::size_t>(index)];
  ++items_moved_;
  --channel.remaining;
  if (channel.ccr & kMinc) channel.memory += item_bytes((channel.ccr >> 10) & 3u);
  if (channel.remaining == channel.cndtr / 2) set_flags(index, kHtif);
  if (channel.remaining == 0) {
    set_flags(index, kTcif);
    if (channel.ccr & kCirc) {
      channel.remaining = channel.cndtr;
      channel.memory = channel.cmar;
    }
  }
}

std::size_t DmaController::to_memory(int channel_number, const std::uint32_t* items, std::size_t count) {
  const int index = channel_number - 1;
  Channel& channel = channels_[static_cast<std::size_t>(index)];
  std::size_t moved = 0;
  const unsigned bytes = item_bytes((channel.ccr >> 10) & 3u);
  while (moved < count && ready_items(channel_number, true) != 0) {
    if (!memory_->write(channel.memory, &items[moved], bytes)) {
      transfer_error(index, "to");
      break;
    }
    ++moved;
    item_done(index);
  }
  return moved;
}

std::size_t DmaController::from_memory(int channel_number, std::uint32_t* items, std::size_t count) {
  const int index = channel_number - 1;
  Channel& channel = channels_[static_cast<std::size_t>(index)];
  std::size_t moved = 0;
  const unsigned bytes = item_bytes((channel.ccr >> 10) & 3u);
  while (moved < count && ready_items(channel_number, false) != 0) {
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
  channel.ccr &= ~kEn;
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
      if (irqs_[static_cast<std::size_t>(other)] != irqs_[static_cast<std::size_t>(c)]) continue;
      const std::uint32_t flags = (isr_ >> (4 * other)) & 0xFu;
      const std::uint32_t ccr = channels_[static_cast<std::size_t>(other)].ccr;
      request = request || ((ccr & kTcie) && (flags & kTcif)) || ((ccr & kHtie) && (flags & kHtif)) ||
                ((ccr & kTeie) && (flags & kTeif));
    }
    nvic_.set_line(irqs_[static_cast<std::size_t>(c)], request && gate_.on());
  }
}

}  // namespace qor::sim
