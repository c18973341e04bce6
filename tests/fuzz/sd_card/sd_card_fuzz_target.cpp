// Fuzz target of the SD card model: a card of a chosen type and size fed a
// stream of commands, data blocks both ways, faults and the passing of time,
// as a host that follows no rules would send them. Every response the card
// gives must be a well-formed token, and every block it sends must fit the
// block length it was set to.

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "sim/core/clock.h"
#include "sim/core/sim_log.h"
#include "sim/devices/sd_card/sd_card.h"

namespace {

using qor::fuzz::ByteReader;
using qor::fuzz::ByteWriter;
using qor::sim::SdCard;
using qor::sim::SdCardType;
using qor::sim::SdFault;
using qor::sim::SdResponse;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// Sizes on the edges of the card types' layouts; the last entry takes the size from the input.
constexpr std::uint64_t kImageSizes[] = {512 * kKiB, kMiB + 512, 64 * kMiB, 2 * kGiB, 4 * kGiB, 32 * kGiB, 0};
constexpr std::uint64_t kClocks[] = {400'000, 24'000'000, 50'000'000, 1};
constexpr int kMaxOperations = 4000;
constexpr std::size_t kMaxBlockBytes = 600;
constexpr int kMaxReadyRounds = 40;

enum Operation : std::uint8_t {
  kCommand,
  kReadBlock,
  kWriteBlock,
  kAdvance,
  kFault,
  kResponseBits,
  kDataCrcError,
  kCardSettings,
  kBringUp,
  kOperations,
};

// The bytes of a response token that the card itself must get right.
void check_response(const SdResponse& response, bool broken_crc_allowed) {
  if (response.kind == SdResponse::Kind::kNone) return;
  if (response.kind == SdResponse::Kind::kLong) {
    if (response.bits[0] != 0x3F || (response.bits[16] & 1u) == 0) __builtin_trap();
    return;
  }
  if ((response.bits[0] & 0xC0u) != 0 || (response.bits[5] & 1u) == 0) __builtin_trap();
  // R3 (index field 111111) carries no CRC.
  if (response.bits[0] != 0x3F && !broken_crc_allowed &&
      qor::sim::sd_crc7(response.bits, 40) != (response.bits[5] >> 1)) {
    __builtin_trap();
  }
}

struct Harness {
  qor::sim::VirtualClock clock;
  qor::sim::SimLog log{clock};
  std::unique_ptr<SdCard> card;
  bool crc_faults = false;

  SdResponse command(std::uint8_t index, std::uint32_t argument, std::uint64_t clock_hz) {
    const SdResponse response = card->command(static_cast<std::uint8_t>(index & 0x3Fu), argument, clock_hz);
    check_response(response, crc_faults);
    return response;
  }

  // The usual way from idle to the transfer state, so that the stream starts
  // where blocks can move.
  void bring_up() {
    command(0, 0, kClocks[0]);
    command(8, 0x1AA, kClocks[0]);
    for (int round = 0; round < kMaxReadyRounds; ++round) {
      command(55, 0, kClocks[0]);
      const SdResponse ocr = command(41, 0xC0100000u, kClocks[0]);
      if (ocr.kind == SdResponse::Kind::kShort && (ocr.bits[1] & 0x80u) != 0) break;
    }
    command(2, 0, kClocks[0]);
    const SdResponse r6 = command(3, 0, kClocks[0]);
    const std::uint32_t rca = (std::uint32_t{r6.bits[1]} << 8) | r6.bits[2];
    command(9, rca << 16, kClocks[0]);
    command(7, rca << 16, kClocks[1]);
  }

  void read_block(std::uint64_t clock_hz) {
    qor::sim::SdReadBlock block;
    if (!card->read_block(block, clock_hz)) return;
    if (block.bytes.empty() || block.bytes.size() > 512 || (block.width != 1 && block.width != 4)) __builtin_trap();
  }

  void step(ByteReader& in) {
    switch (in.u8() % kOperations) {
      case kCommand:
        command(in.u8(), in.u32(), kClocks[in.u8() % std::size(kClocks)]);
        break;
      case kReadBlock:
        read_block(kClocks[in.u8() % std::size(kClocks)]);
        break;
      case kWriteBlock: {
        const std::size_t size = in.u16() % kMaxBlockBytes;
        const unsigned width = in.u8() % 5;
        std::vector<std::uint8_t> bytes = in.bytes(size);
        bytes.resize(size, 0xA5);
        const auto result = card->write_block(bytes.data(), bytes.size(), width);
        if (result.accepted && result.busy_until < clock.now()) __builtin_trap();
        break;
      }
      case kAdvance:
        clock.advance(qor::sim::from_us(in.u16()));
        break;
      case kFault: {
        const auto kind = static_cast<SdFault::Kind>(in.u8() % 4);
        const int command_index = static_cast<int>(in.u8() % 65) - 1;
        crc_faults = crc_faults || kind == SdFault::Kind::kCrc;
        card->inject(SdFault{kind, command_index});
        break;
      }
      case kResponseBits:
        card->inject_response_bits(static_cast<std::uint8_t>(in.u8() & 0x3Fu), in.u32());
        crc_faults = true;  // bits ORed into an R3 or R2 are not re-sealed
        break;
      case kDataCrcError:
        card->inject_data_crc_error(in.u8() % 8);
        break;
      case kCardSettings:
        card->set_busy_rounds(in.u8());
        card->set_bus_widths(in.u8());
        card->set_command_classes(in.u16());
        break;
      default:
        bring_up();
        break;
    }
  }
};

}  // namespace

// Input: byte 0 the card type, byte 1 the image size (its index in
// kImageSizes; the last takes 4 more bytes, in 512-byte blocks), then
// operations, each an operation byte and its arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const auto type = static_cast<SdCardType>(in.u8() % 3);
  std::uint64_t image_size = kImageSizes[in.u8() % std::size(kImageSizes)];
  if (image_size == 0) image_size = std::uint64_t{in.u32()} * 512;
  Harness harness;
  std::string error;
  harness.card = SdCard::create(qor::sim::SdCardImage::in_memory(image_size), type, harness.clock, harness.log, error);
  if (!harness.card) return 0;
  if (harness.card->capacity() > image_size) __builtin_trap();
  for (int n = 0; n < kMaxOperations && !in.done(); ++n) harness.step(in);
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::uint8_t type = 0; type < 3; ++type) {
    for (std::size_t size_index = 0; size_index + 1 < std::size(kImageSizes); ++size_index) {
      ByteWriter seed;
      seed.u8(type).u8(static_cast<std::uint8_t>(size_index)).u8(kBringUp);
      // A multi-block write, its stop, a multi-block read and its stop.
      seed.u8(kCommand).u8(16).u32(512).u8(1);
      seed.u8(kCommand).u8(25).u32(type == 2 ? 8 : 4096).u8(1);
      for (int block = 0; block < 2; ++block)
        seed.u8(kWriteBlock).u16(512).u8(1).bytes(std::vector<std::uint8_t>(512, 0x5A));
      seed.u8(kCommand).u8(12).u32(0).u8(1).u8(kAdvance).u16(1000);
      seed.u8(kCommand).u8(18).u32(type == 2 ? 8 : 4096).u8(1);
      seed.u8(kReadBlock).u8(1).u8(kReadBlock).u8(1).u8(kCommand).u8(12).u32(0).u8(1);
      // SCR, SD Status, a bus width change, an erase and a lock.
      seed.u8(kCommand).u8(55).u32(0xB3680000u).u8(1).u8(kCommand).u8(51).u32(0).u8(1).u8(kReadBlock).u8(1);
      seed.u8(kCommand).u8(55).u32(0xB3680000u).u8(1).u8(kCommand).u8(6).u32(2).u8(1);
      seed.u8(kCommand).u8(55).u32(0xB3680000u).u8(1).u8(kCommand).u8(13).u32(0).u8(1).u8(kReadBlock).u8(1);
      seed.u8(kCommand).u8(32).u32(0).u8(1).u8(kCommand).u8(33).u32(type == 2 ? 16 : 8192).u8(1);
      seed.u8(kCommand).u8(38).u32(0).u8(1).u8(kAdvance).u16(5000).u8(kCommand).u8(13).u32(0xB3680000u).u8(1);
      seed.u8(kCommand).u8(16).u32(8).u8(1).u8(kCommand).u8(42).u32(0).u8(1);
      seed.u8(kWriteBlock).u16(8).u8(4).bytes({0x05, 0x03, 'q', 'o', 'r', 0, 0, 0});
      seeds.push_back(seed.data());
    }
  }
  // Faults from the start: a card that stays busy, one that times out on CMD8, a locked one.
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    ByteWriter seed;
    seed.u8(2).u8(4).u8(kFault).u8(kind).u8(static_cast<std::uint8_t>(kind == 1 ? 18 : 9)).u8(kBringUp);
    seed.u8(kCommand).u8(17).u32(0).u8(1).u8(kReadBlock).u8(1);
    seeds.push_back(seed.data());
  }
  return seeds;
}
