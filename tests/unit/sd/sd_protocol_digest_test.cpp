// The card's command protocol, pinned down: a seeded walk over every command
// index, plain and after CMD55, with arguments that hit and miss the card's
// address, interleaved with data blocks both ways, the passing of time and a
// few faults, on each card type, locked or not, with and without the erase
// class, with identification above 400 kHz answered or not. Every response token, busy time, state and block goes into
// one digest, which must not change when the card model is reorganised. When a change is meant to alter the protocol,
// the failure prints the new digest to put in kCases.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/sim_log.h"
#include "sim/devices/sd_card/sd_card.h"
#include "support/fingerprint.h"

namespace {

using qor::sim::SdCard;
using qor::sim::SdCardType;
using qor::sim::SdFault;
using qor::sim::SdResponse;
using qor::test::Fingerprint;

constexpr std::uint64_t kImageSize = 4ull << 20;
constexpr int kSteps = 6000;
constexpr std::uint64_t kClockHz[] = {400'000, 24'000'000, 50'000'000};
constexpr std::uint16_t kFirstRca = 0xB368;
// Indexes the card knows, drawn more often than the rest of 0..63.
constexpr std::uint8_t kKnownIndexes[] = {0,  2,  3,  6,  7,  8,  9,  10, 12, 13, 15, 16, 17,
                                          18, 22, 23, 24, 25, 32, 33, 38, 41, 42, 51, 55};
constexpr int kTimeoutIndexes[] = {6, 9, 13, 17, 24, 38};
constexpr std::uint8_t kLockModeLock = 0x04;  // LOCK_UNLOCK data byte 0, bit 2

// xorshift64: the walk is the same on every run and every host.
class Walk {
 public:
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 16);
  }
  std::uint32_t below(std::uint32_t bound) { return next() % bound; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

struct Case {
  const char* name;
  SdCardType type;
  bool locked;
  bool without_erase;
  bool fast_identification;  // answered, as before the card kept to its 400 kHz limit
  std::uint64_t digest;
};

class Walker {
 public:
  explicit Walker(const Case& c) {
    std::string error;
    card_ = SdCard::create(qor::sim::SdCardImage::in_memory(kImageSize), c.type, clock_, log_, error);
    EXPECT_NE(card_, nullptr) << error;
    if (c.locked) card_->inject(SdFault{SdFault::Kind::kLocked, -1});
    if (c.without_erase) card_->set_command_classes(0x5B5 & ~0x20);
    card_->allow_fast_identification(c.fast_identification);
    card_->set_busy_rounds(2);
  }

  std::uint64_t run() {
    for (int step = 0; step < kSteps; ++step) {
      switch (walk_.below(12)) {
        case 0:
          read_block();
          break;
        case 1:
          write_block();
          break;
        case 2:
          clock_.advance(qor::sim::from_us(walk_.below(3000)));
          break;
        case 3:
          if (card_->state() != SdCard::State::kTran) bring_up();
          break;
        case 4:
          command(55, address_argument());
          [[fallthrough]];
        default:
          command(pick_index(), pick_argument());
          break;
      }
      if (step % 1500 == 1499) inject_fault();
      print_.add(static_cast<std::uint64_t>(card_->state()));
    }
    return print_.value();
  }

 private:
  std::uint8_t pick_index() {
    if (walk_.below(4) == 0) return static_cast<std::uint8_t>(walk_.below(64));
    return kKnownIndexes[walk_.below(std::size(kKnownIndexes))];
  }
  std::uint32_t address_argument() {
    switch (walk_.below(4)) {
      case 0:
        return 0;
      case 1:
        return std::uint32_t{kFirstRca + 1} << 16;  // another card
      default:
        return std::uint32_t{card_->rca()} << 16;
    }
  }
  std::uint32_t pick_argument() {
    switch (walk_.below(9)) {
      case 0:
        return 0x1AA;  // CMD8's pattern
      case 1:
        return walk_.below(2) ? 0x40FF8000u : 0x00100000u;  // ACMD41 windows
      case 2:
        return 0x00000080u;  // a window the card cannot run on
      case 3:
        return walk_.below(2) ? 512 : walk_.below(1100);  // block lengths and bus widths
      case 4:
        return walk_.below(16) * 512;  // block addresses of either kind
      case 5:
        return static_cast<std::uint32_t>(kImageSize) - 512 + walk_.below(2) * 512;
      case 6:
        return walk_.next();
      default:
        return address_argument();
    }
  }

  // The usual way from idle to the transfer state, so that the walk reaches
  // the commands of the transfer state often.
  void bring_up() {
    if (card_->state() == SdCard::State::kIna) card_->power_cycle();  // taken out and put back
    command(0, 0);
    command(8, 0x1AA);
    for (int round = 0; round < 3; ++round) {
      command(55, 0);
      command(41, 0x40FF8000u);
    }
    command(2, 0);
    command(3, 0);
    command(7, std::uint32_t{card_->rca()} << 16);
  }

  void command(std::uint8_t index, std::uint32_t argument) {
    const SdResponse response = card_->command(index, argument, kClockHz[walk_.below(3)]);
    print_.add(index);
    print_.add(static_cast<std::uint64_t>(response.kind));
    print_.add(response.bits, sizeof response.bits);
    print_.add(response.latency_clocks);
    print_.add(response.busy_until);
  }

  void read_block() {
    qor::sim::SdReadBlock block;
    const bool sent = card_->read_block(block, kClockHz[walk_.below(3)]);
    print_.add(sent);
    if (!sent) return;
    print_.add(block.bytes.data(), block.bytes.size());
    print_.add(block.crc_ok);
    print_.add(block.access_clocks);
    print_.add(block.width);
  }

  void write_block() {
    // Mostly whole blocks; sometimes a lock data block with "qor": set, unlock,
    // clear or forced erase. None locks (a whole block may be taken as lock
    // data too): a locked high-capacity card never leaves idle, as it refuses
    // CMD8, which would end the walk's reach.
    std::vector<std::uint8_t> bytes(walk_.below(3) == 0 ? 8 : 512);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(walk_.next());
    bytes[0] &= static_cast<std::uint8_t>(~kLockModeLock);
    if (bytes.size() == 8) {
      constexpr std::uint8_t kModes[] = {0x01, 0x00, 0x02, 0x08};
      bytes[0] = kModes[walk_.below(std::size(kModes))];
      bytes[1] = 3;
      bytes[2] = 'q';
      bytes[3] = 'o';
      bytes[4] = 'r';
    }
    const unsigned width = walk_.below(4) == 0 ? 4 : card_->bus_width();
    const auto result = card_->write_block(bytes.data(), bytes.size(), width);
    print_.add(result.accepted);
    print_.add(result.busy_until);
  }

  void inject_fault() {
    switch (walk_.below(4)) {
      case 0:
        card_->inject_response_bits(13, 0x00080000u);
        break;
      case 1:
        card_->inject_data_crc_error(walk_.below(3));
        break;
      case 2:
        // Not on a command of the bring-up, which would keep the card from the transfer state.
        card_->inject(SdFault{SdFault::Kind::kTimeout, kTimeoutIndexes[walk_.below(std::size(kTimeoutIndexes))]});
        break;
      default:
        card_->power_cycle();
        break;
    }
  }

  qor::sim::VirtualClock clock_;
  qor::sim::SimLog log_{clock_};
  std::unique_ptr<SdCard> card_;
  Walk walk_;
  Fingerprint print_;
};

constexpr Case kCases[] = {
    {"Sdsc1", SdCardType::kSdsc1, false, false, true, 0xf1c3b9c622547a7cull},
    {"Sdsc2", SdCardType::kSdsc2, false, false, true, 0xb053e54fdd8709cdull},
    {"Sdhc", SdCardType::kSdhc, false, false, true, 0x3defc4b63a5f9c61ull},
    {"Sdsc2Locked", SdCardType::kSdsc2, true, false, true, 0x1cddf9d435404651ull},
    {"Sdsc1Locked", SdCardType::kSdsc1, true, false, true, 0x05132880cd5b3760ull},
    {"Sdsc2WithoutErase", SdCardType::kSdsc2, false, true, true, 0xcf7d42d5a87fac5full},
    {"Sdsc1AtItsLimit", SdCardType::kSdsc1, false, false, false, 0x37d860d7e28881a4ull},
    {"Sdsc2AtItsLimit", SdCardType::kSdsc2, false, false, false, 0xe2fd04bc8c2848a8ull},
    {"SdhcAtItsLimit", SdCardType::kSdhc, false, false, false, 0x1f13bf1e9ce1ac7bull},
};

class SdProtocolDigest : public testing::TestWithParam<Case> {};

TEST_P(SdProtocolDigest, ProtocolIsUnchanged) {
  const std::uint64_t got = Walker(GetParam()).run();
  EXPECT_EQ(got, GetParam().digest) << "digest now " << qor::test::digest_literal(got);
}

INSTANTIATE_TEST_SUITE_P(Cards, SdProtocolDigest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
