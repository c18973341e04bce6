#include "sim/devices/sd_card/sd_card.h"

#include <algorithm>
#include <cstring>

namespace qor::sim {
namespace {

// Card status bits.
constexpr std::uint32_t kOutOfRange = 1u << 31, kAddressError = 1u << 30, kBlockLenError = 1u << 29,
                        kEraseSeqError = 1u << 28, kEraseParam = 1u << 27, kCardIsLocked = 1u << 25,
                        kLockUnlockFailed = 1u << 24, kIllegalCommand = 1u << 22,
                        kEraseReset = 1u << 13, kReadyForData = 1u << 8, kAppCmd = 1u << 5;
constexpr unsigned kStateShift = 9;

constexpr std::uint32_t kOcrVoltages = 0x00FF'8000u;  // 2.7 to 3.6 V
constexpr std::uint32_t kOcrReady = 1u << 31;
constexpr std::uint32_t kOcrCcs = 1u << 30;
constexpr std::uint32_t kHcs = 1u << 30;
constexpr std::uint16_t kFirstRca = 0xB368;
constexpr std::uint32_t kMaxBlockLength = 512;
constexpr std::uint64_t kSdhcUnit = 512 * 1024;
constexpr std::uint32_t kSdhcMaxCSize = 0xFFFF;  // 32 GiB; larger cards are SDXC
constexpr std::uint64_t kTwoGiB = 2ull << 30;
// Standard capacity: C_SIZE counts up to 4096 units of 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes.
constexpr unsigned kReadBlLenMin = 9, kReadBlLenMax = 11, kCSizeMultMax = 7;
constexpr std::uint64_t kSdscMaxUnits = 4096;
constexpr std::uint64_t kSdscUnitMin = 1ull << (kReadBlLenMin + 2);
constexpr std::uint64_t kIdentificationMaxHz = 400'000;
constexpr std::uint64_t kDefaultSpeedMaxHz = 25'000'000;
constexpr unsigned kMinAccessClocks = 2;  // NAC between blocks

// Command classes of the CSD: 0, 2, 4, 5, 7, 8, 10.
constexpr std::uint16_t kCommandClasses = 0x5B5;
constexpr std::uint16_t kClassErase = 1u << 5;
constexpr std::uint16_t kClassLock = 1u << 7;

// CMD42 data block, byte 0.
constexpr std::uint8_t kLockSetPwd = 1u << 0, kLockClrPwd = 1u << 1, kLockLock = 1u << 2, kLockErase = 1u << 3;

void put_bits(std::array<std::uint8_t, 16>& reg, unsigned high, unsigned low, std::uint32_t value) {
  for (unsigned bit = low; bit <= high; ++bit) {
    const unsigned byte = 15 - bit / 8;
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if ((value >> (bit - low)) & 1u) {
      reg[byte] |= mask;
    } else {
      reg[byte] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

void seal_crc(std::array<std::uint8_t, 16>& reg) {
  reg[15] = static_cast<std::uint8_t>((sd_crc7(reg.data(), 120) << 1) | 1u);
}

unsigned clocks_for(Ticks time, std::uint64_t hz) {
  const std::uint64_t clocks = (time * hz + kTicksPerSecond - 1) / kTicksPerSecond;
  return static_cast<unsigned>(std::max<std::uint64_t>(clocks, kMinAccessClocks));
}

bool is_app_command(std::uint8_t index) {
  switch (index) {
    case 6: case 13: case 22: case 23: case 41: case 42: case 51:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<SdCardType> parse_card_type(std::string_view name) {
  if (name == "sdsc1") return SdCardType::kSdsc1;
  if (name == "sdsc2") return SdCardType::kSdsc2;
  if (name == "sdhc") return SdCardType::kSdhc;
  return std::nullopt;
}

const char* card_type_name(SdCardType type) {
  switch (type) {
    case SdCardType::kSdsc1:
      return "sdsc1";
    case SdCardType::kSdsc2:
      return "sdsc2";
    default:
      return "sdhc";
  }
}

SdCardType default_card_type(std::uint64_t image_size) {
  return image_size > kTwoGiB ? SdCardType::kSdhc : SdCardType::kSdsc2;
}

std::optional<SdFault::Kind> parse_fault_kind(std::string_view name) {
  if (name == "timeout") return SdFault::Kind::kTimeout;
  if (name == "crc") return SdFault::Kind::kCrc;
  if (name == "busy") return SdFault::Kind::kBusy;
  if (name == "locked") return SdFault::Kind::kLocked;
  return std::nullopt;
}

SdCard::SdCard(std::unique_ptr<SdCardImage> image, SdCardType type, const VirtualClock& clock, SimLog& log)
    : image_(std::move(image)), type_(type), clock_(clock), log_(log), command_classes_(kCommandClasses) {}

std::unique_ptr<SdCard> SdCard::create(std::unique_ptr<SdCardImage> image, SdCardType type, const VirtualClock& clock,
                                       SimLog& log, std::string& error) {
  std::unique_ptr<SdCard> card(new SdCard(std::move(image), type, clock, log));
  if (!card->layout(error)) return nullptr;
  card->build_cid();
  card->build_csd();
  return card;
}

// The largest capacity the CSD can state that fits in the image.
bool SdCard::layout(std::string& error) {
  const std::uint64_t size = image_->size();
  if (type_ == SdCardType::kSdhc) {
    const std::uint64_t units = size / kSdhcUnit;
    if (units == 0) {
      error = "card image of " + std::to_string(size) + " bytes is smaller than 512 KiB, the high-capacity unit";
      return false;
    }
    if (units - 1 > kSdhcMaxCSize) {
      error = "card image of " + std::to_string(size) + " bytes is larger than 32 GiB, the high-capacity limit";
      return false;
    }
    c_size_ = static_cast<std::uint32_t>(units - 1);
    read_bl_len_ = 9;
    capacity_ = units * kSdhcUnit;
    return true;
  }
  // Standard capacity: (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes,
  // with the finest unit that still reaches the image's size.
  if (size < kSdscUnitMin) {
    error = "card image of " + std::to_string(size) + " bytes is smaller than " + std::to_string(kSdscUnitMin) +
            " bytes, the smallest standard-capacity card";
    return false;
  }
  for (unsigned bl = kReadBlLenMin; bl <= kReadBlLenMax; ++bl) {
    for (unsigned mult = 0; mult <= kCSizeMultMax; ++mult) {
      const std::uint64_t unit = 1ull << (mult + 2 + bl);
      const std::uint64_t blocks = size / unit;
      if (blocks >= 1 && blocks <= kSdscMaxUnits) {
        read_bl_len_ = bl;
        c_size_mult_ = mult;
        c_size_ = static_cast<std::uint32_t>(blocks - 1);
        capacity_ = blocks * unit;
        return true;
      }
    }
  }
  error = "card image of " + std::to_string(size) + " bytes is larger than " +
          std::to_string((kSdscMaxUnits << (kCSizeMultMax + 2 + kReadBlLenMax)) >> 30) +
          " GiB, the standard-capacity limit (use --card-type sdhc)";
  return false;
}

void SdCard::build_cid() {
  cid_ = {};
  const char* oid = "QR";
  const char* pnm = "QORSD";
  cid_[0] = 0x51;  // MID
  cid_[1] = static_cast<std::uint8_t>(oid[0]);
  cid_[2] = static_cast<std::uint8_t>(oid[1]);
  for (int i = 0; i < 5; ++i) cid_[3 + i] = static_cast<std::uint8_t>(pnm[i]);
  cid_[8] = 0x10;  // PRV 1.0
  const std::uint32_t serial = 0x2026'0000u ^ static_cast<std::uint32_t>(capacity_ >> 19);
  for (int i = 0; i < 4; ++i) cid_[9 + i] = static_cast<std::uint8_t>(serial >> (24 - 8 * i));
  // MDT: January 2026.
  cid_[13] = 0x01;
  cid_[14] = 0xA1;
  seal_crc(cid_);
}

void SdCard::build_csd() {
  csd_ = {};
  const std::uint16_t classes = locked_ ? static_cast<std::uint16_t>(command_classes_ | kClassLock) : command_classes_;
  if (type_ == SdCardType::kSdhc) {
    put_bits(csd_, 127, 126, 1);      // CSD_STRUCTURE 2.0
    put_bits(csd_, 119, 112, 0x0E);   // TAAC 1 ms
    put_bits(csd_, 103, 96, 0x32);    // TRAN_SPEED 25 MHz
    put_bits(csd_, 95, 84, classes);
    put_bits(csd_, 83, 80, 9);
    put_bits(csd_, 69, 48, c_size_);
    put_bits(csd_, 46, 46, 1);        // ERASE_BLK_EN
    put_bits(csd_, 45, 39, 0x7F);     // SECTOR_SIZE
    put_bits(csd_, 28, 26, 2);        // R2W_FACTOR x4
    put_bits(csd_, 25, 22, 9);
  } else {
    put_bits(csd_, 127, 126, 0);
    put_bits(csd_, 119, 112, 0x0E);
    put_bits(csd_, 103, 96, 0x32);
    put_bits(csd_, 95, 84, classes);
    put_bits(csd_, 83, 80, read_bl_len_);
    put_bits(csd_, 79, 79, 1);        // READ_BL_PARTIAL
    put_bits(csd_, 73, 62, c_size_);
    put_bits(csd_, 61, 59, 7);        // VDD_R_CURR_MIN 100 mA
    put_bits(csd_, 58, 56, 6);        // VDD_R_CURR_MAX 80 mA
    put_bits(csd_, 55, 53, 7);
    put_bits(csd_, 52, 50, 6);
    put_bits(csd_, 49, 47, c_size_mult_);
    put_bits(csd_, 46, 46, 1);
    put_bits(csd_, 45, 39, 0x1F);
    put_bits(csd_, 28, 26, 2);
    put_bits(csd_, 25, 22, read_bl_len_);
  }
  seal_crc(csd_);
}

void SdCard::set_command_classes(std::uint16_t classes) {
  command_classes_ = classes;
  build_csd();
}

std::array<std::uint8_t, 8> SdCard::scr() const {
  std::array<std::uint8_t, 8> scr{};
  const std::uint8_t sd_version = type_ == SdCardType::kSdsc1 ? 1 : 2;
  const std::uint8_t security = type_ == SdCardType::kSdhc ? 3 : 2;
  scr[0] = sd_version;  // SCR_STRUCTURE 0
  scr[1] = static_cast<std::uint8_t>((security << 4) | (bus_widths_ & 0xFu));
  return scr;
}

std::array<std::uint8_t, 64> SdCard::sd_status() const {
  std::array<std::uint8_t, 64> status{};
  status[0] = width_ == 4 ? 0x80 : 0x00;  // DAT_BUS_WIDTH
  status[8] = 2;                          // SPEED_CLASS: class 4
  // AU_SIZE by capacity: 512 KB up to 64 MB, 1 MB to 256 MB, 2 MB to 512 MB, else 4 MB.
  const std::uint8_t au = capacity_ <= (64ull << 20) ? 6 : capacity_ <= (256ull << 20) ? 7 : capacity_ <= (512ull << 20) ? 8 : 9;
  status[10] = static_cast<std::uint8_t>(au << 4);
  status[11] = 0x00;
  status[12] = 0x08;                      // ERASE_SIZE: 8 AUs
  status[13] = (2u << 2) | 1u;            // ERASE_TIMEOUT 2 s, ERASE_OFFSET 1 s
  return status;
}

// ---- Faults ----

void SdCard::inject(const SdFault& fault) {
  faults_.push_back(fault);
  if (fault.kind == SdFault::Kind::kLocked) {
    locked_ = true;
    password_ = {'q', 'o', 'r'};
    build_csd();
  }
  if (fault.kind == SdFault::Kind::kCrc && (fault.command == 17 || fault.command == 18)) {
    data_crc_errors_.push_back(0);
  }
}

void SdCard::inject_response_bits(std::uint8_t command, std::uint32_t bits) { response_bits_.emplace_back(command, bits); }

void SdCard::inject_data_crc_error(unsigned nth) { data_crc_errors_.push_back(nth); }

bool SdCard::faulted(SdFault::Kind kind, std::uint8_t index) const {
  for (const SdFault& fault : faults_) {
    if (fault.kind == kind && (fault.command < 0 || fault.command == index)) return true;
  }
  return false;
}

// ---- Bus face ----

void SdCard::settle() {
  // "Operation complete": programming or erasing has ended.
  if (busy_until_ > clock_.now()) return;
  if (state_ == State::kPrg) state_ = State::kTran;
  if (state_ == State::kDis) state_ = State::kStby;
}

void SdCard::go_idle() {
  state_ = State::kIdle;
  rca_ = 0;
  width_ = 1;
  block_length_ = 512;
  app_pending_ = false;
  cmd8_ok_ = false;
  ready_ = false;
  acmd41_rounds_ = 0;
  errors_ = 0;
  register_read_ = false;
  lock_pending_ = false;
  erase_start_.reset();
  erase_end_.reset();
}

void SdCard::power_cycle() {
  go_idle();
  busy_until_ = 0;
  read_multi_ = first_block_ = write_multi_ = false;
  data_pos_ = 0;
  register_data_.clear();
  blocks_written_ = 0;
  last_write_command_ = 0;
}

bool SdCard::legal(std::uint8_t index, bool app) const {
  const State s = state_;
  auto in = [s](std::initializer_list<State> states) { return std::find(states.begin(), states.end(), s) != states.end(); };
  if (locked_) {
    // A locked card runs only the basic class, the lock class, CMD16 and ACMD41.
    const bool allowed = app ? index == 41 : (index <= 3 || index == 7 || index == 9 || index == 10 || index == 12 ||
                                              index == 13 || index == 15 || index == 16 || index == 42 || index == 55);
    if (!allowed) return false;
  }
  if (app) {
    switch (index) {
      case 41:
        return s == State::kIdle;
      case 6: case 13: case 22: case 23: case 42: case 51:
        return s == State::kTran;
      default:
        return false;
    }
  }
  switch (index) {
    case 0:
      return s != State::kIna;
    case 2:
      return s == State::kReady;
    case 3:
      return in({State::kIdent, State::kStby});
    case 7:
      return in({State::kStby, State::kTran, State::kData, State::kPrg, State::kDis});
    case 8:
      return type_ != SdCardType::kSdsc1 && s == State::kIdle;
    case 9: case 10:
      return s == State::kStby;
    case 12:
      return in({State::kData, State::kRcv});
    case 13: case 15:
      return in({State::kStby, State::kTran, State::kData, State::kRcv, State::kPrg, State::kDis});
    case 6: case 16: case 17: case 18: case 24: case 25: case 32: case 33: case 38:
      return s == State::kTran && (index != 38 || (command_classes_ & kClassErase) != 0) &&
             ((index != 32 && index != 33) || (command_classes_ & kClassErase) != 0);
    case 42:
      return s == State::kTran && ((command_classes_ | (locked_ ? kClassLock : 0)) & kClassLock) != 0;
    case 55:
      return s != State::kReady && s != State::kIdent && s != State::kIna;
    default:
      return false;
  }
}

std::uint32_t SdCard::status_bits(State received_in, bool app) const {
  std::uint32_t status = static_cast<std::uint32_t>(received_in) << kStateShift;
  const bool buffer_busy = (state_ == State::kPrg || state_ == State::kRcv) && busy_until_ > clock_.now();
  if (!buffer_busy) status |= kReadyForData;
  if (app) status |= kAppCmd;
  if (locked_) status |= kCardIsLocked;
  return status;
}

SdResponse SdCard::command(std::uint8_t index, std::uint32_t argument, std::uint64_t clock_hz) {
  settle();
  const bool identification = state_ == State::kIdle || state_ == State::kReady || state_ == State::kIdent;
  if (identification && clock_hz > kIdentificationMaxHz && !warned_fast_identification_) {
    warned_fast_identification_ = true;
    log_.warn("sd card", "identification at " + std::to_string(clock_hz) + " Hz; the card allows at most 400 kHz");
  }
  if (clock_hz > kDefaultSpeedMaxHz && !warned_fast_transfer_) {
    warned_fast_transfer_ = true;
    log_.warn("sd card", "card clock " + std::to_string(clock_hz) + " Hz is above the 25 MHz of default speed");
  }
  if (state_ == State::kIna) return {};
  if (faulted(SdFault::Kind::kTimeout, index)) return {};

  const bool app = app_pending_ && is_app_command(index);
  app_pending_ = false;
  if (!legal(index, app)) {
    // Silence; the next response reports it.
    errors_ |= kIllegalCommand;
    return {};
  }
  // Addressed commands for another card: this card stays silent.
  const bool addressed =
      !app && (index == 9 || index == 10 || index == 13 || index == 15 || (index == 55 && state_ != State::kIdle));
  if (addressed && (argument >> 16) != rca_) return {};
  // An erase sequence is broken by any command but CMD13 and the erase commands.
  if ((erase_start_ || erase_end_) && index != 13 && index != 32 && index != 33 && index != 38) {
    erase_start_.reset();
    erase_end_.reset();
    errors_ |= kEraseReset;
  }

  std::uint32_t errors = 0;
  SdResponse response = execute(index, argument, app, errors);
  if (response.kind == SdResponse::Kind::kNone) return response;
  // Programming or erasing: the card holds DAT0 low after the response.
  if (state_ == State::kPrg) response.busy_until = busy_until_;

  // Faults on the response itself.
  for (auto it = response_bits_.begin(); it != response_bits_.end(); ++it) {
    if (it->first == index) {
      const std::uint32_t bits = it->second;
      response.bits[1] |= static_cast<std::uint8_t>(bits >> 24);
      response.bits[2] |= static_cast<std::uint8_t>(bits >> 16);
      response.bits[3] |= static_cast<std::uint8_t>(bits >> 8);
      response.bits[4] |= static_cast<std::uint8_t>(bits);
      if (response.kind == SdResponse::Kind::kShort && response.bits[0] != 0x3F) {
        response.bits[5] = static_cast<std::uint8_t>((sd_crc7(response.bits, 40) << 1) | 1u);
      }
      response_bits_.erase(it);
      break;
    }
  }
  if (faulted(SdFault::Kind::kCrc, index) && index != 17 && index != 18) {
    if (response.kind == SdResponse::Kind::kLong) {
      response.bits[16] ^= 0x02;
    } else {
      response.bits[5] ^= 0x02;
    }
  }
  return response;
}

SdResponse SdCard::r1(std::uint8_t index, std::uint32_t status) {
  SdResponse response;
  response.kind = SdResponse::Kind::kShort;
  response.bits[0] = index & 0x3Fu;
  for (int i = 0; i < 4; ++i) response.bits[1 + i] = static_cast<std::uint8_t>(status >> (24 - 8 * i));
  response.bits[5] = static_cast<std::uint8_t>((sd_crc7(response.bits, 40) << 1) | 1u);
  return response;
}

SdResponse SdCard::r2(const std::array<std::uint8_t, 16>& reg) {
  SdResponse response;
  response.kind = SdResponse::Kind::kLong;
  response.latency_clocks = 5;  // NID
  response.bits[0] = 0x3F;
  std::memcpy(&response.bits[1], reg.data(), 16);
  return response;
}

SdResponse SdCard::r3(std::uint32_t ocr) {
  SdResponse response = r1(0x3F, ocr);
  response.bits[5] = 0xFF;  // no CRC: all ones, and the end bit
  response.latency_clocks = 5;
  return response;
}

SdResponse SdCard::r6(std::uint32_t status) {
  // Status bits 23, 22, 19 and 12:0 in the low half, the new RCA in the high half.
  const std::uint32_t low = ((status >> 8) & 0xC000u) | ((status >> 6) & 0x2000u) | (status & 0x1FFFu);
  return r1(3, (std::uint32_t{rca_} << 16) | low);
}

SdResponse SdCard::r7(std::uint32_t echo) { return r1(8, echo & 0xFFFu); }

bool SdCard::address(std::uint32_t argument, std::uint32_t length, std::uint64_t& byte, std::uint32_t& errors) const {
  byte = type_ == SdCardType::kSdhc ? std::uint64_t{argument} * 512 : argument;
  if (byte % length != 0) {
    errors |= kAddressError;
    return false;
  }
  if (byte + length > capacity_) {
    errors |= kOutOfRange;
    return false;
  }
  return true;
}

void SdCard::start_register_read(std::vector<std::uint8_t> bytes) {
  register_data_ = std::move(bytes);
  register_read_ = true;
  state_ = State::kData;
}

Ticks SdCard::programming_time() const { return kProgramBase + kProgramPerBlock * std::max<std::uint32_t>(blocks_written_, 1); }

SdResponse SdCard::execute(std::uint8_t index, std::uint32_t argument, bool app, std::uint32_t& errors) {
  const State before = state_;
  auto respond = [&](std::uint8_t cmd) {
    const std::uint32_t status = status_bits(before, app || index == 55) | errors_ | errors;
    errors_ = 0;  // reported: the clear-on-read and previous-command bits go
    return r1(cmd, status);
  };

  if (app) {
    switch (index) {
      case 6:
        if ((argument & 3u) == 2u && (bus_widths_ & 0x4u)) width_ = 4;
        if ((argument & 3u) == 0u && (bus_widths_ & 0x1u)) width_ = 1;
        return respond(6);
      case 13: {
        const auto status = sd_status();
        SdResponse response = respond(13);
        start_register_read(std::vector<std::uint8_t>(status.begin(), status.end()));
        return response;
      }
      case 22: {
        SdResponse response = respond(22);
        const std::uint32_t count = blocks_written_;
        start_register_read({static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                             static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
        return response;
      }
      case 23:
        return respond(23);  // pre-erase hint for the next CMD25: accepted and forgotten
      case 41: {
        ++acmd41_rounds_;
        const std::uint32_t window = argument & 0x00FF'FFFFu;
        if (window != 0 && (window & kOcrVoltages) == 0) {
          state_ = State::kIna;
          return {};
        }
        if (window != 0) {
          const bool hcs_needed = type_ == SdCardType::kSdhc;
          const bool can_start = !hcs_needed || (cmd8_ok_ && (argument & kHcs) != 0);
          if (can_start && !faulted(SdFault::Kind::kBusy, 41) && acmd41_rounds_ >= busy_rounds_) ready_ = true;
        }
        std::uint32_t ocr = kOcrVoltages;
        if (ready_) {
          ocr |= kOcrReady;
          if (type_ == SdCardType::kSdhc) ocr |= kOcrCcs;
          state_ = State::kReady;
        }
        errors_ = 0;
        return r3(ocr);
      }
      case 42:
        return respond(42);
      case 51: {
        const auto scr_bytes = scr();
        SdResponse response = respond(51);
        start_register_read(std::vector<std::uint8_t>(scr_bytes.begin(), scr_bytes.end()));
        return response;
      }
      default:
        return {};
    }
  }

  switch (index) {
    case 0:
      go_idle();
      return {};
    case 2:
      state_ = State::kIdent;
      return r2(cid_);
    case 3: {
      rca_ = rca_ == 0 ? kFirstRca : static_cast<std::uint16_t>(rca_ + 1);
      const std::uint32_t status = status_bits(before, false) | errors_;
      errors_ = 0;
      state_ = State::kStby;
      return r6(status);
    }
    case 7: {
      const bool own = (argument >> 16) == rca_ && rca_ != 0;
      if (!own) {
        if (state_ == State::kTran || state_ == State::kData) state_ = State::kStby;
        if (state_ == State::kPrg) state_ = State::kDis;
        return {};
      }
      // Selecting is legal only from stand-by and disconnect.
      if (state_ != State::kStby && state_ != State::kDis) {
        errors_ |= kIllegalCommand;
        return {};
      }
      state_ = state_ == State::kStby ? State::kTran : State::kPrg;
      return respond(7);
    }
    case 8:
      if (((argument >> 8) & 0xFu) != 1u) return {};  // voltage not supported: silence
      cmd8_ok_ = true;
      return r7(argument);
    case 9:
      return r2(csd_);
    case 10:
      return r2(cid_);
    case 6: {
      SdResponse response = respond(6);
      // Switch status: 100 mA, every group offers only its default function.
      std::vector<std::uint8_t> status(64, 0);
      status[0] = 0x00;
      status[1] = 0x64;
      for (int group = 0; group < 6; ++group) {
        status[2 + 2 * group] = 0x80;
        status[3 + 2 * group] = 0x01;
      }
      for (int group = 0; group < 6; ++group) {
        const unsigned wanted = (argument >> (4 * group)) & 0xFu;
        const unsigned result = (wanted == 0 || wanted == 0xF) ? 0u : 0xFu;
        status[16 - group / 2] |= static_cast<std::uint8_t>(result << (4 * (group % 2)));
      }
      start_register_read(std::move(status));
      return response;
    }
    case 12: {
      SdResponse response = respond(12);
      if (state_ == State::kData) {
        state_ = State::kTran;
        register_read_ = false;
      } else {
        state_ = State::kPrg;
        busy_until_ = faulted(SdFault::Kind::kBusy, 12) || faulted(SdFault::Kind::kBusy, last_write_command_)
                          ? kNever
                          : clock_.now() + programming_time();
      }
      return response;
    }
    case 13:
      return respond(13);
    case 15:
      state_ = State::kIna;
      return {};
    case 16:
      if (argument == 0 || argument > kMaxBlockLength) {
        errors |= kBlockLenError;
      } else {
        block_length_ = argument;
      }
      return respond(16);
    case 17:
    case 18: {
      std::uint64_t byte = 0;
      if (address(argument, data_block_length(), byte, errors)) {
        state_ = State::kData;
        register_read_ = false;
        read_multi_ = index == 18;
        first_block_ = true;
        data_pos_ = byte;
      }
      return respond(index);
    }
    case 24:
    case 25: {
      std::uint64_t byte = 0;
      if (data_block_length() != kMaxBlockLength) {
        errors |= kBlockLenError;  // writes are whole 512-byte blocks
      } else if (address(argument, kMaxBlockLength, byte, errors)) {
        state_ = State::kRcv;
        write_multi_ = index == 25;
        lock_pending_ = false;
        blocks_written_ = 0;
        last_write_command_ = index;
        data_pos_ = byte;
      }
      return respond(index);
    }
    case 32:
    case 33: {
      const std::uint64_t unit = type_ == SdCardType::kSdhc ? 512 : (1ull << read_bl_len_);
      const std::uint64_t byte = type_ == SdCardType::kSdhc ? std::uint64_t{argument} * 512 : argument;
      if (index == 33 && !erase_start_) {
        errors |= kEraseSeqError;
      } else if (byte >= capacity_) {
        errors |= kOutOfRange;
      } else if (index == 32) {
        erase_start_ = byte / unit * unit;
        erase_end_.reset();
      } else {
        erase_end_ = byte / unit * unit + unit;
      }
      return respond(index);
    }
    case 38: {
      if (!erase_start_ || !erase_end_) {
        errors |= kEraseSeqError;
      } else if (*erase_end_ <= *erase_start_) {
        errors |= kEraseParam;
      } else {
        image_->fill(*erase_start_, *erase_end_ - *erase_start_, 0x00);  // DATA_STAT_AFTER_ERASE = 0
        state_ = State::kPrg;
        busy_until_ = faulted(SdFault::Kind::kBusy, 38) ? kNever : clock_.now() + kEraseTime;
      }
      erase_start_.reset();
      erase_end_.reset();
      return respond(38);
    }
    case 42:
      state_ = State::kRcv;
      lock_pending_ = true;
      write_multi_ = false;
      return respond(42);
    case 55:
      app_pending_ = true;
      return respond(55);
    default:
      return {};
  }
}

bool SdCard::read_block(SdReadBlock& block, std::uint64_t clock_hz) {
  settle();
  if (state_ != State::kData) return false;
  block.width = width_;
  block.crc_ok = true;
  if (!data_crc_errors_.empty()) {
    for (unsigned& countdown : data_crc_errors_) {
      if (countdown == 0) block.crc_ok = false;
    }
    data_crc_errors_.erase(std::remove(data_crc_errors_.begin(), data_crc_errors_.end(), 0u), data_crc_errors_.end());
    for (unsigned& countdown : data_crc_errors_) --countdown;
  }
  if (register_read_) {
    block.bytes = std::move(register_data_);
    block.access_clocks = kMinAccessClocks;
    register_read_ = false;
    state_ = State::kTran;
    return true;
  }
  const std::uint32_t length = data_block_length();
  if (data_pos_ + length > capacity_) {
    errors_ |= kOutOfRange;  // shows in the CMD12 response
    return false;
  }
  block.bytes.resize(length);
  image_->read(data_pos_, block.bytes.data(), length);
  block.access_clocks = first_block_ ? clocks_for(kReadAccess, clock_hz) : kMinAccessClocks;
  first_block_ = false;
  data_pos_ += length;
  if (!read_multi_) state_ = State::kTran;
  return true;
}

void SdCard::lock_block(const std::uint8_t* bytes, std::size_t size) {
  const std::uint8_t mode = bytes[0];
  const std::size_t length = size > 1 ? bytes[1] : 0;
  const std::vector<std::uint8_t> given(bytes + 2, bytes + 2 + std::min(length, size - 2));
  if (mode & kLockErase) {
    // Forced erase: all data and the password go.
    image_->fill(0, capacity_, 0x00);
    password_.clear();
    locked_ = false;
    return;
  }
  const bool matches = given.size() >= password_.size() && std::equal(password_.begin(), password_.end(), given.begin());
  if (mode & kLockSetPwd) {
    if (!matches) {
      errors_ |= kLockUnlockFailed;
      return;
    }
    password_.assign(given.begin() + static_cast<std::ptrdiff_t>(password_.size()), given.end());
    locked_ = (mode & kLockLock) != 0 && !password_.empty();
  } else if (mode & kLockClrPwd) {
    if (!matches || given.size() != password_.size()) {
      errors_ |= kLockUnlockFailed;
      return;
    }
    password_.clear();
    locked_ = false;
  } else if (given.size() != password_.size() || !matches || password_.empty()) {
    errors_ |= kLockUnlockFailed;
  } else {
    locked_ = (mode & kLockLock) != 0;
  }
  build_csd();
}

SdWriteResult SdCard::write_block(const std::uint8_t* bytes, std::size_t size, unsigned width) {
  settle();
  if (state_ != State::kRcv || width != width_) return {};
  if (lock_pending_) {
    lock_pending_ = false;
    if (size != block_length_ || size < 2) return {};
    lock_block(bytes, size);
    state_ = State::kPrg;
    busy_until_ = clock_.now() + kBlockBusy;
    return {true, busy_until_};
  }
  if (size != kMaxBlockLength) return {};
  if (data_pos_ + size > capacity_) {
    errors_ |= kOutOfRange;
    return {};
  }
  image_->write(data_pos_, bytes, size);
  data_pos_ += size;
  ++blocks_written_;
  if (write_multi_) {
    busy_until_ = clock_.now() + kBlockBusy;
    return {true, busy_until_};
  }
  state_ = State::kPrg;
  busy_until_ = faulted(SdFault::Kind::kBusy, 24) ? kNever : clock_.now() + programming_time();
  return {true, busy_until_};
}

}  // namespace qor::sim
