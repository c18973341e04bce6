/*
 * Models the host side of an SDIO controller: register writes start a command path and a data
 * path, and both go on through events scheduled on the virtual clock. Commands go to the attached
 * card when their end bit is due, and the answer fills the response registers when its own end bit
 * is in. Data words are not moved by an event each: sync() catches up on the words whose time has
 * passed, through the FIFO or the DMA, so it has to run before state is read or changed. Flags
 * gather in the static part of STA, the rest is computed by status(), and update_irq() must follow
 * whatever can change either.
 */
#include "sim/mcu/sdio.h"

#include <algorithm>
#include <string>

namespace qor::sim {
namespace {

// Byte offsets in the register block. RESP1 to RESP4 lie one word apart, and the FIFO window
// starts at kFifo with kFifoWords word addresses that all reach the same queue.
constexpr std::uint32_t kPower = 0x00, kClkcr = 0x04, kArg = 0x08, kCmd = 0x0C, kRespcmd = 0x10, kResp1 = 0x14,
                        kResp4 = 0x20, kDtimer = 0x24, kDlen = 0x28, kDctrl = 0x2C, kDcount = 0x30, kSta = 0x34,
                        kIcr = 0x38, kMask = 0x3C, kFifocnt = 0x48, kFifo = 0x80;

constexpr Field kPwrctrl{"PWRCTRL", 0, 2};  // POWER
// The one PWRCTRL value that counts as powered; with the other three the paths are stopped and the
// pins released.
constexpr std::uint32_t kPowerOn = 3;
// CLKCR
constexpr Field kClkdiv{"CLKDIV", 0, 8}, kClken{"CLKEN", 8}, kBypass{"BYPASS", 10}, kWidbus{"WIDBUS", 11, 2},
    kNegedge{"NEGEDGE", 13}, kHwfc{"HWFC_EN", 14};
// bus_width() takes the value missing here, 3, as one line.
enum Widbus : std::uint32_t { kWidbus1 = 0, kWidbus4 = 1, kWidbus8 = 2 };
// CMD
constexpr Field kCmdIndex{"CMDINDEX", 0, 6}, kWaitresp{"WAITRESP", 6, 2}, kWaitInt{"WAITINT", 8},
    kWaitPend{"WAITPEND", 9}, kCpsmen{"CPSMEN", 10};
// The two values missing here, 0 and 2, mean that no response is awaited: the command ends with
// CMDSENT.
enum Waitresp : std::uint32_t { kShortResponse = 1, kLongResponse = 3 };
// DCTRL
constexpr Field kDten{"DTEN", 0}, kDtdir{"DTDIR", 1}, kDtmode{"DTMODE", 2}, kDmaen{"DMAEN", 3},
    kDblocksize{"DBLOCKSIZE", 4, 4};
// STA: the static flags (cleared through ICR), then the ones that follow the paths and the FIFO.
constexpr std::uint32_t kCcrcfail = 1u << 0, kDcrcfail = 1u << 1, kCtimeout = 1u << 2, kDtimeout = 1u << 3,
                        kTxunderr = 1u << 4, kRxoverr = 1u << 5, kCmdrend = 1u << 6, kCmdsent = 1u << 7,
                        kDataend = 1u << 8, kStbiterr = 1u << 9, kDbckend = 1u << 10, kCmdact = 1u << 11,
                        kTxact = 1u << 12, kRxact = 1u << 13, kTxfifohe = 1u << 14, kRxfifohf = 1u << 15,
                        kTxfifof = 1u << 16, kRxfifof = 1u << 17, kTxfifoe = 1u << 18, kRxfifoe = 1u << 19,
                        kTxdavl = 1u << 20, kRxdavl = 1u << 21;
// Mask of what may be latched in STA and cleared through ICR. It leaves out bits 11 to 21, which
// status() computes, so neither set_flags() nor an ICR write can touch those.
constexpr std::uint32_t kStaticFlags = 0x00C0'07FFu;
// Flags that can change with a single word. If MASK enables one of them, update_irq() has to
// schedule events word by word.
constexpr std::uint32_t kFifoFlags =
    kTxfifohe | kRxfifohf | kTxfifof | kRxfifof | kTxfifoe | kRxfifoe | kTxdavl | kRxdavl;
// R2: the response's command index field reads 111111.
constexpr std::uint32_t kLongResponseIndex = 0x3F;

// Bus timing in card clocks.
constexpr unsigned kCommandClocks = 48;
constexpr unsigned kShortResponseClocks = 48;
constexpr unsigned kLongResponseClocks = 136;
constexpr unsigned kResponseTimeoutClocks = 64;  // fixed, not programmable
// command_done() adds this to the end of a command to get the earliest start of the next one.
constexpr unsigned kCommandIdleClocks = 8;       // NCC between commands, NRC from a response to the next command
constexpr unsigned kWriteStartClocks = 2;        // NWR
// 16 CRC bits and 1 end bit; each line carries its own CRC, so the count does not depend on the
// bus width.
constexpr unsigned kCrcAndEndClocks = 17;        // CRC16 and end bit on each line
constexpr unsigned kCrcStatusClocks = 7;         // two Z clocks and the status token on DAT0
constexpr std::uint32_t kBlockSizeReserved = 15;
// 16384 bytes, the size for code 14, the largest code that is not reserved.
constexpr std::uint32_t kMaxBlockBytes = 1u << 14;

// Response bytes are kept in line order, most significant first, while FIFO data is packed the
// other way round in sync().
std::uint32_t be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

}  // namespace

// regs_ has to be built before respcmd_, dcount_, sta_static_ and fifocnt_, which are taken from
// its entries. The hooks named in the table run inside regs_.read() and regs_.write(), so read()
// and write() have already called sync() when a hook starts.
SdioController::SdioController(int irq, VirtualClock& clock, const ClockTree& tree, ClockGate gate, Nvic& nvic,
                               SimLog& log, SdioPins pins, DmaController& dma, int dma_channel)
    : irq_(irq),
      clock_(clock),
      tree_(tree),
      gate_(gate),
      nvic_(nvic),
      log_(log),
      owner_id_(clock.add_owner("sdio", *this)),
      pins_(pins),
      dma_(dma),
      dma_channel_(dma_channel),
      regs_(
          this, 0,
          {
              {.offset = kPower,
               .name = "POWER",
               .writable = kPwrctrl.mask(),
               .write = write_hook<&SdioController::power_written>()},
              {.offset = kClkcr,
               .name = "CLKCR",
               .writable = 0x7FFF,
               .write = write_hook<&SdioController::clkcr_written>()},
              {.offset = kArg, .name = "ARG", .write = write_hook<&SdioController::settings_written>()},
              {.offset = kCmd, .name = "CMD", .writable = 0x7FFF, .write = write_hook<&SdioController::cmd_written>()},
              {.offset = kRespcmd, .name = "RESPCMD", .writable = 0},
              {.offset = kResp1, .name = "RESP", .writable = 0, .count = 4},
              {.offset = kDtimer, .name = "DTIMER", .write = write_hook<&SdioController::data_settings_written>()},
              {.offset = kDlen,
               .name = "DLEN",
               .writable = 0x01FF'FFFF,
               .write = write_hook<&SdioController::data_settings_written>()},
              {.offset = kDctrl,
               .name = "DCTRL",
               .writable = 0x0FFF,
               .write = write_hook<&SdioController::dctrl_written>()},
              {.offset = kDcount, .name = "DCOUNT", .writable = 0, .read = read_hook<&SdioController::counter_read>()},
              // STA holds the static flags; the others are computed on each read.
              {.offset = kSta,
               .name = "STA",
               .writable = 0,
               .peek = peek_hook<&SdioController::status>(),
               .read = read_hook<&SdioController::status_read>()},
              {.offset = kIcr, .name = "ICR", .writable = 0, .write = write_hook<&SdioController::icr_written>()},
              {.offset = kMask,
               .name = "MASK",
               .writable = 0x00FF'FFFF,
               .write = write_hook<&SdioController::settings_written>()},
              {.offset = kFifocnt,
               .name = "FIFOCNT",
               .writable = 0,
               .read = read_hook<&SdioController::counter_read>()},
              {.offset = kFifo,
               .name = "FIFO",
               .writable = 0,
               .peek = peek_hook<&SdioController::fifo_head>(),
               .read = read_hook<&SdioController::fifo_read>(),
               .write = write_hook<&SdioController::fifo_written>(),
               .count = kFifoWords},
          }),
      respcmd_(regs_.at(kRespcmd)),
      dcount_(regs_.at(kDcount)),
      sta_static_(regs_.at(kSta)),
      fifocnt_(regs_.at(kFifocnt)) {
  dma_.attach(dma_channel_, *this);
}

// ---- Clock, power, pins ----

bool SdioController::powered() const { return gate_.on() && kPwrctrl.get(regs_.at(kPower)) == kPowerOn; }

// Condition for anything to go out or come in: start_command(), try_start_receive() and
// try_start_send() all test it.
bool SdioController::clock_running() const { return powered() && kClken.in(regs_.at(kClkcr)); }

// One card clock in ticks. The divider adds 2, so CLKDIV 0 gives 2 HCLK periods and CLKDIV 118
// gives 120; BYPASS leaves HCLK undivided and ignores CLKDIV.
Ticks SdioController::ck_period() const {
  const std::uint32_t clkcr = regs_.at(kClkcr);
  if (kBypass.in(clkcr)) return tree_.hclk_period();
  return tree_.hclk_period() * (kClkdiv.get(clkcr) + 2);
}

// Whole hertz, with any fraction dropped. It is for the card's information; the controller's own
// timing uses ck_period().
std::uint64_t SdioController::card_clock_hz() const { return kTicksPerSecond / ck_period(); }

// The selected width, which may be 8. Callers that work out block timing cut it to the 4 lines
// that exist.
unsigned SdioController::bus_width() const {
  const std::uint32_t widbus = kWidbus.get(regs_.at(kClkcr));
  return widbus == kWidbus4 ? 4u : widbus == kWidbus8 ? 8u : 1u;
}

// Looks at the clock and command pins alone, which is enough for a command; data_lines_connected()
// adds the DAT pins.
bool SdioController::lines_connected() const {
  return pins_.ck_port->carries_alternate(pins_.ck_pin) && pins_.cmd_port->carries_alternate(pins_.cmd_pin);
}

// False means that no block can be seen at all, as CK, CMD or DAT0 is missing. True with `partial`
// set means that the start bit on DAT0 gets through but a higher line in use does not: with width
// 4 and DAT2 unconnected the block starts and then fails. `partial` is cleared first, so it is
// defined on both results.
bool SdioController::data_lines_connected(unsigned width, bool& partial) const {
  partial = false;
  if (!lines_connected() || !pins_.data_port->carries_alternate(pins_.data_pins[0])) return false;
  for (unsigned line = 1; line < std::min(width, 4u); ++line) {
    if (!pins_.data_port->carries_alternate(pins_.data_pins[line])) partial = true;
  }
  return true;
}

// Acts on a change of power alone; pins_driven_ remembers the last state, so repeated calls do not
// drive or release the pins again.
void SdioController::update_pins() {
  const bool on = powered();
  if (on == pins_driven_) return;
  pins_driven_ = on;
  if (on) {
    // Idle bus: clock low, command and data lines high.
    pins_.ck_port->set_alternate(pins_.ck_pin, false);
    pins_.cmd_port->set_alternate(pins_.cmd_pin, true);
    for (int pin : pins_.data_pins) pins_.data_port->set_alternate(pin, true);
  } else {
    pins_.ck_port->release_alternate(pins_.ck_pin);
    pins_.cmd_port->release_alternate(pins_.cmd_pin);
    for (int pin : pins_.data_pins) pins_.data_port->release_alternate(pin);
  }
}

// A null card empties the slot. Clearing crc_ok makes a block being received end in DCRCFAIL, and
// it keeps send_block_end() from giving a block being sent to a card put in before it ends.
void SdioController::attach_card(SdBusCard* card) {
  sync();
  // A block on the lines when the contacts open arrives broken.
  if (card == nullptr && (dpsm_ == Dpsm::kReceive || dpsm_ == Dpsm::kSend)) block_.crc_ok = false;
  card_ = card;
}

// ---- Bus face ----

ReadResult SdioController::read(std::uint32_t offset, unsigned) {
  // With the peripheral clock gated off, a read gives 0 and moves no data.
  if (!gate_.on()) return {0, 0};
  sync();
  return regs_.read(offset);
}

// The offset within the window does not matter: each read takes the oldest word. On receive
// FIFOCNT counts words still to leave the FIFO, so it falls here and not when the word arrives. An
// empty FIFO gives 0 and leaves all counters alone.
ReadResult SdioController::fifo_read(std::uint32_t) {
  if (fifo_count_ == 0) {
    log_.warn("sdio", "FIFO read while empty");
    return {0, 0};
  }
  const std::uint32_t word = fifo_pop();
  if (read_direction_ && fifocnt_ > 0) --fifocnt_;
  serve_dma();
  update_irq();
  return {word, 0};
}

ReadResult SdioController::status_read(std::uint32_t) {
  // A value holds until the controller's next scheduled change; with nothing
  // scheduled a repeated read is no poll that could end, so it is not skipped.
  return {status(sta_static_), next_change()};
}

// Gives the time of the next word along with the value, since DCOUNT moves word by word while a
// block is on the lines; 0 stands for no scheduled change, as in next_change().
ReadResult SdioController::counter_read(std::uint32_t stored) {
  const Ticks moving = dpsm_ == Dpsm::kReceive || dpsm_ == Dpsm::kSend ? word_time(block_.done) : 0;
  return {stored, moving};
}

// Shows the oldest word without taking it, so a peek does not disturb the transfer.
std::uint32_t SdioController::fifo_head(std::uint32_t) const { return fifo_count_ == 0 ? 0 : fifo_[fifo_head_]; }

// Does not call sync(), so it shows the state as of the last sync and has no side effects.
std::uint32_t SdioController::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

// The order matters: stop_data() may report a cut-off host block, and that report reads the clock
// period and width from CLKCR, so it has to come before regs_.reset(). update_pins() and
// update_irq() read POWER and MASK and so come after it.
void SdioController::reset() {
  if (cmd_active_) clock_.cancel(cmd_event_);
  cmd_active_ = false;
  cmd_event_at_ = kNever;
  stop_data();
  regs_.reset();
  data_configured_ = false;
  read_direction_ = false;
  block_ = Block{};
  ready_for_data_ = 0;
  update_pins();
  update_irq();
}

// The earliest moment at which a status value could differ: next word, command event, data event
// or timeout. kNever is turned into 0 for the read result.
Ticks SdioController::next_change() const {
  Ticks next = next_word_change();
  for (const Ticks at : {cmd_event_at_, data_event_at_, timeout_at_}) next = std::min(next, at);
  return next == kNever ? 0 : next;
}

// sync() comes first so that words due before this moment pass under the old settings, not under
// the ones about to be written.
void SdioController::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!gate_.on()) return;
  sync();
  regs_.write(offset, value);
}

// On send FIFOCNT counts words still to be supplied, so it falls as a word goes in. The first word
// is also what starts a waiting block. A word written before the transfer is enabled does not
// survive, because start_data() empties the FIFO.
void SdioController::fifo_written(unsigned, const RegisterWrite& write) {
  if (read_direction_) {
    log_.warn("sdio", "FIFO written while the data path receives");
  } else if (fifo_full()) {
    log_.warn("sdio", "FIFO written while full: the word is lost");
  } else {
    fifo_push(write.written);
    if (fifocnt_ > 0) --fifocnt_;
    try_start_send();
  }
  update_irq();
}

// A 1 clears its flag and a 0 leaves it. Computed flags such as RXDAVL go away only when their
// cause does.
void SdioController::icr_written(const RegisterWrite& write) {
  sta_static_ &= ~(write.written & kStaticFlags);
  update_irq();
}

// Leaving the powered state drops a running command and transfer without setting a completion or
// error flag.
void SdioController::power_written(const RegisterWrite&) {
  if (!powered()) {
    if (cmd_active_) clock_.cancel(cmd_event_);
    cmd_active_ = false;
    cmd_event_at_ = kNever;
    stop_data();
  }
  update_pins();
  update_irq();
}

// Events already scheduled keep the times worked out from the old divider; the new one counts from
// the next time that is computed. The errata warning comes when the first of the two bits goes on,
// not again while one stays set.
void SdioController::clkcr_written(const RegisterWrite& write) {
  const std::uint32_t errata = mask_of(kHwfc, kNegedge);
  if ((write.new_value & errata) != 0 && (write.old_value & errata) == 0) {
    log_.warn("sdio", "CLKCR: hardware flow control and the falling clock edge corrupt data on this part (errata)");
  }
  if (bus_width() == 8) log_.warn("sdio", "CLKCR: 8-bit bus selected, the card slot has four data lines");
  update_irq();
}

// CPSMEN is not tested for an edge: each write with the bit set asks for a command.
void SdioController::cmd_written(const RegisterWrite& write) {
  if (kCpsmen.in(write.new_value)) start_command();
  update_irq();
}

// Notes that DTIMER or DLEN was written, which lets dctrl_written() start another transfer
// although DTEN was left on from the last one.
void SdioController::data_settings_written(const RegisterWrite&) {
  data_configured_ = true;
  update_irq();
}

// A transfer starts when the path is idle and either DTEN goes from 0 to 1 or a data setting was
// written since the last start. Writing DCTRL again during a transfer, say to add DMAEN, does not
// restart it.
void SdioController::dctrl_written(const RegisterWrite& write) {
  if (!kDten.in(write.new_value)) {
    if (dpsm_ != Dpsm::kIdle) stop_data();
  } else if (dpsm_ == Dpsm::kIdle && (!kDten.in(write.old_value) || data_configured_)) {
    start_data();
  }
  // The FIFO has to be filled before the next step, because try_start_send() does nothing while it
  // is empty.
  serve_dma();
  if (dpsm_ == Dpsm::kWaitS) try_start_send();
  update_irq();
}

// ARG is read when a command starts, so nothing more is needed for it; a new MASK can raise or
// drop the interrupt line at once.
void SdioController::settings_written(const RegisterWrite&) { update_irq(); }

// ---- Command path ----

void SdioController::start_command() {
  // Without power the write has no effect: no record, no CMDACT, no flag.
  if (!powered()) return;
  const std::uint32_t cmd = regs_.at(kCmd);
  if (cmd_active_) {
    log_.warn("sdio",
              "CMD written while a command is in progress: CMD" + std::to_string(kCmdIndex.get(cmd)) + " ignored");
    return;
  }
  if (kWaitInt.in(cmd) || kWaitPend.in(cmd))
    log_.warn("sdio", "CMD: WAITINT/WAITPEND are not modelled; the command goes out now");
  // The fields are copied because software may write ARG and CMD again while this command is on
  // its way.
  cmd_active_ = true;
  cmd_index_ = kCmdIndex.get(cmd);
  cmd_argument_ = regs_.at(kArg);
  cmd_waitresp_ = kWaitresp.get(cmd);
  commands_.push_back(CommandRecord{clock_.now(), static_cast<std::uint8_t>(cmd_index_), cmd_argument_, false, {}});
  // The command stays active with no event to end it, so CMDACT remains set until power is removed
  // or the controller is reset.
  if (!clock_running()) {
    log_.warn("sdio", "command written while SDIO_CK is stopped: it never goes out");
    return;
  }
  const Ticks ck = ck_period();
  // Keeps the gap after the previous command. If that one ended at clock 0 and this is written at
  // clock 3, it starts at clock 8 and reaches the card at clock 56.
  const Ticks start = std::max(clock_.now(), cmd_idle_until_);
  if (observer_ != nullptr) observer_->host_command(start, ck, static_cast<std::uint8_t>(cmd_index_), cmd_argument_);
  cmd_event_at_ = start + kCommandClocks * ck;
  cmd_event_ = clock_.schedule_at(cmd_event_at_, owner_id_, kCommandReachedCard);
}

// sync() runs before the card sees the command, so data words due by now have passed by the time
// the card reacts. With no card or no pins the response keeps its default kind, kNone, and takes
// the timeout path.
void SdioController::command_reached_card() {
  cmd_event_at_ = kNever;
  sync();
  SdResponse response;
  if (card_ != nullptr && lines_connected()) {
    response = card_->command(static_cast<std::uint8_t>(cmd_index_), cmd_argument_, card_clock_hz());
  }
  const Ticks ck = ck_period();
  // The card drives its response whether or not the host waits for one.
  if (observer_ != nullptr && response.kind != SdResponse::Kind::kNone) {
    observer_->card_response(clock_.now() + response.latency_clocks * ck, ck, response);
  }
  // When software asked for no response the command is done at its end bit, even if the card
  // answers.
  const bool expects = cmd_waitresp_ == kShortResponse || cmd_waitresp_ == kLongResponse;
  if (!expects) {
    command_done(kCmdsent);
    return;
  }
  // Silence ends in CTIMEOUT 64 card clocks after the command's end bit; DTIMER plays no part
  // here.
  if (response.kind == SdResponse::Kind::kNone) {
    cmd_event_at_ = clock_.now() + kResponseTimeoutClocks * ck;
    cmd_event_ = clock_.schedule_at(cmd_event_at_, owner_id_, kCommandTimeout);
    return;
  }
  if (!commands_.empty()) {
    commands_.back().answered = true;
    commands_.back().response = response;
  }
  const bool long_response = response.kind == SdResponse::Kind::kLong;
  const unsigned length = long_response ? kLongResponseClocks : kShortResponseClocks;
  // Counted from the command's end bit: with the default latency of 2, a short response ends after
  // 50 clocks and a long one after 138. response_ holds it until then, so RESP does not change
  // early.
  cmd_event_at_ = clock_.now() + (response.latency_clocks + length) * ck;
  response_ = response;
  cmd_event_ = clock_.schedule_at(cmd_event_at_, owner_id_, kResponseEnd);
}

// A length other than the one asked for counts as a CRC failure. The registers are loaded in
// either case, so software can still read an R3, whose CRC field is fixed ones, after CCRCFAIL.
void SdioController::response_end() {
  const SdResponse& response = response_;
  const bool long_response = response.kind == SdResponse::Kind::kLong;
  const bool want_long = cmd_waitresp_ == kLongResponse;
  bool crc_ok = want_long == long_response;
  if (long_response) {
    // R2: the index field is 111111; the CRC covers the register's bits 127..8.
    respcmd_ = kLongResponseIndex;
    for (std::uint32_t word = 0; word < 4; ++word) regs_.at(kResp1 + 4 * word) = be32(&response.bits[1 + 4 * word]);
    regs_.at(kResp4) &= ~1u;  // bit 0 of R2 is the end bit, not data
    // 120 bits are bytes 1 to 15. Byte 16 holds the CRC7 above the end bit, hence the shift by
    // one.
    crc_ok = crc_ok && sd_crc7(&response.bits[1], 120) == (response.bits[16] >> 1);
  } else {
    // Masking with the 6-bit index field drops the start and direction bits: a first byte of 0x11
    // gives 17.
    respcmd_ = kCmdIndex.get(response.bits[0]);
    regs_.at(kResp1) = be32(&response.bits[1]);
    // Unlike the long form, the CRC here covers the token from its start bit: bytes 0 to 4, 40
    // bits.
    crc_ok = crc_ok && sd_crc7(response.bits, 40) == (response.bits[5] >> 1);
  }
  command_done(crc_ok ? kCmdrend : kCcrcfail);
}

// Common end of a command, whether sent, answered, failed or timed out. It sets the earliest start
// of the next command and, when the data path already waits to receive, asks the card for its
// first block.
void SdioController::command_done(std::uint32_t flag) {
  cmd_event_at_ = kNever;
  sync();
  cmd_active_ = false;
  cmd_idle_until_ = clock_.now() + kCommandIdleClocks * ck_period();
  set_flags(flag);
  if (dpsm_ == Dpsm::kWaitR) {
    ready_for_data_ = clock_.now();
    try_start_receive();
  }
  update_irq();
}

// ---- Data path ----

void SdioController::start_data() {
  // Uses up the mark, so a later DCTRL write with DTEN still on does not start the same transfer
  // again.
  data_configured_ = false;
  const std::uint32_t dctrl = regs_.at(kDctrl);
  read_direction_ = kDtdir.in(dctrl);
  std::uint32_t size_code = kDblocksize.get(dctrl);
  if (size_code == kBlockSizeReserved) {
    log_.warn("sdio", "DCTRL: DBLOCKSIZE 15 is reserved; 16384-byte blocks assumed");
    size_code = 14;
  }
  if (kDtmode.in(dctrl)) log_.warn("sdio", "DCTRL: stream mode is for MultiMediaCards; the card sees block transfers");
  block_size_ = std::min<std::uint32_t>(1u << size_code, kMaxBlockBytes);
  dcount_ = regs_.at(kDlen);
  // Rounded up to whole words: DLEN 512 gives 128, DLEN 513 gives 129.
  fifocnt_ = (dcount_ + 3) / 4;
  fifo_head_ = 0;
  fifo_count_ = 0;
  block_ = Block{};
  ready_for_data_ = clock_.now();
  // An empty transfer is over at once: DATAEND is set, the state stays idle and no block is asked
  // for.
  if (dcount_ == 0) {
    set_flags(kDataend);
    return;
  }
  if (read_direction_) {
    dpsm_ = Dpsm::kWaitR;
    arm_data_timeout();
    // The card may already be sending, or starts after the read command.
    if (!cmd_active_) try_start_receive();
  } else {
    // No timeout is armed on send; the path waits for the first FIFO word as long as it takes.
    dpsm_ = Dpsm::kWaitS;
  }
}

// An open host block is reported first, while block_ still holds the bytes that went out. A handle
// of 0 means no event; handlers zero their own handle when it fires, so a finished event is not
// cancelled here.
void SdioController::cancel_data_events() {
  if (host_block_open_) report_host_block(false, {});
  if (data_event_ != 0) clock_.cancel(data_event_);
  if (timeout_event_ != 0) clock_.cancel(timeout_event_);
  if (word_event_ != 0) clock_.cancel(word_event_);
  data_event_ = timeout_event_ = word_event_ = 0;
  data_event_at_ = timeout_at_ = kNever;
}

// The quiet stop for DTEN off, power off and reset: words in the FIFO are thrown away and no flag
// is set.
void SdioController::stop_data() {
  cancel_data_events();
  dpsm_ = Dpsm::kIdle;
  fifo_count_ = 0;
}

// The stop on an error. Unlike stop_data() it keeps the FIFO, so words received before the error
// can still be read. It does not update the interrupt line; callers do that next.
void SdioController::abort_data(std::uint32_t error) {
  cancel_data_events();
  dpsm_ = Dpsm::kIdle;
  ++data_errors_;
  set_flags(error);
}

// Restarts the DTIMER count from now, in card clocks at the present divider. It covers the wait
// for a read block and the busy time after a written one; DTIMER 0 expires at the current time.
void SdioController::arm_data_timeout() {
  if (timeout_event_ != 0) clock_.cancel(timeout_event_);
  timeout_at_ = clock_.now() + static_cast<Ticks>(regs_.at(kDtimer)) * ck_period();
  timeout_event_ = clock_.schedule_at(timeout_at_, owner_id_, kDataTimeout);
}

void SdioController::data_timeout() {
  timeout_event_ = 0;
  timeout_at_ = kNever;
  sync();
  abort_data(kDtimeout);
  update_irq();
}

// Asks the card for a block and lays out its timing ahead. Each early return leaves the path in
// kWaitR with its timeout running, so a card that sends nothing leads to DTIMEOUT unless a later
// command gets a block.
void SdioController::try_start_receive() {
  if (dpsm_ != Dpsm::kWaitR || card_ == nullptr || !clock_running()) return;
  const unsigned width = bus_width();
  bool partial = false;
  if (!data_lines_connected(width, partial)) return;  // no start bit ever reaches the controller
  SdReadBlock incoming;
  if (!card_->read_block(incoming, card_clock_hz())) return;
  const Ticks ck = ck_period();
  // The last block may be shorter: DLEN 700 with 512-byte blocks expects 512 and then 188.
  const std::size_t expected = std::min<std::size_t>(block_size_, dcount_);
  block_ = Block{};
  block_.start = std::max(clock_.now(), ready_for_data_) + incoming.access_clocks * ck;
  if (observer_ != nullptr) observer_->card_block(block_.start, ck, incoming);
  // A block of another length puts the CRC where the controller does not look for it, so it counts
  // as a CRC error.
  block_.crc_ok = incoming.crc_ok && incoming.bytes.size() == expected;
  block_.width_ok = incoming.width == std::min(width, 4u) && !partial;
  block_.bytes = std::move(incoming.bytes);
  // Cuts a long block and fills a short one with ones, the level of idle lines, so sync() finds
  // all the words it counts on.
  block_.bytes.resize(expected, 0xFF);
  block_.first = block_.start + ck;
  // A word is 32 bits shared by the lines: 8 clocks on four lines, 32 on one.
  block_.per_word = ck * 32 / std::min(width, 4u);
  block_.words = (expected + 3) / 4;
  dpsm_ = Dpsm::kReceive;
  // The block is certain now, so the wait for its start bit is over; the block end event takes
  // over from the timeout.
  if (timeout_event_ != 0) clock_.cancel(timeout_event_);
  timeout_event_ = 0;
  timeout_at_ = kNever;
  // For 512 bytes on four lines: 1 start clock, 128 words of 8 clocks and 17 for CRC and end bit,
  // 1042 clocks from the start bit.
  data_event_at_ = block_.first + block_.per_word * block_.words + kCrcAndEndClocks * ck;
  data_event_ = clock_.schedule_at(data_event_at_, owner_id_, kReceiveBlockEnd);
}

void SdioController::receive_block_end() {
  data_event_ = 0;
  data_event_at_ = kNever;
  sync();
  // sync() has just moved the last words and may have ended the transfer with RXOVERR; then there
  // is no block left to finish.
  if (dpsm_ != Dpsm::kReceive) return;
  if (!block_.width_ok) {
    // A wrong width or a missing line shows as a start bit error in 4-bit mode, as not all lines
    // start together, and as a CRC error otherwise.
    abort_data(bus_width() == 4 ? kStbiterr : kDcrcfail);
  } else if (!block_.crc_ok) {
    abort_data(kDcrcfail);
  } else {
    set_flags(kDbckend);
    // sync() has taken the block's bytes off DCOUNT. DBCKEND is set for each good block, DATAEND
    // for the last; between blocks the timeout starts anew.
    if (dcount_ == 0) {
      dpsm_ = Dpsm::kIdle;
      set_flags(kDataend);
    } else {
      dpsm_ = Dpsm::kWaitR;
      ready_for_data_ = clock_.now();
      arm_data_timeout();
      try_start_receive();
    }
  }
  update_irq();
}

// Starts a block as soon as one word is in the FIFO; the rest must arrive in time or sync() ends
// it with TXUNDERR. block_.bytes starts empty and fills as words leave.
void SdioController::try_start_send() {
  if (dpsm_ != Dpsm::kWaitS || fifo_count_ == 0 || !clock_running()) return;
  const unsigned width = std::min(bus_width(), 4u);
  const Ticks ck = ck_period();
  const std::size_t expected = std::min<std::size_t>(block_size_, dcount_);
  block_ = Block{};
  block_.start = std::max(clock_.now(), ready_for_data_) + kWriteStartClocks * ck;
  block_.first = block_.start + ck;
  block_.per_word = ck * 32 / width;
  block_.words = (expected + 3) / 4;
  block_.bytes.reserve(expected);
  dpsm_ = Dpsm::kSend;
  if (observer_ != nullptr) {
    // Set with an observer present and at no other time, which is why report_host_block() uses
    // observer_ without a null test.
    host_block_open_ = true;
    observer_->host_block_begins(block_.start);
  }
  // The event comes after the card's status token. For 512 bytes on four lines that is 1 + 1024 +
  // 17 + 7 = 1049 clocks from the start bit.
  data_event_at_ = block_.first + block_.per_word * block_.words + (kCrcAndEndClocks + kCrcStatusClocks) * ck;
  data_event_ = clock_.schedule_at(data_event_at_, owner_id_, kSendBlockEnd);
}

void SdioController::send_block_end() {
  data_event_ = 0;
  data_event_at_ = kNever;
  sync();
  // The sync() above may have found the FIFO empty for a last word and aborted with TXUNDERR.
  if (dpsm_ != Dpsm::kSend) return;
  const std::size_t expected = std::min<std::size_t>(block_size_, block_.words * 4);
  block_.bytes.resize(expected);
  SdWriteResult result;
  bool partial = false;
  const unsigned width = std::min(bus_width(), 4u);
  // The card gets the block when it arrived whole on all lines used. Otherwise `result` keeps its
  // default, not accepted, which stands for a missing status token and ends in DCRCFAIL.
  if (card_ != nullptr && block_.crc_ok && data_lines_connected(width, partial) && !partial) {
    result = card_->write_block(block_.bytes.data(), block_.bytes.size(), width);
  }
  if (host_block_open_) report_host_block(true, result);
  if (!result.accepted) {
    abort_data(kDcrcfail);
    update_irq();
    return;
  }
  // The block counts as done on the card's acceptance, but DATAEND waits for busy_end(), when the
  // card lets go of DAT0.
  set_flags(kDbckend);
  dpsm_ = Dpsm::kBusy;
  if (result.busy_until <= clock_.now()) {
    busy_end();
    return;
  }
  arm_data_timeout();
  data_event_at_ = result.busy_until;
  data_event_ = clock_.schedule_at(data_event_at_, owner_id_, kBusyEnd);
  update_irq();
}

// Must be called with host_block_open_ set and before block_ is replaced. Clearing the flag keeps
// a block from being reported twice.
void SdioController::report_host_block(bool complete, const SdWriteResult& answer) {
  host_block_open_ = false;
  observer_->host_block(block_.start, ck_period(), std::min(bus_width(), 4u), block_.bytes, complete, answer);
}

// Reached by event or directly from send_block_end() when the card is not busy. The state goes to
// kWaitS before serve_dma(), and serve_dma() runs before try_start_send(), which needs a word in
// the FIFO.
void SdioController::busy_end() {
  data_event_ = 0;
  data_event_at_ = kNever;
  if (timeout_event_ != 0) clock_.cancel(timeout_event_);
  timeout_event_ = 0;
  timeout_at_ = kNever;
  sync();
  if (dcount_ == 0) {
    dpsm_ = Dpsm::kIdle;
    set_flags(kDataend);
  } else {
    dpsm_ = Dpsm::kWaitS;
    ready_for_data_ = clock_.now();
    serve_dma();
    try_start_send();
  }
  update_irq();
}

// ---- Words between the lines, the FIFO and the DMA ----

Ticks SdioController::word_time(std::size_t word) const {
  // Time at which a word, counted from 0 in the block, passes. With four lines and data from clock
  // T, word 0 is in at T + 8 on receive but leaves at T on send. Past the last word there is no
  // such time.
  if (dpsm_ == Dpsm::kReceive) {
    if (word >= block_.words) return kNever;
    return block_.first + block_.per_word * (word + 1);  // the word's last bit
  }
  if (dpsm_ == Dpsm::kSend) {
    if (word >= block_.words) return kNever;
    return block_.first + block_.per_word * word;  // the word leaves the FIFO as its first bit goes out
  }
  return kNever;
}

// When the next word could change a flag; update_irq() schedules by it and next_change() reports
// it.
Ticks SdioController::next_word_change() const {
  if (dpsm_ != Dpsm::kReceive && dpsm_ != Dpsm::kSend) return kNever;
  // With the DMA keeping the FIFO empty (receive) or full (send), words pass
  // without a flag changing until the channel's count runs out.
  const bool dma_on = kDmaen.in(regs_.at(kDctrl));
  if (dma_on) {
    const std::uint32_t items = dma_.ready_items(dma_channel_, dpsm_ == Dpsm::kReceive);
    const bool steady = dpsm_ == Dpsm::kReceive ? fifo_count_ == 0 : (fifo_full() || fifocnt_ == 0);
    // With 10 items left and the FIFO empty on receive, the DMA takes the next 10 words and the
    // one after them is the first to stay in the FIFO, so the earlier ones need no event. If that
    // lies past the block, the result is kNever and the block end event does the rest.
    if (steady && items > 0) return word_time(block_.done + items);
  }
  return word_time(block_.done);
}

Ticks SdioController::dma_next_transfer() const { return word_time(block_.done); }

// A changed channel may now take words held in the FIFO or supply the first word that a waiting
// send needs.
void SdioController::dma_channel_changed() {
  sync();
  serve_dma();
  if (dpsm_ == Dpsm::kWaitS) try_start_send();
  update_irq();
}

// Ring buffer: the write place follows from head and count. The caller has to check that there is
// room, or the oldest word is overwritten.
void SdioController::fifo_push(std::uint32_t word) {
  fifo_[(fifo_head_ + fifo_count_) % kFifoWords] = word;
  ++fifo_count_;
}

// The caller has to check that the FIFO is not empty, because the count is lowered without a test.
std::uint32_t SdioController::fifo_pop() {
  const std::uint32_t word = fifo_[fifo_head_];
  fifo_head_ = (fifo_head_ + 1) % kFifoWords;
  --fifo_count_;
  return word;
}

// Moves as many words as the channel will take. The receive side does not look at the path's
// state, so words left over after the last block still reach memory.
void SdioController::serve_dma() {
  if (!kDmaen.in(regs_.at(kDctrl))) return;
  if (read_direction_) {
    while (fifo_count_ > 0 && dma_.ready_items(dma_channel_, true) != 0) {
      const std::uint32_t word = fifo_[fifo_head_];
      // The word is taken from the FIFO after the DMA has accepted it, so a refused one stays at
      // the head.
      if (dma_.to_memory(dma_channel_, &word, 1) != 1) break;
      fifo_pop();
      if (fifocnt_ > 0) --fifocnt_;
    }
  } else if (dpsm_ == Dpsm::kWaitS || dpsm_ == Dpsm::kSend || dpsm_ == Dpsm::kBusy) {
    // FIFOCNT bounds the fetch, so no more words than DLEN covers are read from memory, even if
    // the channel has more items.
    while (!fifo_full() && fifocnt_ > 0 && dma_.ready_items(dma_channel_, false) != 0) {
      std::uint32_t word = 0;
      if (dma_.from_memory(dma_channel_, &word, 1) != 1) break;
      fifo_push(word);
      --fifocnt_;
    }
  }
}

// Catches up with the current time, passing all words that are due in line order. A second call at
// the same time finds no word due, so callers may use it freely; outside kReceive and kSend it
// does nothing.
void SdioController::sync() {
  const Ticks now = clock_.now();
  if (dpsm_ == Dpsm::kReceive) {
    const bool dma_on = kDmaen.in(regs_.at(kDctrl));
    while (block_.done < block_.words && word_time(block_.done) <= now) {
      const std::size_t at = block_.done * 4;
      std::uint32_t word = 0;
      // The last word may be short: with 510 bytes, word 127 takes 2 and its upper half stays 0.
      // Bytes 11 22 33 44 in hex make the word 0x44332211.
      const std::size_t take = std::min<std::size_t>(4, block_.bytes.size() - at);
      for (std::size_t i = 0; i < take; ++i) word |= std::uint32_t{block_.bytes[at + i]} << (8 * i);
      // The first byte received lands in bits 7:0.
      bool stored = false;
      // The direct way to memory is open only while the FIFO is empty; otherwise this word would
      // overtake older ones.
      if (dma_on && fifo_count_ == 0 && dma_.to_memory(dma_channel_, &word, 1) == 1) {
        if (fifocnt_ > 0) --fifocnt_;
        stored = true;
      } else if (!fifo_full()) {
        fifo_push(word);
        stored = true;
      }
      // Neither the DMA nor the FIFO had room. The rest of the block is dropped, and the loop must
      // stop because the path is idle now.
      if (!stored) {
        abort_data(kRxoverr);
        update_irq();
        return;
      }
      ++block_.done;
      dcount_ -= static_cast<std::uint32_t>(take);
      bytes_received_ += take;
    }
    serve_dma();
  } else if (dpsm_ == Dpsm::kSend) {
    while (block_.done < block_.words && word_time(block_.done) <= now) {
      // A last try to get a word from memory at the moment it is due, before this counts as an
      // underrun.
      if (fifo_count_ == 0) serve_dma();
      if (fifo_count_ == 0) {
        abort_data(kTxunderr);
        update_irq();
        return;
      }
      const std::uint32_t word = fifo_pop();
      // Limited by DCOUNT, so padding in the last word does not go out: with 2 bytes left, the low
      // two bytes are sent.
      const std::size_t take = std::min<std::size_t>(4, dcount_);
      for (std::size_t i = 0; i < take; ++i) block_.bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
      ++block_.done;
      dcount_ -= static_cast<std::uint32_t>(take);
      bytes_sent_ += take;
      // Refills the place just freed before the next word is handled, as the controller would
      // between words when several are due in one call.
      serve_dma();
    }
  }
}

// ---- Status and interrupt ----

std::uint32_t SdioController::status(std::uint32_t static_flags) const {
  // Adds to the latched flags those that follow from the present state. It is const and does not
  // sync, so the caller has to.
  std::uint32_t sta = static_flags;
  if (cmd_active_) sta |= kCmdact;
  // The active flags include the waits: RXACT is on before a start bit comes, TXACT also while the
  // card is busy.
  const bool receiving = dpsm_ == Dpsm::kWaitR || dpsm_ == Dpsm::kReceive;
  const bool sending = dpsm_ == Dpsm::kWaitS || dpsm_ == Dpsm::kSend || dpsm_ == Dpsm::kBusy;
  if (receiving) sta |= kRxact;
  if (sending) sta |= kTxact;
  // The direction of the last transfer picks the receive or the transmit flags, and it stays after
  // the end, so words left over still show as RXDAVL.
  if (read_direction_) {
    if (fifo_count_ >= 8) sta |= kRxfifohf;
    if (fifo_count_ == kFifoWords) sta |= kRxfifof;
    if (fifo_count_ == 0) sta |= kRxfifoe;
    if (fifo_count_ > 0) sta |= kRxdavl;
  } else {
    // Half empty means room for at least 8 words, the counterpart of at least 8 words held on
    // receive.
    if (fifo_count_ <= kFifoWords - 8) sta |= kTxfifohe;
    if (fifo_count_ == kFifoWords) sta |= kTxfifof;
    if (fifo_count_ == 0) sta |= kTxfifoe;
    if (fifo_count_ > 0) sta |= kTxdavl;
  }
  return sta;
}

// Latches flags without touching the interrupt line, so that several can be set before one
// update_irq().
void SdioController::set_flags(std::uint32_t flags) { sta_static_ |= flags & kStaticFlags; }

// The line is a level: high while any enabled flag is set and the peripheral clock is on. It has
// to be worked out again after a change to flags, MASK, FIFO or either path.
void SdioController::update_irq() {
  const std::uint32_t mask = regs_.at(kMask);
  nvic_.set_line(irq_, gate_.on() && (status(sta_static_) & mask) != 0);
  // FIFO-level interrupts change with single words: follow them word by word.
  if ((mask & kFifoFlags) != 0 && word_event_ == 0) {
    const Ticks next = next_word_change();
    if (next != kNever) {
      // One word event is pending at a time. When it fires, the default case below moves the words
      // and comes back here to arm the next.
      word_event_ = clock_.schedule_at(next, owner_id_, kWordChange);
    }
  }
}

// Entry point for all scheduled events. A command timeout needs no handler of its own, since
// command_done() does all the work.
void SdioController::on_clock_event(std::uint32_t kind, std::uint64_t) {
  switch (kind) {
    case kCommandReachedCard:
      command_reached_card();
      break;
    case kCommandTimeout:
      command_done(kCtimeout);
      break;
    case kResponseEnd:
      response_end();
      break;
    case kDataTimeout:
      data_timeout();
      break;
    case kReceiveBlockEnd:
      receive_block_end();
      break;
    case kSendBlockEnd:
      send_block_end();
      break;
    case kBusyEnd:
      busy_end();
      break;
    default:
      // The default case is the word event. Its handle is cleared first, or update_irq() would
      // take it as still pending and arm no further one.
      word_event_ = 0;
      sync();
      update_irq();
      break;
  }
}

// Event handles are listed along with their times, as cancelling needs the one and next_change()
// the other. DCOUNT, FIFOCNT, RESPCMD and the static flags are not named here because they live in
// regs_.
void SdioController::list_state(StateList& list) {
  regs_.list_state(list);
  list("data_configured", data_configured_)("cmd_active", cmd_active_)("cmd_event", cmd_event_);
  list("cmd_event_at", cmd_event_at_)("cmd_index", cmd_index_)("cmd_argument", cmd_argument_);
  list("cmd_waitresp", cmd_waitresp_)("response", response_)("cmd_idle_until", cmd_idle_until_);
  list("dpsm", dpsm_)("read_direction", read_direction_)("block_size", block_size_)("block", block_);
  list("data_event", data_event_)("timeout_event", timeout_event_)("word_event", word_event_);
  list("data_event_at", data_event_at_)("timeout_at", timeout_at_)("ready_for_data", ready_for_data_);
  list("host_block_open", host_block_open_)("fifo", fifo_)("fifo_head", fifo_head_)("fifo_count", fifo_count_);
  list("bytes_received", bytes_received_)("bytes_sent", bytes_sent_)("data_errors", data_errors_);
  list("pins_driven", pins_driven_);
}

}  // namespace qor::sim
