// The sd group of the value change dump: the card's start-up, a block read and
// a block written, decoded by sigrok-cli's sdcard_sd decoder on CMD, and read
// back here on DAT0..DAT3 (which that decoder does not look at), against what
// the SDIO model logged and what the card holds.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "external/vcd/sigrok.h"
#include "sim/front/vcd_writer.h"
#include "unit/sd/sd_fixture.h"

namespace {

using qor::sim::SdCardType;
using qor::test::SdBoard;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kReadAddress = 8 * kBlock;
constexpr std::uint64_t kWriteAddress = 24 * kBlock;
constexpr std::uint8_t kAppCmd = 55;

using Bits = std::vector<int>;

// ---- The wire format, written down here from the SD bus rules ----

Bits bits_of(std::uint64_t value, int count) {
  Bits bits;
  for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<int>((value >> i) & 1u));
  return bits;
}

// The CRC of `bits` with a generator of degree `degree` (its top term left out of `generator`).
unsigned crc(const Bits& bits, int degree, unsigned generator) {
  const unsigned mask = (1u << degree) - 1;
  unsigned value = 0;
  for (int bit : bits) {
    const unsigned feedback = ((value >> (degree - 1)) & 1u) ^ static_cast<unsigned>(bit);
    value = (value << 1) & mask;
    if (feedback) value ^= generator;
  }
  return value;
}
unsigned crc7(const Bits& bits) { return crc(bits, 7, 0x09); }      // x^7 + x^3 + 1
unsigned crc16(const Bits& bits) { return crc(bits, 16, 0x1021); }  // x^16 + x^12 + x^5 + 1

// Start 0, host 1, index, argument, CRC7, end 1.
Bits command_token(std::uint8_t index, std::uint32_t argument) {
  Bits bits = {0, 1};
  for (int bit : bits_of(index, 6)) bits.push_back(bit);
  for (int bit : bits_of(argument, 32)) bits.push_back(bit);
  for (int bit : bits_of(crc7(bits), 7)) bits.push_back(bit);
  bits.push_back(1);
  return bits;
}

Bits response_token(const qor::sim::SdResponse& response) {
  const int bytes = response.kind == qor::sim::SdResponse::Kind::kLong ? 17 : 6;
  Bits bits;
  for (int i = 0; i < bytes; ++i) {
    for (int bit : bits_of(response.bits[i], 8)) bits.push_back(bit);
  }
  return bits;
}

// ---- The trace ----

struct Vcd {
  std::map<std::string, std::string> id_of;
  struct Change {
    std::uint64_t time;
    std::string id;
    int level;
  };
  std::vector<Change> changes;  // $dumpvars at time 0 first
};

Vcd read_vcd(const std::string& path) {
  Vcd vcd;
  std::ifstream in(path);
  std::uint64_t time = 0;
  bool body = false;
  for (std::string line; std::getline(in, line);) {
    if (!body) {
      std::istringstream words(line);
      std::string var, wire, width, id, name;
      if (words >> var >> wire >> width >> id >> name && var == "$var") vcd.id_of[name] = id;
      body = line.rfind("$enddefinitions", 0) == 0;
    } else if (!line.empty() && line[0] == '#') {
      const std::uint64_t next = std::stoull(line.substr(1));
      EXPECT_GE(next, time) << "time stamps go back";
      time = next;
    } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
      vcd.changes.push_back({time, line.substr(1), line[0] - '0'});
    }
  }
  return vcd;
}

// CMD and DAT0..DAT3 as a card samples them, at each rising clock edge.
struct Sample {
  std::uint64_t time;
  int cmd;
  std::array<int, 4> dat;
};

std::vector<Sample> clock_samples(const Vcd& vcd) {
  std::map<std::string, int> line;  // id -> index: clk, cmd, dat0..dat3
  for (const char* name : qor::sim::SdBusTrace::kNames) line[vcd.id_of.at(name)] = static_cast<int>(line.size());
  std::array<int, 6> level{};
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < vcd.changes.size(); ++i) {
    const bool clock_was_low = level[0] == 0;
    const auto found = line.find(vcd.changes[i].id);
    if (found != line.end()) level[static_cast<std::size_t>(found->second)] = vcd.changes[i].level;
    const bool stamp_ends = i + 1 == vcd.changes.size() || vcd.changes[i + 1].time != vcd.changes[i].time;
    if (stamp_ends && clock_was_low && level[0] == 1 && vcd.changes[i].time > 0) {
      samples.push_back({vcd.changes[i].time, level[1], {level[2], level[3], level[4], level[5]}});
    }
  }
  return samples;
}

// ---- sigrok-cli's view of CMD ----

struct Decoded {
  Bits bits;
  std::string name;  // "CMD8", "ACMD41": the decoder's name for a host token
};

// The tokens the repository's qor_sdcard_sd reports: sigrok's sdcard_sd, which
// stops at a CMD55 that follows a CMD55 (the start-up sends one), with that mended.
std::vector<Decoded> sigrok_tokens(const std::string& vcd) {
  std::vector<Decoded> tokens;
  Bits bits;
  const std::regex host_name(R"(^(A?CMD\d+) \()");
  for (const std::string& annotation : qor::test::sigrok_annotations(
           vcd, "-P qor_sdcard_sd:cmd=sd_cmd:clk=sd_clk -A qor_sdcard_sd=raw-bits:fields:cmd")) {
    std::smatch name;
    if (annotation == "0" || annotation == "1") {
      bits.push_back(annotation[0] - '0');
    } else if (annotation == "End bit") {
      tokens.push_back({bits, ""});
      bits.clear();
    } else if (std::regex_search(annotation, name, host_name) && !tokens.empty()) {
      tokens.back().name = name[1];
    }
  }
  return tokens;
}

// ---- What the SDIO model logged ----

struct Expected {
  Bits bits;
  std::string name;  // host tokens
};

std::vector<Expected> logged_tokens(const std::vector<qor::sim::SdioController::CommandRecord>& records) {
  std::vector<Expected> tokens;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const bool after_app_cmd = i > 0 && records[i - 1].index == kAppCmd && records[i - 1].answered;
    // A CMD55 after a CMD55 is application command 55, which means CMD55 again.
    tokens.push_back({command_token(record.index, record.argument),
                      (after_app_cmd ? "ACMD" : "CMD") + std::to_string(record.index)});
    if (record.answered) tokens.push_back({response_token(record.response), ""});
  }
  return tokens;
}

// Where each token's start bit lies, walking CMD with the logged token lengths.
std::vector<std::uint64_t> token_starts(const std::vector<Sample>& samples, const std::vector<Expected>& tokens) {
  std::vector<std::uint64_t> starts;
  std::size_t at = 0;
  for (const Expected& token : tokens) {
    while (at < samples.size() && samples[at].cmd == 1) ++at;
    if (at + token.bits.size() > samples.size()) break;
    starts.push_back(samples[at].time);
    at += token.bits.size();
  }
  return starts;
}

// ---- DAT0..DAT3 ----

struct Block {
  std::vector<std::uint8_t> bytes;
  unsigned width;
  bool crc_status_follows;  // a block the host sent: the card's CRC status and busy come after it
};

// Reads `block` at the first start bit from `at` on; returns the lines whose CRC16 is wrong.
std::vector<unsigned> read_block(const std::vector<Sample>& samples, std::size_t& at, const Block& block) {
  const unsigned lines = block.width;
  auto starts = [&](const Sample& s) {
    for (unsigned line = 0; line < lines; ++line) {
      if (s.dat[line] != 0) return false;
    }
    return true;
  };
  while (at < samples.size() && !starts(samples[at])) ++at;
  const std::size_t per_line = block.bytes.size() * 8 / lines;
  if (at + 1 + per_line + 17 > samples.size()) {
    ADD_FAILURE() << "no whole block of " << block.bytes.size() << " bytes on " << lines << " lines";
    return {};
  }
  ++at;
  std::vector<Bits> data(lines), crc(lines);
  for (std::size_t i = 0; i < per_line; ++i, ++at) {
    for (unsigned line = 0; line < lines; ++line) data[line].push_back(samples[at].dat[line]);
  }
  for (int i = 0; i < 16; ++i, ++at) {
    for (unsigned line = 0; line < lines; ++line) crc[line].push_back(samples[at].dat[line]);
  }
  std::vector<std::uint8_t> bytes(block.bytes.size());
  for (std::size_t i = 0; i < per_line; ++i) {
    for (unsigned line = 0; line < lines; ++line) {
      // One line: bits MSB first; four: a byte's high nibble, then its low one, DAT3 on top.
      const std::size_t bit = lines == 1 ? i : (i / 2) * 8 + (i % 2) * 4 + (3 - line);
      bytes[bit / 8] |= static_cast<std::uint8_t>(data[line][i] << (7 - bit % 8));
    }
  }
  EXPECT_EQ(bytes, block.bytes);
  std::vector<unsigned> bad;
  for (unsigned line = 0; line < lines; ++line) {
    EXPECT_EQ(samples[at].dat[line], 1) << "end bit on DAT" << line;
    if (bits_of(crc16(data[line]), 16) != crc[line]) bad.push_back(line);
  }
  ++at;
  if (block.crc_status_follows) {
    // Two cycles with the line released, then start bit, 010 (accepted), end bit; then busy.
    Bits status;
    for (int i = 0; i < 7 && at < samples.size(); ++i, ++at) status.push_back(samples[at].dat[0]);
    EXPECT_EQ(status, (Bits{1, 1, 0, 0, 1, 0, 1})) << "CRC status token";
    EXPECT_TRUE(at < samples.size() && samples[at].dat[0] == 0) << "no busy after the block";
  }
  return bad;
}

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 29 + 3); }

// Brings the card up, reads one block and writes one, with the sd group traced.
struct TracedCard {
  SdBoard sd;
  qor::sim::SdCard* card = nullptr;
  std::string path;
  std::array<std::uint8_t, kBlock> read_back{};
  std::array<std::uint8_t, kBlock> written{};

  explicit TracedCard(const std::string& name, bool break_read_crc = false) {
    path = ::testing::TempDir() + name + ".vcd";
    card = sd.insert(SdCardType::kSdhc, 4 * kGiB);
    std::array<std::uint8_t, kBlock> on_card{};
    for (std::size_t i = 0; i < kBlock; ++i) on_card[i] = pattern(i);
    card->image().write(kReadAddress, on_card.data(), kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) written[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    bool ok = false;
    std::string error;
    // Wires only: Debian's sigrok-cli (libsigrok 0.5) stops at the first bus vector.
    qor::sim::VcdWriter writer(sd.board(), path, {.groups = "sd", .vectors = false}, ok, error);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(sd.init(), SD_OK);
    if (break_read_crc) card->inject_data_crc_error(0);
    sd.run([&] {
      if (SD_ReadBlock(read_back.data(), kReadAddress, kBlock) == SD_OK) SD_WaitReadOperation();
      while (SD_GetStatus() == SD_TRANSFER_BUSY) {
      }
      if (SD_WriteBlock(written.data(), kWriteAddress, kBlock) == SD_OK) SD_WaitWriteOperation();
      while (SD_GetStatus() == SD_TRANSFER_BUSY) {
      }
    });
    EXPECT_TRUE(writer.finish(error)) << error;
  }

  std::vector<Block> blocks() const {
    const auto scr = card->scr();
    std::vector<std::uint8_t> on_card(kBlock);
    card->image().read(kReadAddress, on_card.data(), kBlock);
    return {{std::vector<std::uint8_t>(scr.begin(), scr.end()), 1, false},
            {on_card, 4, false},
            {std::vector<std::uint8_t>(written.begin(), written.end()), 4, true}};
  }
};

TEST(SdBusTrace, SigrokDecodesTheStartUpAsTheSdioModelLoggedIt) {
  TracedCard traced("sd_trace_start_up");
  const auto& records = traced.sd.board().sdio().commands();
  ASSERT_GE(records.size(), 6u);
  // CMD0, CMD8, then CMD55 + ACMD41 rounds: what a start-up must show.
  EXPECT_EQ(records[0].index, 0);
  EXPECT_EQ(records[1].index, 8);
  const std::vector<Expected> expected = logged_tokens(records);
  const Vcd vcd = read_vcd(traced.path);
  const std::vector<Sample> samples = clock_samples(vcd);
  const std::vector<std::uint64_t> starts = token_starts(samples, expected);
  ASSERT_EQ(starts.size(), expected.size()) << "tokens on CMD";

  const std::vector<Decoded> decoded = sigrok_tokens(traced.path);
  ASSERT_EQ(decoded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("token " + std::to_string(i) + " " + expected[i].name);
    EXPECT_EQ(decoded[i].bits, expected[i].bits);
    EXPECT_EQ(decoded[i].name, expected[i].name);
  }

  // Identification at 400 kHz (2500 ns a clock), data at 24 MHz after the switch.
  ASSERT_GE(samples.size(), 2u);
  EXPECT_EQ(samples[1].time - samples[0].time, 2500u);
  std::size_t at = 0;
  const std::vector<Block> blocks = traced.blocks();
  for (const Block& block : blocks) {
    SCOPED_TRACE(std::to_string(block.bytes.size()) + " bytes on " + std::to_string(block.width) + " lines");
    EXPECT_EQ(read_block(samples, at, block), std::vector<unsigned>{});
  }
  const auto period = samples[at - 1].time - samples[at - 2].time;
  EXPECT_TRUE(period == 41 || period == 42) << period;
  EXPECT_EQ(std::vector<std::uint8_t>(traced.read_back.begin(), traced.read_back.end()), blocks[1].bytes);
  std::remove(traced.path.c_str());
}

TEST(SdBusTrace, ABrokenBlockCrcIsOnTheLines) {
  TracedCard traced("sd_trace_broken_crc", true);
  const Vcd vcd = read_vcd(traced.path);
  const std::vector<Sample> samples = clock_samples(vcd);
  const std::vector<Block> blocks = traced.blocks();
  std::size_t at = 0;
  EXPECT_EQ(read_block(samples, at, blocks[0]), std::vector<unsigned>{});
  EXPECT_EQ(read_block(samples, at, blocks[1]), std::vector<unsigned>{0}) << "DAT0 carries the broken CRC";
  std::remove(traced.path.c_str());
}

}  // namespace
