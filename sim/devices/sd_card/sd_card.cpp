/*
 * Simulates an SD card over an image, at the level of commands, responses and data blocks.
 * command() finds the index in one of two tables, checks that it is legal now and runs its
 * handler, which moves state_ and builds the response; read_block() and write_block() then carry
 * the data the handler has set up. Busy time is a deadline in busy_until_, and these three calls
 * first run settle() to leave a programming state whose deadline has passed. Errors that miss
 * their own response wait in errors_ for a later one. Injected faults are consulted along the same
 * path.
 */
#include "sim/devices/sd_card/sd_card.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace qor::sim {
namespace {

// Card status bits.
constexpr std::uint32_t kOutOfRange = 1u << 31, kAddressError = 1u << 30, kBlockLenError = 1u << 29,
                        kEraseSeqError = 1u << 28, kEraseParam = 1u << 27, kCardIsLocked = 1u << 25,
                        kLockUnlockFailed = 1u << 24, kIllegalCommand = 1u << 22, kEraseReset = 1u << 13,
                        kReadyForData = 1u << 8, kAppCmd = 1u << 5;
// The numeric values of State are shifted into the card status unchanged, so the host sees them
// and their order is part of the protocol.
constexpr unsigned kStateShift = 9;

constexpr std::uint32_t kHcs = 1u << 30;
// Must not be 0, which send_relative_addr and select_card take to mean that no address has been
// given yet.
constexpr std::uint16_t kFirstRca = 0xB368;
constexpr std::uint32_t kMaxBlockLength = 512;
constexpr std::uint64_t kSdhcUnit = std::uint64_t{512} * 1024;
constexpr std::uint32_t kSdhcMaxCSize = 0xFFFF;  // 32 GiB; larger cards are SDXC
constexpr std::uint64_t kTwoGiB = 2ull << 30;
// Standard capacity: C_SIZE counts up to 4096 units of 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes.
constexpr unsigned kReadBlLenMin = 9, kReadBlLenMax = 11, kCSizeMultMax = 7;
constexpr std::uint64_t kSdscMaxUnits = 4096;
constexpr std::uint64_t kSdscUnitMin = 1ull << (kReadBlLenMin + 2);
constexpr std::uint64_t kIdentificationMaxHz = 400'000;
constexpr std::uint64_t kDefaultSpeedMaxHz = 25'000'000;
constexpr unsigned kMinAccessClocks = 2;      // NAC between blocks
constexpr unsigned kLongResponseLatency = 5;  // NID

// Command indexes the card's flow names.
constexpr std::uint8_t kSendStatus = 13, kReadSingleBlock = 17, kReadMultipleBlock = 18, kWriteBlock = 24,
                       kWriteMultipleBlock = 25, kEraseWrBlkStart = 32, kEraseWrBlkEnd = 33, kErase = 38,
                       kAppCmdIndex = 55, kSdSendOpCond = 41, kSendScr = 51;
// The reads whose crc fault breaks their data rather than their response.
bool is_data_read(int index) { return index == kReadSingleBlock || index == kReadMultipleBlock || index == kSendScr; }
constexpr std::uint8_t kR2R3Index = 0x3F;  // index field of R2 and R3: all ones

// Command classes of the CSD: 0, 2, 4, 5, 7, 8, 10.
constexpr std::uint8_t kClassBasic = 0, kClassBlockRead = 2, kClassBlockWrite = 4, kClassErase = 5, kClassLock = 7,
                       kClassApp = 8, kClassSwitch = 10;
constexpr std::uint16_t class_bit(unsigned command_class) { return static_cast<std::uint16_t>(1u << command_class); }
constexpr std::uint16_t kCommandClasses = class_bit(kClassBasic) | class_bit(kClassBlockRead) |
                                          class_bit(kClassBlockWrite) | class_bit(kClassErase) | class_bit(kClassLock) |
                                          class_bit(kClassApp) | class_bit(kClassSwitch);
static_assert(kCommandClasses == 0x5B5);
// The classes a card may be built without (set_command_classes); the others always run.
constexpr std::uint16_t kOptionalClasses = class_bit(kClassErase) | class_bit(kClassLock);
constexpr std::uint16_t kCccBits = 0xFFF;  // the CSD's CCC field is 12 bits wide

// ACMD6 argument bits 1:0 and the SCR's SD_BUS_WIDTHS bits.
constexpr std::uint32_t kBusWidthArg1 = 0, kBusWidthArg4 = 2;
constexpr std::uint8_t kScrWidth1 = 0x1, kScrWidth4 = 0x4;
constexpr std::uint32_t kOcrWindow = 0x00FF'FFFFu;  // ACMD41 argument bits 23:0
constexpr std::uint32_t kVoltageAccepted = 1;       // CMD8 VHS: 2.7 to 3.6 V
constexpr std::uint32_t kCheckPatternBits = 0xFFF;  // CMD8 echo: VHS and the check pattern

// CMD42 data block, byte 0.
constexpr std::uint8_t kLockSetPwd = 1u << 0, kLockClrPwd = 1u << 1, kLockLock = 1u << 2, kLockErase = 1u << 3;

// Turns a delay into card clocks, rounded up so that the wait is not cut short: 10.2 clocks become
// 11, and results below 2 become 2. The product of time and frequency has to fit in 64 bits.
unsigned clocks_for(Ticks time, std::uint64_t hz) {
  const std::uint64_t clocks = (time * hz + kTicksPerSecond - 1) / kTicksPerSecond;
  return static_cast<unsigned>(std::max<std::uint64_t>(clocks, kMinAccessClocks));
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
  // Exactly 2 GiB still counts as standard capacity; one byte more selects high capacity.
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
  // The layout must come first: the CID is built from the capacity and the CSD from the size
  // fields that it sets. When no layout fits, the caller gets null and the reason in error.
  if (!card->layout(error)) return nullptr;
  card->cid_ = build_cid(card->capacity_);
  card->refresh_csd();
  return card;
}

// The largest capacity the CSD can state that fits in the image.
bool SdCard::layout(std::string& error) {
  const std::uint64_t size = image_->size();
  if (type_ == SdCardType::kSdhc) {
    // The division drops a tail smaller than 512 KiB, so the card never claims bytes that the
    // image lacks.
    const std::uint64_t units = size / kSdhcUnit;
    if (units == 0) {
      error = "card image of " + std::to_string(size) + " bytes is smaller than 512 KiB, the high-capacity unit";
      return false;
    }
    // C_SIZE holds the unit count less one in 16 bits: 65536 units of 512 KiB are 32 GiB and give
    // 0xFFFF, the last value allowed.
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
  // The first unit that needs at most 4096 counts wins. For 64 MiB, 2 KiB units would need 32768,
  // so the search goes on to 16 KiB: READ_BL_LEN 9, C_SIZE_MULT 3 and C_SIZE 4095. Block lengths
  // above 512 bytes are reached only when the image is too large for the units of 2^9, as at 2
  // GiB.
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

// CMD9 sends csd_ as stored, so a change in the size fields or in supported_classes() reaches the
// host only once this has run.
void SdCard::refresh_csd() {
  SdCsdLayout layout;
  layout.high_capacity = type_ == SdCardType::kSdhc;
  layout.read_bl_len = read_bl_len_;
  layout.c_size_mult = c_size_mult_;
  layout.c_size = c_size_;
  layout.command_classes = static_cast<std::uint16_t>(supported_classes() & kCccBits);
  csd_ = build_csd(layout);
}

std::uint16_t SdCard::supported_classes() const {
  // A locked card offers the lock class even if it was built without it, since CMD42 is the way to
  // unlock it. Classes 0x515 become 0x595 while locked.
  return locked_ ? static_cast<std::uint16_t>(command_classes_ | class_bit(kClassLock)) : command_classes_;
}

void SdCard::set_command_classes(std::uint16_t classes) {
  // Dropping the erase or lock class also makes its commands illegal, through legal(). Other bits
  // change only what the CSD states.
  command_classes_ = classes;
  refresh_csd();
}

std::array<std::uint8_t, 8> SdCard::scr() const {
  return build_scr(type_ != SdCardType::kSdsc1, type_ == SdCardType::kSdhc, bus_widths_);
}

std::array<std::uint8_t, 64> SdCard::sd_status() const { return build_sd_status(width_, capacity_); }

// ---- Faults ----

void SdCard::inject(const SdFault& fault) {
  faults_.push_back(fault);
  // This kind acts at once by changing the lock state, with a fixed password that a test can use
  // to unlock. The other kinds are looked up when commands run.
  if (fault.kind == SdFault::Kind::kLocked) {
    locked_ = true;
    password_ = {'q', 'o', 'r'};
    refresh_csd();
  }
  // Queued once per injected fault, so a single read delivers bad data and a retry succeeds. A
  // fault for all commands has a negative index, is not queued here and breaks responses only.
  if (fault.kind == SdFault::Kind::kCrc && is_data_read(fault.command)) {
    data_crc_reads_.push_back(static_cast<std::uint8_t>(fault.command));
  }
}

void SdCard::break_first_block_if_faulted(std::uint8_t index) {
  const auto pending = std::find(data_crc_reads_.begin(), data_crc_reads_.end(), index);
  if (pending == data_crc_reads_.end()) return;
  data_crc_reads_.erase(pending);
  // The handler runs before the first block is fetched, so a countdown of 0 hits the first block
  // of this very read.
  data_crc_errors_.push_back(0);
}

void SdCard::inject_response_bits(std::uint8_t command, std::uint32_t bits) {
  response_bits_.emplace_back(command, bits);
}

// Counts blocks from 0: with nth 2 the next two blocks are good and the third has a bad CRC.
// Register blocks count as well as image blocks.
void SdCard::inject_data_crc_error(unsigned nth) { data_crc_errors_.push_back(nth); }

bool SdCard::faulted(SdFault::Kind kind, std::uint8_t index) const {
  for (const SdFault& fault : faults_) {
    // A negative command matches every index. Only the index is compared, so a fault for 13 hits
    // both CMD13 and ACMD13. The entry is not used up and applies again to the next match.
    if (fault.kind == kind && (fault.command < 0 || fault.command == index)) return true;
  }
  return false;
}

// ---- Bus face ----

void SdCard::settle() {
  // "Operation complete": programming or erasing has ended.
  if (busy_until_ > clock_.now()) return;
  // A deadline equal to the present time counts as over. The state moves only when a call arrives
  // here, so code that reads state_ must settle first; with a deadline of kNever it stays in
  // programming.
  if (state_ == State::kPrg) state_ = State::kTran;
  if (state_ == State::kDis) state_ = State::kStby;
}

void SdCard::go_idle() {
  // Resets what CMD0 resets. The lock, the password, the injected faults, busy_until_ and the
  // flags for warnings already given are kept.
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

void SdCard::list_state(StateList& list) {
  list("type", type_)("capacity", capacity_)("read_bl_len", read_bl_len_)("c_size_mult", c_size_mult_);
  list("c_size", c_size_)("command_classes", command_classes_)("cid", cid_)("csd", csd_)("bus_widths", bus_widths_);
  list("state", state_)("rca", rca_)("width", width_)("block_length", block_length_)("app_pending", app_pending_);
  list("cmd8_ok", cmd8_ok_)("ready", ready_)("acmd41_rounds", acmd41_rounds_)("busy_rounds", busy_rounds_);
  list("errors", errors_)("busy_until", busy_until_)("locked", locked_)("password", password_);
  list("read_multi", read_multi_)("first_block", first_block_)("data_pos", data_pos_);
  list("register_data", register_data_)("register_read", register_read_)("write_multi", write_multi_);
  list("lock_pending", lock_pending_)("blocks_written", blocks_written_)("last_write_command", last_write_command_);
  list("erase_start", erase_start_)("erase_end", erase_end_)("faults", faults_)("response_bits", response_bits_);
  list("data_crc_errors", data_crc_errors_)("data_crc_reads", data_crc_reads_);
  list("fast_identification_allowed", fast_identification_allowed_);
  list("warned_fast_identification", warned_fast_identification_)("warned_fast_transfer", warned_fast_transfer_);
}

void SdCard::power_cycle() {
  // CMD0 leaves the busy deadline and the details of the last transfer alone, so a power cycle
  // clears them in addition. The lock and password stay as they were.
  go_idle();
  busy_until_ = 0;
  read_multi_ = first_block_ = write_multi_ = false;
  data_pos_ = 0;
  register_data_.clear();
  blocks_written_ = 0;
  last_write_command_ = 0;
}

// ---- Command sets ----

namespace {

// Builds a set with one bit per state, numbered by the enum value. legal() tests the same bit, so
// the State values must stay below 16.
constexpr std::uint16_t states(std::initializer_list<SdCard::State> list) {
  std::uint16_t set = 0;
  for (const SdCard::State state : list) set = static_cast<std::uint16_t>(set | (1u << static_cast<unsigned>(state)));
  return set;
}

using S = SdCard::State;
constexpr std::uint16_t kIdleOnly = states({S::kIdle});
constexpr std::uint16_t kReadyOnly = states({S::kReady});
constexpr std::uint16_t kStbyOnly = states({S::kStby});
constexpr std::uint16_t kTranOnly = states({S::kTran});
constexpr std::uint16_t kIdentOrStby = states({S::kIdent, S::kStby});
constexpr std::uint16_t kDataOrRcv = states({S::kData, S::kRcv});
constexpr std::uint16_t kSelectable = states({S::kStby, S::kTran, S::kData, S::kPrg, S::kDis});
// Every state of an identified card.
constexpr std::uint16_t kAddressed = states({S::kStby, S::kTran, S::kData, S::kRcv, S::kPrg, S::kDis});
constexpr std::uint16_t kAllButIna = kAddressed | states({S::kIdle, S::kReady, S::kIdent});
// Idle (where CMD55 starts initialisation) and every state of an identified card.
constexpr std::uint16_t kAppCmdStates = kAddressed | kIdleOnly;

}  // namespace

// index, application command, legal in, addressed, class, runs locked, version 2 only, handler.
// A locked card runs only the basic class, the lock class, CMD16 and ACMD41 (and of the basic class not CMD8).
constexpr SdCard::Command SdCard::kCommands[] = {
    {0, false, kAllButIna, false, kClassBasic, true, false, &SdCard::go_idle_state},
    {2, false, kReadyOnly, false, kClassBasic, true, false, &SdCard::all_send_cid},
    {3, false, kIdentOrStby, false, kClassBasic, true, false, &SdCard::send_relative_addr},
    {6, false, kTranOnly, false, kClassSwitch, false, false, &SdCard::switch_function},
    // CMD7 reads its RCA itself: any other address deselects the card.
    {7, false, kSelectable, false, kClassBasic, true, false, &SdCard::select_card},
    {8, false, kIdleOnly, false, kClassBasic, false, true, &SdCard::send_if_cond},
    {9, false, kStbyOnly, true, kClassBasic, true, false, &SdCard::send_csd},
    {10, false, kStbyOnly, true, kClassBasic, true, false, &SdCard::send_cid},
    {12, false, kDataOrRcv, false, kClassBasic, true, false, &SdCard::stop_transmission},
    {kSendStatus, false, kAddressed, true, kClassBasic, true, false, &SdCard::send_status},
    {15, false, kAddressed, true, kClassBasic, true, false, &SdCard::go_inactive_state},
    {16, false, kTranOnly, false, kClassBlockRead, true, false, &SdCard::set_blocklen},
    {kReadSingleBlock, false, kTranOnly, false, kClassBlockRead, false, false, &SdCard::read_blocks},
    {kReadMultipleBlock, false, kTranOnly, false, kClassBlockRead, false, false, &SdCard::read_blocks},
    {kWriteBlock, false, kTranOnly, false, kClassBlockWrite, false, false, &SdCard::write_blocks},
    {kWriteMultipleBlock, false, kTranOnly, false, kClassBlockWrite, false, false, &SdCard::write_blocks},
    {kEraseWrBlkStart, false, kTranOnly, false, kClassErase, false, false, &SdCard::erase_wr_blk},
    {kEraseWrBlkEnd, false, kTranOnly, false, kClassErase, false, false, &SdCard::erase_wr_blk},
    {kErase, false, kTranOnly, false, kClassErase, false, false, &SdCard::erase},
    {42, false, kTranOnly, false, kClassLock, true, false, &SdCard::lock_unlock},
    // In idle the card has no address yet, so there CMD55 reaches it whatever its argument.
    {kAppCmdIndex, false, kAppCmdStates, true, kClassApp, true, false, &SdCard::app_cmd},
};

// Indexes 6, 13 and 42 also stand in the plain table with another meaning; whether CMD55 came just
// before decides which entry is found.
constexpr SdCard::Command SdCard::kAppCommands[] = {
    {6, true, kTranOnly, false, kClassApp, false, false, &SdCard::set_bus_width},
    {13, true, kTranOnly, false, kClassApp, false, false, &SdCard::send_sd_status},
    {22, true, kTranOnly, false, kClassApp, false, false, &SdCard::send_num_wr_blocks},
    {23, true, kTranOnly, false, kClassApp, false, false, &SdCard::set_wr_blk_erase_count},
    {kSdSendOpCond, true, kIdleOnly, false, kClassApp, true, false, &SdCard::sd_send_op_cond},
    {42, true, kTranOnly, false, kClassApp, false, false, &SdCard::set_clr_card_detect},
    {51, true, kTranOnly, false, kClassApp, false, false, &SdCard::send_scr},
};

const SdCard::Command* SdCard::find_command(std::uint8_t index, bool app_pending) {
  // After CMD55 the application table is searched first, then the plain one. Index 13 then means
  // the SD status, while index 17, which has no application entry, still reads a block.
  if (app_pending) {
    for (const Command& command : kAppCommands) {
      if (command.index == index) return &command;
    }
  }
  for (const Command& command : kCommands) {
    if (command.index == index) return &command;
  }
  return nullptr;
}

bool SdCard::legal(const Command& command) const {
  if (locked_ && !command.runs_locked) return false;
  if (command.version2 && type_ == SdCardType::kSdsc1) return false;
  const std::uint16_t class_mask = class_bit(command.command_class);
  // Only the erase and lock classes can be missing. A class bit cleared for any other class does
  // not stop its commands.
  if ((kOptionalClasses & class_mask) != 0 && (supported_classes() & class_mask) == 0) return false;
  return (command.legal_in & (1u << static_cast<unsigned>(state_))) != 0;
}

std::uint32_t SdCard::status_bits(State received_in, bool app) const {
  std::uint32_t status = static_cast<std::uint32_t>(received_in) << kStateShift;
  // Uses the state as it is now, while the state field above reports the one in which the command
  // arrived. During a multiple block write the card is in kRcv, and its buffer is busy for a while
  // after each block.
  const bool buffer_busy = (state_ == State::kPrg || state_ == State::kRcv) && busy_until_ > clock_.now();
  if (!buffer_busy) status |= kReadyForData;
  if (app) status |= kAppCmd;
  if (locked_) status |= kCardIsLocked;
  return status;
}

SdResponse SdCard::command(std::uint8_t index, std::uint32_t argument, std::uint64_t clock_hz) {
  // Must precede the state checks: a command sent just after programming ends would otherwise find
  // the card still in kPrg and be refused as illegal.
  settle();
  const bool identification = state_ == State::kIdle || state_ == State::kReady || state_ == State::kIdent;
  const bool too_fast = identification && clock_hz > kIdentificationMaxHz;
  // The flag limits this to one warning per card object, because hosts repeat identification
  // commands many times.
  if (too_fast && !warned_fast_identification_) {
    warned_fast_identification_ = true;
    log_.warn("sd card", "identification at " + std::to_string(clock_hz) + " Hz; the card allows at most 400 kHz" +
                             (fast_identification_allowed_ ? "" : ", and does not answer"));
  }
  if (too_fast && !fast_identification_allowed_) return {};
  if (clock_hz > kDefaultSpeedMaxHz && !warned_fast_transfer_) {
    warned_fast_transfer_ = true;
    log_.warn("sd card", "card clock " + std::to_string(clock_hz) + " Hz is above the 25 MHz of default speed");
  }
  if (state_ == State::kIna) return {};
  // A timed-out command is dropped before the lookup. It runs no handler, records no error and
  // leaves a pending CMD55 pending.
  if (faulted(SdFault::Kind::kTimeout, index)) return {};

  const Command* command = find_command(index, app_pending_);
  // CMD55 covers just the next command, even if that one turns out to be illegal. It is cleared
  // before the handler runs, so app_cmd can set it anew.
  app_pending_ = false;
  if (command == nullptr || !legal(*command)) {
    // Silence; the next response reports it.
    errors_ |= kIllegalCommand;
    return {};
  }
  // Addressed commands for another card: this card stays silent.
  if (command->addressed && state_ != State::kIdle && (argument >> 16) != rca_) return {};
  // An erase sequence is broken by any command but CMD13 and the erase commands.
  if ((erase_start_ || erase_end_) && index != kSendStatus && command->command_class != kClassErase) {
    erase_start_.reset();
    erase_end_.reset();
    // Recorded before the handler runs, so the R1 of the interrupting command itself already
    // carries it. That command is still carried out.
    errors_ |= kEraseReset;
  }

  // The state is captured before the handler changes it, since the status must name the state in
  // which the command was received. CMD55 itself also reports the application command bit.
  Exchange exchange{index, argument, state_, command->app || index == kAppCmdIndex};
  SdResponse response = (this->*command->run)(exchange);
  // Silent commands leave here, so injected response bits stay queued until the card really
  // answers that index.
  if (response.kind == SdResponse::Kind::kNone) return response;
  // Programming or erasing: the card holds DAT0 low after the response.
  if (state_ == State::kPrg) response.busy_until = busy_until_;
  apply_response_faults(index, response);
  return response;
}

void SdCard::apply_response_faults(std::uint8_t index, SdResponse& response) {
  for (auto it = response_bits_.begin(); it != response_bits_.end(); ++it) {
    // One entry is used per response, and the loop must stop after the erase because the iterator
    // is no longer valid.
    if (it->first == index) {
      const std::uint32_t bits = it->second;
      // The bits go into the four content bytes, highest first: bit 22 (illegal command) becomes
      // 0x40 in bits[2].
      response.bits[1] |= static_cast<std::uint8_t>(bits >> 24);
      response.bits[2] |= static_cast<std::uint8_t>(bits >> 16);
      response.bits[3] |= static_cast<std::uint8_t>(bits >> 8);
      response.bits[4] |= static_cast<std::uint8_t>(bits);
      // The CRC is computed again so that the added bits arrive in a well-formed response. R3 has
      // no CRC to renew, and it is recognised by its index field of all ones.
      if (response.kind == SdResponse::Kind::kShort && response.bits[0] != kR2R3Index) {
        response.bits[5] = static_cast<std::uint8_t>((sd_crc7(response.bits, 40) << 1) | 1u);
      }
      response_bits_.erase(it);
      break;
    }
  }
  // A read's CRC fault breaks its data block instead (read_block).
  if (faulted(SdFault::Kind::kCrc, index) && !is_data_read(index)) {
    // Flips the lowest CRC bit in the last byte of the response. Bit 0 is the end bit and stays
    // intact, so the host sees a CRC error and not a framing error.
    if (response.kind == SdResponse::Kind::kLong) {
      response.bits[16] ^= 0x02;
    } else {
      response.bits[5] ^= 0x02;
    }
  }
}

// Lays out the 48-bit response: the index with start and transmission bits 0, the status with its
// highest byte first, then CRC7 over those 40 bits and an end bit of 1. Status 0x00000900 is sent
// as 00 00 09 00.
SdResponse SdCard::r1(std::uint8_t index, std::uint32_t status) {
  SdResponse response;
  response.kind = SdResponse::Kind::kShort;
  response.bits[0] = index & 0x3Fu;
  for (int i = 0; i < 4; ++i) response.bits[1 + i] = static_cast<std::uint8_t>(status >> (24 - 8 * i));
  response.bits[5] = static_cast<std::uint8_t>((sd_crc7(response.bits, 40) << 1) | 1u);
  return response;
}

SdResponse SdCard::r2(const SdRegister128& reg) {
  SdResponse response;
  response.kind = SdResponse::Kind::kLong;
  response.latency_clocks = kLongResponseLatency;
  response.bits[0] = kR2R3Index;
  std::memcpy(&response.bits[1], reg.data(), reg.size());
  return response;
}

SdResponse SdCard::r3(std::uint32_t ocr) {
  SdResponse response = r1(kR2R3Index, ocr);
  response.bits[5] = 0xFF;  // no CRC: all ones, and the end bit
  response.latency_clocks = kLongResponseLatency;
  return response;
}

// R6 has room for 16 status bits only, so three error bits move down: 23 to 15, 22 to 14 and 19 to
// 13. An illegal command at bit 22 thus shows up at bit 14. The new RCA must already be in rca_.
SdResponse SdCard::r6(std::uint32_t status) {
  // Status bits 23, 22, 19 and 12:0 in the low half, the new RCA in the high half.
  const std::uint32_t low = ((status >> 8) & 0xC000u) | ((status >> 6) & 0x2000u) | (status & 0x1FFFu);
  return r1(3, (std::uint32_t{rca_} << 16) | low);
}

SdResponse SdCard::r7(std::uint32_t echo) { return r1(8, echo & kCheckPatternBits); }

// Builds the usual R1. Bits in exchange.errors belong to this command, while errors_ holds what
// earlier commands and data blocks left behind; both go out together and are not repeated in the
// next response.
SdResponse SdCard::respond(const Exchange& exchange) {
  const std::uint32_t status = status_bits(exchange.received_in, exchange.app_status) | errors_ | exchange.errors;
  errors_ = 0;  // reported: the clear-on-read and previous-command bits go
  return r1(exchange.index, status);
}

bool SdCard::address(std::uint32_t argument, std::uint32_t length, std::uint64_t& byte, std::uint32_t& errors) const {
  // High-capacity cards are addressed in blocks, others in bytes: argument 8 means byte 4096 on
  // the former and byte 8 on the latter, where a 512-byte access is then misaligned. The argument
  // is widened first because the product can exceed 32 bits.
  byte = type_ == SdCardType::kSdhc ? std::uint64_t{argument} * 512 : argument;
  if (byte % length != 0) {
    errors |= kAddressError;
    return false;
  }
  // The access may end exactly at the capacity. A refused address leaves the caller in its present
  // state, with the error bit ready for the response.
  if (byte + length > capacity_) {
    errors |= kOutOfRange;
    return false;
  }
  return true;
}

// Offers the bytes as the single data block of the current command. read_block() hands them over
// and returns to kTran, so the host needs no CMD12 after them.
void SdCard::start_register_read(std::vector<std::uint8_t> bytes) {
  register_data_ = std::move(bytes);
  register_read_ = true;
  state_ = State::kData;
}

Ticks SdCard::programming_time() const {
  // At least one block is charged, so a multiple block write stopped before its first block is
  // still busy for a moment.
  return kProgramBase + kProgramPerBlock * std::max<std::uint32_t>(blocks_written_, 1);
}

// ---- The plain command set ----

SdResponse SdCard::go_idle_state(Exchange&) {
  go_idle();
  return {};
}

SdResponse SdCard::all_send_cid(Exchange&) {
  state_ = State::kIdent;
  return r2(cid_);
}

SdResponse SdCard::send_relative_addr(Exchange& exchange) {
  // Each further CMD3 in stand-by moves the address on by one, from 0xB368 to 0xB369, and the host
  // must use the newest.
  rca_ = rca_ == 0 ? kFirstRca : static_cast<std::uint16_t>(rca_ + 1);
  const std::uint32_t status = status_bits(exchange.received_in, false) | errors_;
  errors_ = 0;
  state_ = State::kStby;
  return r6(status);
}

SdResponse SdCard::switch_function(Exchange& exchange) {
  SdResponse response = respond(exchange);
  start_register_read(build_switch_status(exchange.argument));
  return response;
}

SdResponse SdCard::select_card(Exchange& exchange) {
  // While rca_ is 0 no argument selects the card, so CMD7 with address 0 deselects.
  const bool own = (exchange.argument >> 16) == rca_ && rca_ != 0;
  if (!own) {
    if (state_ == State::kTran || state_ == State::kData) state_ = State::kStby;
    // Deselecting during programming does not stop it: the deadline runs on in kDis, and settle()
    // takes the card to stand-by when it is over.
    if (state_ == State::kPrg) state_ = State::kDis;
    return {};
  }
  // Selecting is legal only from stand-by and disconnect.
  if (state_ != State::kStby && state_ != State::kDis) {
    // The command table admits kTran, kData and kPrg because deselecting is legal there. Selecting
    // a card that is already selected must therefore be refused here.
    errors_ |= kIllegalCommand;
    return {};
  }
  // A card found in kDis is still programming, as settle() would otherwise have moved it to
  // stand-by. It returns to kPrg and the response carries the rest of the busy time.
  state_ = state_ == State::kStby ? State::kTran : State::kPrg;
  return respond(exchange);
}

SdResponse SdCard::send_if_cond(Exchange& exchange) {
  // Bits 11:8 carry the voltage: 0x1AA holds 1 there and is echoed whole.
  if (((exchange.argument >> 8) & 0xFu) != kVoltageAccepted) return {};  // voltage not supported: silence
  // Remembered for ACMD41, which does not let a high-capacity card become ready without it.
  cmd8_ok_ = true;
  return r7(exchange.argument);
}

SdResponse SdCard::send_csd(Exchange&) { return r2(csd_); }

SdResponse SdCard::send_cid(Exchange&) { return r2(cid_); }

SdResponse SdCard::stop_transmission(Exchange& exchange) {
  SdResponse response = respond(exchange);
  // Ending a read frees the card at once and drops a register block not yet fetched. Ending a
  // write starts the programming time, which depends on the blocks received.
  if (state_ == State::kData) {
    state_ = State::kTran;
    register_read_ = false;
  } else {
    state_ = State::kPrg;
    // A busy fault set for the write command itself takes effect here as well, since a multiple
    // block write begins its final programming at CMD12.
    busy_until_ = faulted(SdFault::Kind::kBusy, exchange.index) || faulted(SdFault::Kind::kBusy, last_write_command_)
                      ? kNever
                      : clock_.now() + programming_time();
  }
  return response;
}

SdResponse SdCard::send_status(Exchange& exchange) { return respond(exchange); }

SdResponse SdCard::go_inactive_state(Exchange&) {
  state_ = State::kIna;
  return {};
}

SdResponse SdCard::set_blocklen(Exchange& exchange) {
  // A refused length leaves the former one in force and sets the error in this response. The
  // stored length is also the exact size that write_block() demands of a CMD42 data block.
  if (exchange.argument == 0 || exchange.argument > kMaxBlockLength) {
    exchange.errors |= kBlockLenError;
  } else {
    block_length_ = exchange.argument;
  }
  return respond(exchange);
}

SdResponse SdCard::read_blocks(Exchange& exchange) {
  std::uint64_t byte = 0;
  // Only positions the transfer; read_block() fetches the data. With a bad address the card stays
  // in kTran, so no block follows the error response.
  if (address(exchange.argument, data_block_length(), byte, exchange.errors)) {
    state_ = State::kData;
    register_read_ = false;
    read_multi_ = exchange.index == kReadMultipleBlock;
    first_block_ = true;
    data_pos_ = byte;
    break_first_block_if_faulted(exchange.index);
  }
  return respond(exchange);
}

SdResponse SdCard::write_blocks(Exchange& exchange) {
  std::uint64_t byte = 0;
  if (data_block_length() != kMaxBlockLength) {
    exchange.errors |= kBlockLenError;  // writes are whole 512-byte blocks
  } else if (address(exchange.argument, kMaxBlockLength, byte, exchange.errors)) {
    state_ = State::kRcv;
    write_multi_ = exchange.index == kWriteMultipleBlock;
    // A CMD42 whose data block never came may have left this set, and write_block() would take the
    // first data block for a password.
    lock_pending_ = false;
    // ACMD22 reports this count, so it keeps the result of the last write until a new one starts.
    blocks_written_ = 0;
    last_write_command_ = exchange.index;
    data_pos_ = byte;
  }
  return respond(exchange);
}

SdResponse SdCard::erase_wr_blk(Exchange& exchange) {
  // The erase unit: a block on high capacity, else READ_BL_LEN bytes.
  const bool high_capacity = type_ == SdCardType::kSdhc;
  const std::uint64_t unit = high_capacity ? 512 : (1ull << read_bl_len_);
  const std::uint64_t byte = high_capacity ? std::uint64_t{exchange.argument} * 512 : exchange.argument;
  const bool start = exchange.index == kEraseWrBlkStart;
  // CMD33 needs an earlier CMD32; without one it is an error of sequence, whatever its address.
  if (!start && !erase_start_) {
    exchange.errors |= kEraseSeqError;
  } else if (byte >= capacity_) {
    exchange.errors |= kOutOfRange;
  } else if (start) {
    // Start and end are widened to whole units, the end being exclusive. With 1024-byte units,
    // start 1536 becomes 1024 and end 2560 becomes 3072, so bytes 1024 to 3071 are erased. A new
    // start drops the old end, and CMD33 must be sent again.
    erase_start_ = byte / unit * unit;
    erase_end_.reset();
  } else {
    erase_end_ = byte / unit * unit + unit;
  }
  return respond(exchange);
}

SdResponse SdCard::erase(Exchange& exchange) {
  if (!erase_start_ || !erase_end_) {
    exchange.errors |= kEraseSeqError;
  } else if (*erase_end_ <= *erase_start_) {
    exchange.errors |= kEraseParam;
  } else {
    // The image changes at once; the busy time only delays when the host may go on.
    image_->fill(*erase_start_, *erase_end_ - *erase_start_, 0x00);  // DATA_STAT_AFTER_ERASE = 0
    state_ = State::kPrg;
    busy_until_ = faulted(SdFault::Kind::kBusy, exchange.index) ? kNever : clock_.now() + kEraseTime;
  }
  // The range is used up by CMD38 whether or not it was accepted, so a retry has to start again at
  // CMD32.
  erase_start_.reset();
  erase_end_.reset();
  return respond(exchange);
}

SdResponse SdCard::lock_unlock(Exchange& exchange) {
  // Only prepares for the data block with the mode and password: write_block() sees lock_pending_
  // and passes the block to lock_block() without storing it in the image.
  state_ = State::kRcv;
  lock_pending_ = true;
  write_multi_ = false;
  return respond(exchange);
}

SdResponse SdCard::app_cmd(Exchange& exchange) {
  // command() has just cleared this flag, so setting it here makes it last until the next command.
  app_pending_ = true;
  return respond(exchange);
}

// ---- The application command set ----

SdResponse SdCard::set_bus_width(Exchange& exchange) {
  const std::uint32_t width = exchange.argument & 3u;
  // Argument 2 selects four lines and 0 selects one. Any other value, or a width the SCR does not
  // offer, leaves the width alone without an error bit; write_block() then turns away blocks sent
  // at the width the host expected.
  if (width == kBusWidthArg4 && (bus_widths_ & kScrWidth4)) width_ = 4;
  if (width == kBusWidthArg1 && (bus_widths_ & kScrWidth1)) width_ = 1;
  return respond(exchange);
}

SdResponse SdCard::send_sd_status(Exchange& exchange) {
  const auto status = sd_status();
  SdResponse response = respond(exchange);
  start_register_read(std::vector<std::uint8_t>(status.begin(), status.end()));
  return response;
}

SdResponse SdCard::send_num_wr_blocks(Exchange& exchange) {
  SdResponse response = respond(exchange);
  start_register_read(build_written_blocks(blocks_written_));
  return response;
}

// The pre-erase hint for the next CMD25: accepted and forgotten.
SdResponse SdCard::set_wr_blk_erase_count(Exchange& exchange) { return respond(exchange); }

SdResponse SdCard::sd_send_op_cond(Exchange& exchange) {
  // Inquiries with an empty window count as rounds too, though they cannot make the card ready.
  ++acmd41_rounds_;
  const std::uint32_t window = exchange.argument & kOcrWindow;
  // A host that names voltages, none of which the card supports, loses it: the card goes inactive
  // and answers nothing until a power cycle.
  if (window != 0 && (window & kOcrVoltages) == 0) {
    state_ = State::kIna;
    return {};
  }
  const bool high_capacity = type_ == SdCardType::kSdhc;
  if (window != 0) {
    // A high-capacity card starts only for a host that has sent CMD8 and sets the capacity bit.
    // Otherwise it goes on answering that it is not ready.
    const bool can_start = !high_capacity || (cmd8_ok_ && (exchange.argument & kHcs) != 0);
    // With busy_rounds_ at 3 the first two rounds answer not ready and the third succeeds. A busy
    // fault on index 41 holds the card back for good.
    if (can_start && !faulted(SdFault::Kind::kBusy, exchange.index) && acmd41_rounds_ >= busy_rounds_) ready_ = true;
  }
  if (ready_) state_ = State::kReady;
  // R3 has no status field, so errors still waiting are dropped here and do not appear in a later
  // R1.
  errors_ = 0;
  return r3(build_ocr(ready_, high_capacity));
}

SdResponse SdCard::set_clr_card_detect(Exchange& exchange) { return respond(exchange); }

SdResponse SdCard::send_scr(Exchange& exchange) {
  const auto scr_bytes = scr();
  SdResponse response = respond(exchange);
  start_register_read(std::vector<std::uint8_t>(scr_bytes.begin(), scr_bytes.end()));
  break_first_block_if_faulted(exchange.index);
  return response;
}

// ---- Data ----

bool SdCard::read_block(SdReadBlock& block, std::uint64_t clock_hz) {
  settle();
  // Also the normal end of a transfer: after a single or register block the state is kTran, and a
  // further call finds no data.
  if (state_ != State::kData) return false;
  block.width = width_;
  block.crc_ok = true;
  if (!data_crc_errors_.empty()) {
    for (unsigned& countdown : data_crc_errors_) {
      if (countdown == 0) block.crc_ok = false;
    }
    // Spent countdowns must be removed before the rest are decremented, or 0 would wrap to the
    // largest unsigned value.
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
  // A multiple block read can run off the end of the card. The state stays kData, so the CMD12
  // that reports the error is still legal.
  if (data_pos_ + length > capacity_) {
    errors_ |= kOutOfRange;  // shows in the CMD12 response
    return false;
  }
  block.bytes.resize(length);
  image_->read(data_pos_, block.bytes.data(), length);
  // Only the first block of a transfer pays the full access time, converted at the current card
  // clock; later ones follow after the minimum gap.
  block.access_clocks = first_block_ ? clocks_for(kReadAccess, clock_hz) : kMinAccessClocks;
  first_block_ = false;
  data_pos_ += length;
  if (!read_multi_) state_ = State::kTran;
  return true;
}

void SdCard::lock_block(const std::uint8_t* bytes, std::size_t size) {
  const std::uint8_t mode = bytes[0];
  const std::size_t length = size > 1 ? bytes[1] : 0;
  // The length byte may promise more than the block holds, so the copy stops at the end of the
  // block. The caller guarantees at least two bytes, without which size - 2 would wrap.
  const std::vector<std::uint8_t> given(bytes + 2, bytes + 2 + std::min(length, size - 2));
  // Tested first, so this bit overrides the others and no password is compared.
  if (mode & kLockErase) {
    // Forced erase: all data and the password go.
    image_->fill(0, capacity_, 0x00);
    password_.clear();
    locked_ = false;
    return;
  }
  // True when the given bytes begin with the current password; with no password set, anything
  // matches.
  const bool matches =
      given.size() >= password_.size() && std::equal(password_.begin(), password_.end(), given.begin());
  if (mode & kLockSetPwd) {
    if (!matches) {
      errors_ |= kLockUnlockFailed;
      return;
    }
    // Setting sends the old password followed by the new one: with "qor" in force, "qorabc" sets
    // "abc". On a card without a password all the bytes are the new one.
    password_.assign(given.begin() + static_cast<std::ptrdiff_t>(password_.size()), given.end());
    // One block can set a password and lock the card, but an empty new password leaves it
    // unlocked.
    locked_ = (mode & kLockLock) != 0 && !password_.empty();
  } else if (mode & kLockClrPwd) {
    // Clearing needs the exact password, because a matching start alone would let extra bytes
    // pass.
    if (!matches || given.size() != password_.size()) {
      errors_ |= kLockUnlockFailed;
      return;
    }
    password_.clear();
    // With neither set nor clear, the lock bit chooses between locking and unlocking. Both need
    // the exact password, and a card without one refuses both.
    locked_ = false;
  } else if (given.size() != password_.size() || !matches || password_.empty()) {
    errors_ |= kLockUnlockFailed;
  } else {
    locked_ = (mode & kLockLock) != 0;
  }
  refresh_csd();
}

SdWriteResult SdCard::write_block(const std::uint8_t* bytes, std::size_t size, unsigned width) {
  settle();
  // A block sent on another number of lines than the card expects gets the default result, and
  // nothing is stored or counted.
  if (state_ != State::kRcv || width != width_) return {};
  if (lock_pending_) {
    lock_pending_ = false;
    // lock_block() reads the mode and length bytes unchecked, hence the minimum of two.
    if (size != block_length_ || size < 2) return {};
    lock_block(bytes, size);
    state_ = State::kPrg;
    busy_until_ = clock_.now() + kBlockBusy;
    return {true, busy_until_};
  }
  if (size != kMaxBlockLength) return {};
  // The error waits in errors_ and the card stays in kRcv, so the host can still send CMD12 and
  // learn of it there.
  if (data_pos_ + size > capacity_) {
    errors_ |= kOutOfRange;
    return {};
  }
  image_->write(data_pos_, bytes, size);
  data_pos_ += size;
  ++blocks_written_;
  // Between blocks the card stays in kRcv with a short busy time; the programming time for the
  // whole run follows at CMD12.
  if (write_multi_) {
    busy_until_ = clock_.now() + kBlockBusy;
    return {true, busy_until_};
  }
  state_ = State::kPrg;
  // Only single block writes get this far, so the fault is looked up under CMD24. blocks_written_
  // is 1 here, which gives the time for one block.
  busy_until_ = faulted(SdFault::Kind::kBusy, kWriteBlock) ? kNever : clock_.now() + programming_time();
  return {true, busy_until_};
}

}  // namespace qor::sim
