#pragma once
// An SD memory card in SD bus mode: the card states and the legal commands,
// the R1/R1b/R2/R3/R6/R7 responses, the card status with its clear-on-read
// error bits, OCR, CID, CSD (version 1 or 2), SCR and SD Status consistent with
// the image, block reads and writes, erase, busy after writes, and faults.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/sim_log.h"
#include "sim/core/state_list.h"
#include "sim/devices/sd_card/sd_card_image.h"
#include "sim/devices/sd_card/sd_card_registers.h"
#include "sim/mcu/sd_bus_card.h"

namespace qor::sim {

enum class SdCardType : std::uint8_t {
  kSdsc1,  // version 1.x standard capacity: no reply to CMD8
  kSdsc2,  // version 2 standard capacity
  kSdhc,   // high capacity, block addressed
};
std::optional<SdCardType> parse_card_type(std::string_view name);
const char* card_type_name(SdCardType type);
// High capacity above 2 GiB, else version 2 standard capacity.
SdCardType default_card_type(std::uint64_t image_size);

struct SdFault {
  enum class Kind : std::uint8_t {
    kTimeout,  // no response
    kCrc,      // response CRC7 broken; on a read (CMD17, CMD18, ACMD51) the CRC16 of its next data block instead
    kBusy,     // ACMD41 never ready; on a write, stop or erase command programming never ends
    kLocked,   // the card is password-locked
  };
  Kind kind = Kind::kTimeout;
  int command = -1;  // -1: every command

  void list_state(StateList& list) { list("kind", kind)("command", command); }
};
std::optional<SdFault::Kind> parse_fault_kind(std::string_view name);

class SdCard : public SdBusCard {
 public:
  enum class State : std::uint8_t { kIdle = 0, kReady, kIdent, kStby, kTran, kData, kRcv, kPrg, kDis, kIna = 15 };

  // A card of `type` over `image`; nullptr with a one-line reason when the image does not fit the type.
  static std::unique_ptr<SdCard> create(std::unique_ptr<SdCardImage> image, SdCardType type, const VirtualClock& clock,
                                        SimLog& log, std::string& error);

  // Bus face.
  SdResponse command(std::uint8_t index, std::uint32_t argument, std::uint64_t clock_hz) override;
  bool read_block(SdReadBlock& block, std::uint64_t clock_hz) override;
  SdWriteResult write_block(const std::uint8_t* bytes, std::size_t size, unsigned width) override;

  // Test face.
  // Takes a card out for good and hands back its image with every change made
  // to it; a card made anew over it is the same card put back in (at power-up).
  static std::unique_ptr<SdCardImage> take_image(std::unique_ptr<SdCard> card) { return std::move(card->image_); }
  SdCardType type() const { return type_; }
  std::uint64_t capacity() const { return capacity_; }
  SdCardImage& image() { return *image_; }
  State state() const { return state_; }
  unsigned bus_width() const { return width_; }
  std::uint16_t rca() const { return rca_; }
  const SdRegister128& cid() const { return cid_; }
  const SdRegister128& csd() const { return csd_; }
  std::array<std::uint8_t, 8> scr() const;
  std::array<std::uint8_t, 64> sd_status() const;
  std::uint64_t acmd41_rounds() const { return acmd41_rounds_; }

  // The card's power cycled in the slot: idle, no transfer or programming
  // under way. Its contents, a password lock and the injected faults stay.
  void power_cycle();

  void inject(const SdFault& fault);
  // ORs `bits` into the 32-bit payload of the next response to `command` (once).
  void inject_response_bits(std::uint8_t command, std::uint32_t bits);
  // The `nth` data block the card sends from now on (0 = the next) carries a broken CRC16.
  void inject_data_crc_error(unsigned nth);
  // Identification (idle, ready and identification states) above 400 kHz:
  // by default the card, at its limit, does not answer; allowed, it answers as
  // a card with margin does. Either way the first such command is logged.
  void allow_fast_identification(bool allow) { fast_identification_allowed_ = allow; }
  // ACMD41 rounds until the card reports power-up complete (the first ready round).
  void set_busy_rounds(std::uint32_t rounds) { busy_rounds_ = rounds; }
  // SCR SD_BUS_WIDTHS (bit 0: 1 line, bit 2: 4 lines).
  void set_bus_widths(std::uint8_t widths) { bus_widths_ = widths; }
  // CSD CCC: the command classes the card supports.
  void set_command_classes(std::uint16_t classes);

  // The card's registers, its state in the protocol, the data under way and
  // the faults waiting. Its contents are the image's state, listed apart.
  void list_state(StateList& list);

  static constexpr Ticks kReadAccess = from_us(20);    // first block of a read
  static constexpr Ticks kBlockBusy = from_us(4);      // buffer free again between blocks
  static constexpr Ticks kProgramBase = from_us(200);  // programming after the last block
  static constexpr Ticks kProgramPerBlock = from_us(5);
  static constexpr Ticks kEraseTime = from_ms(2);
  static constexpr std::uint32_t kDefaultBusyRounds = 8;

 private:
  // One command in progress: what its handler reads, and the errors it finds
  // that go into its own response.
  struct Exchange {
    std::uint8_t index{};
    std::uint32_t argument{};
    State received_in{};
    bool app_status{};  // APP_CMD in the status: CMD55 and the application commands
    std::uint32_t errors = 0;
  };
  using Handler = SdResponse (SdCard::*)(Exchange& exchange);
  // A set of states, bit n for the state of value n.
  using StateSet = std::uint16_t;
  // A row of a command set: everything the card needs to know of a command
  // before and while it runs it.
  struct Command {
    std::uint8_t index;
    bool app;                    // an application command (after CMD55)
    StateSet legal_in;           // the states it is legal in
    bool addressed;              // carries an RCA; a card with another address stays silent
    std::uint8_t command_class;  // its class in the CSD's CCC
    bool runs_locked;            // a locked card runs it
    bool version2;               // only version 2 cards know it
    Handler run;
  };
  static const Command kCommands[];
  static const Command kAppCommands[];
  // The row of `index`: in the application set after CMD55 if it is there, else in the plain one.
  static const Command* find_command(std::uint8_t index, bool app_pending);

  SdCard(std::unique_ptr<SdCardImage> image, SdCardType type, const VirtualClock& clock, SimLog& log);
  bool layout(std::string& error);
  // The CSD anew, after a change of the classes or the lock.
  void refresh_csd();
  // The command classes the card runs: the lock class always while it is locked.
  std::uint16_t supported_classes() const;
  bool legal(const Command& command) const;
  bool faulted(SdFault::Kind kind, std::uint8_t index) const;
  void settle();
  void go_idle();
  void apply_response_faults(std::uint8_t index, SdResponse& response);
  std::uint32_t status_bits(State received_in, bool app) const;
  SdResponse r1(std::uint8_t index, std::uint32_t status);
  SdResponse r2(const SdRegister128& reg);
  SdResponse r3(std::uint32_t ocr);
  SdResponse r6(std::uint32_t status);
  SdResponse r7(std::uint32_t echo);
  // R1 with the card status; the waiting error bits go with it.
  SdResponse respond(const Exchange& exchange);
  bool address(std::uint32_t argument, std::uint32_t length, std::uint64_t& byte, std::uint32_t& errors) const;
  void start_register_read(std::vector<std::uint8_t> bytes);
  // A read command starts its data: its crc fault, if one waits, breaks the first block.
  void break_first_block_if_faulted(std::uint8_t index);
  std::uint32_t data_block_length() const { return type_ == SdCardType::kSdhc ? 512u : block_length_; }
  Ticks programming_time() const;
  void lock_block(const std::uint8_t* bytes, std::size_t size);

  // Handlers of the plain command set.
  SdResponse go_idle_state(Exchange& exchange);
  SdResponse all_send_cid(Exchange& exchange);
  SdResponse send_relative_addr(Exchange& exchange);
  SdResponse switch_function(Exchange& exchange);
  SdResponse select_card(Exchange& exchange);
  SdResponse send_if_cond(Exchange& exchange);
  SdResponse send_csd(Exchange& exchange);
  SdResponse send_cid(Exchange& exchange);
  SdResponse stop_transmission(Exchange& exchange);
  SdResponse send_status(Exchange& exchange);
  SdResponse go_inactive_state(Exchange& exchange);
  SdResponse set_blocklen(Exchange& exchange);
  SdResponse read_blocks(Exchange& exchange);
  SdResponse write_blocks(Exchange& exchange);
  SdResponse erase_wr_blk(Exchange& exchange);  // CMD32 and CMD33: the first and last block
  SdResponse erase(Exchange& exchange);
  SdResponse lock_unlock(Exchange& exchange);
  SdResponse app_cmd(Exchange& exchange);
  // Handlers of the application command set.
  SdResponse set_bus_width(Exchange& exchange);
  SdResponse send_sd_status(Exchange& exchange);
  SdResponse send_num_wr_blocks(Exchange& exchange);
  SdResponse set_wr_blk_erase_count(Exchange& exchange);
  SdResponse sd_send_op_cond(Exchange& exchange);
  SdResponse set_clr_card_detect(Exchange& exchange);
  SdResponse send_scr(Exchange& exchange);

  std::unique_ptr<SdCardImage> image_;
  SdCardType type_;
  const VirtualClock& clock_;
  SimLog& log_;
  std::uint64_t capacity_ = 0;
  unsigned read_bl_len_ = 9;
  unsigned c_size_mult_ = 0;
  std::uint32_t c_size_ = 0;
  std::uint16_t command_classes_ = 0;
  SdRegister128 cid_{};
  SdRegister128 csd_{};
  std::uint8_t bus_widths_ = 0x5;

  State state_ = State::kIdle;
  std::uint16_t rca_ = 0;
  unsigned width_ = 1;
  std::uint32_t block_length_ = 512;
  bool app_pending_ = false;
  bool cmd8_ok_ = false;
  bool ready_ = false;
  std::uint64_t acmd41_rounds_ = 0;
  std::uint32_t busy_rounds_ = kDefaultBusyRounds;
  std::uint32_t errors_ = 0;  // error bits waiting to be reported
  Ticks busy_until_ = 0;
  bool locked_ = false;
  std::vector<std::uint8_t> password_;

  // Data in progress.
  bool read_multi_ = false;
  bool first_block_ = false;
  std::uint64_t data_pos_ = 0;
  std::vector<std::uint8_t> register_data_;
  bool register_read_ = false;
  bool write_multi_ = false;
  bool lock_pending_ = false;
  std::uint32_t blocks_written_ = 0;
  std::uint8_t last_write_command_ = 0;

  // Erase sequence.
  std::optional<std::uint64_t> erase_start_;
  std::optional<std::uint64_t> erase_end_;

  std::vector<SdFault> faults_;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> response_bits_;
  std::vector<unsigned> data_crc_errors_;
  // Read commands whose next data block goes out with a broken CRC16 (a crc fault on them).
  std::vector<std::uint8_t> data_crc_reads_;
  bool fast_identification_allowed_ = false;
  bool warned_fast_identification_ = false;
  bool warned_fast_transfer_ = false;
};

}  // namespace qor::sim
