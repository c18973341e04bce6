// Fuzz target of the SD driver's handling of what a card answers: responses
// (R1, R2, R3, R6, R7), the CSD and CID it decodes into SDCardInfo, the SCR
// and SD Status it reads, and the data blocks of reads and writes. A card
// model sits behind a filter that the input drives: each response or block
// passes, is dropped, is bent (bits flipped, resealed with a valid CRC or
// not, another kind, another latency) or is replaced. The firmware then
// brings the card up and reads, writes, asks for the status and erases,
// through the disk adapter as the FAT module would, as the input asks. It
// must neither fault nor wait past its bounds.

#include <memory>
#include <string>

#include "BSP/FATFS/diskio.h"
#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "Driver/sdio/bsp_sdio_sdcard.h"
#include "board_reset.h"
#include "fuzz_target.h"
#include "sim/devices/sd_card/sd_card.h"
#include "support/firmware_board.h"

namespace {

using qor::fuzz::ByteReader;
using qor::fuzz::ByteWriter;
using qor::sim::SdCard;
using qor::sim::SdCardType;
using qor::sim::SdResponse;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kImageSizes[] = {64 * kMiB, 64 * kMiB, 4096 * kMiB};  // by card type
// Longer than any bounded path of the driver and the adapter takes: power-up
// (1 s), three tries of a read (3 x 250 ms and a busy wait of 500 ms each), a
// write and an erase.
constexpr qor::sim::Ticks kHangBound = qor::sim::from_s(30);
constexpr const char* kHang = "fuzz: the firmware waited past every bound";

enum Bend : std::uint8_t {
  kDrop = 10,
  kFlipPayload,
  kResealedPayload,
  kRegister,
  kOtherKind,
  kLatency,
  kBends,
};

void seal_short(SdResponse& response) {
  response.bits[5] = static_cast<std::uint8_t>((qor::sim::sd_crc7(response.bits, 40) << 1) | 1u);
}

void seal_long(SdResponse& response) {
  response.bits[16] = static_cast<std::uint8_t>((qor::sim::sd_crc7(&response.bits[1], 120) << 1) | 1u);
}

// The card as the controller sees it through the input's bends.
class BentCard : public qor::sim::SdBusCard {
 public:
  BentCard(std::unique_ptr<SdCard> card, ByteReader& in) : card_(std::move(card)), in_(in) {}

  SdResponse command(std::uint8_t index, std::uint32_t argument, std::uint64_t clock_hz) override {
    SdResponse response = card_->command(index, argument, clock_hz);
    switch (in_.u8() % kBends) {
      case kDrop:
        return {};
      case kFlipPayload:
        response.bits[1 + in_.u8() % 4] ^= in_.u8();
        break;
      case kResealedPayload: {
        const std::uint32_t payload = in_.u32();
        if (response.kind == SdResponse::Kind::kNone) response.kind = SdResponse::Kind::kShort;
        if (response.kind == SdResponse::Kind::kShort) {
          response.bits[0] = index & 0x3Fu;
          for (int i = 0; i < 4; ++i) response.bits[1 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
          seal_short(response);
        }
        break;
      }
      case kRegister: {
        // A register of the input's bytes, its own CRC in place: CSD and CID fields of any value.
        response.kind = SdResponse::Kind::kLong;
        response.bits[0] = 0x3F;
        for (int i = 1; i <= 15; ++i) response.bits[i] = in_.u8();
        seal_long(response);
        break;
      }
      case kOtherKind:
        response.kind = response.kind == SdResponse::Kind::kLong ? SdResponse::Kind::kShort : SdResponse::Kind::kLong;
        break;
      case kLatency:
        response.latency_clocks = in_.u8();
        break;
      default:
        break;
    }
    return response;
  }

  // Blocks and written blocks bend on the values 1 to 5 and 1 (0, the end of the input, passes).
  bool read_block(qor::sim::SdReadBlock& block, std::uint64_t clock_hz) override {
    if (!card_->read_block(block, clock_hz)) return false;
    switch (in_.u8() % 8) {
      case 1:
        block.crc_ok = false;
        break;
      case 2: {
        const std::vector<std::uint8_t> bytes = in_.bytes(block.bytes.size());
        std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
        break;
      }
      case 3:
        block.bytes.resize(in_.u16() % 1024);
        break;
      case 4:
        block.width = 1 + in_.u8() % 4;
        break;
      case 5:
        return false;
      default:
        break;
    }
    return true;
  }

  qor::sim::SdWriteResult write_block(const std::uint8_t* bytes, std::size_t size, unsigned width) override {
    qor::sim::SdWriteResult result = card_->write_block(bytes, size, width);
    if (in_.u8() % 8 == 1) result.accepted = false;
    return result;
  }

 private:
  std::unique_ptr<SdCard> card_;
  ByteReader& in_;
};

enum Request : std::uint8_t {
  kEnd,
  kRead,
  kReadUnaligned,
  kWrite,
  kStatus,
  kSdStatus,
  kErase,
  kCardInfo,
  kRequests,
};
constexpr int kMaxRequests = 8;

// What the FAT module and the rest of the driver's interface ask of the card,
// in the order the input gives, after the bring-up.
void exercise(ByteReader& in) {
  if (disk_initialize(0) != 0) return;
  alignas(4) static BYTE buffer[4 * 512 + 4];
  for (int n = 0; n < kMaxRequests; ++n) {
    const auto request = static_cast<Request>(in.u8() % kRequests);
    const DWORD sector = in.u8();
    const UINT count = 1 + in.u8() % 4;
    switch (request) {
      case kEnd:
        return;
      case kRead:
        (void)disk_read(0, buffer, sector, count);
        break;
      case kReadUnaligned:
        (void)disk_read(0, buffer + 1, sector, count);
        break;
      case kWrite:
        (void)disk_write(0, buffer, sector, count);
        break;
      case kStatus:
        (void)disk_status(0);
        break;
      case kSdStatus: {
        SD_CardStatus status{};
        (void)SD_GetCardStatus(&status);
        break;
      }
      case kErase:
        (void)SD_Erase(sector * 512, (sector + count) * 512);
        break;
      default: {
        SD_CardInfo info{};
        (void)SD_GetCardInfo(&info);
        DWORD sectors = 0;
        (void)disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
        break;
      }
    }
  }
}

}  // namespace

// One board for the process, put back to power-on before each input (the
// firmware's globals, the MCU models; the display module, which the SD path
// never reaches, keeps its frame): building a board costs several inputs.
// A run that a SimulationStop ended may have left the CPU inside a handler:
// the next input gets a new board.
class ReusedBoard {
 public:
  qor::test::FirmwareBoard& next() {
    if (board_ && !clean_) board_.reset();
    if (board_) {
      qor::host::reset_firmware_state();
      qor::fuzz::reset_mcu_models(board_->board());
    } else {
      board_ = std::make_unique<qor::test::FirmwareBoard>();
      (*board_)->log().set_sink([](const qor::sim::SimLogEntry&) {});
    }
    clean_ = false;
    return *board_;
  }
  // Whether the input's firmware returned, every stop bound cancelled.
  void done(bool clean) { clean_ = clean; }

 private:
  std::unique_ptr<qor::test::FirmwareBoard> board_;
  bool clean_ = false;
};

// Input: byte 0 the card type, then the bytes the filter and the firmware's
// sector choices take as they go; once it runs out, everything passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const auto type = static_cast<SdCardType>(in.u8() % 3);
  static ReusedBoard boards;
  qor::test::FirmwareBoard& fw = boards.next();
  const std::string started = fw.firmware([] {
    SystemInit();
    USART_Config();
    TIM2_Init();
  });
  std::string error;
  auto card = SdCard::create(qor::sim::SdCardImage::in_memory(kImageSizes[static_cast<int>(type)]), type, fw->clock(),
                             fw->log(), error);
  if (!card) __builtin_trap();
  BentCard bent(std::move(card), in);
  fw->sdio().attach_card(&bent);
  const qor::sim::VirtualClock::EventId hang = fw->clock().schedule_in(kHangBound, [] {
    throw qor::sim::SimulationStop{1, kHang};
  });
  const std::string stop = fw.firmware([&in] { exercise(in); });
  fw->clock().cancel(hang);
  fw->sdio().attach_card(nullptr);
  if (stop == kHang) __builtin_trap();
  boards.done(started.empty() && stop.empty());
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  // After the bring-up, every request once (each with its sector and count bytes).
  auto requests = [](ByteWriter& seed) {
    for (std::uint8_t request = kRead; request < kRequests; ++request) seed.u8(request).u8(3).u8(1);
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::uint8_t type = 0; type < 3; ++type) {
    // Everything passes. The card's answers during the bring-up take the
    // filter's bytes, one each: 29 commands (28 where CMD8 is answered, so no
    // extra CMD55 follows) and the SCR block pass with 0.
    ByteWriter all_pass;
    all_pass.u8(type).bytes(std::vector<std::uint8_t>(type == 0 ? 30 : 29, 0));
    requests(all_pass);
    seeds.push_back(all_pass.data());
    // A bend at every fifth command.
    for (std::uint8_t bend = kDrop; bend < kBends; ++bend) {
      ByteWriter seed;
      seed.u8(type);
      for (int command = 0; command < 40; ++command) {
        seed.u8(static_cast<std::uint8_t>(command % 5 == 4 ? bend : 0));
        if (command % 5 == 4 && bend == kFlipPayload) seed.u8(1).u8(0x80);
        if (command % 5 == 4 && bend == kResealedPayload) seed.u32(0x00000900u);
        if (command % 5 == 4 && bend == kRegister) {
          for (int i = 0; i < 15; ++i) seed.u8(static_cast<std::uint8_t>(0x40 + i * 17));
        }
        if (command % 5 == 4 && bend == kLatency) seed.u8(200);
      }
      requests(seed);
      seeds.push_back(seed.data());
    }
  }
  return seeds;
}
