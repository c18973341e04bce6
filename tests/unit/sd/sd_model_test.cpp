// The SDIO, DMA and card models at their registers and on the SD bus.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sd_fixture.h"
#include "support/scratch_dir.h"

namespace {

using qor::sim::from_us;
using qor::sim::SdCard;
using qor::sim::SdCardImage;
using qor::sim::SdCardType;
using qor::sim::SdFault;
using qor::sim::SdResponse;
using qor::sim::Ticks;
using qor::test::SdBoard;

constexpr unsigned kIdleClocks = 8;  // NCC and NRC of the command path
constexpr std::uint64_t kMiB = 1ull << 20;

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

TEST(SdCrc7, MatchesKnownTokens) {
  struct Case {
    std::array<std::uint8_t, 5> token;
    std::uint8_t crc_byte;
  };
  const Case cases[] = {
      {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x95},  // CMD0
      {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x87},  // CMD8 0x1AA
      {{0x77, 0x00, 0x00, 0x00, 0x00}, 0x65},  // CMD55
      {{0x08, 0x00, 0x00, 0x01, 0xAA}, 0x13},  // R7 echo
      {{0x11, 0x00, 0x00, 0x09, 0x00}, 0x67},  // R1 of CMD17 in tran
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.token.data(), 5));
    EXPECT_EQ((qor::sim::sd_crc7(c.token.data(), 40) << 1) | 1, c.crc_byte);
  }
}

TEST(SdCardRegisters, CsdMatchesTheCapacity) {
  SdBoard sd;
  struct Case {
    const char* name;
    SdCardType type;
    std::uint64_t size;
    const char* csd;  // expected hex, or "" to check only the capacity fields
  };
  const Case cases[] = {
      // High capacity, C_SIZE 0x3B37: the register as cards of that size carry it.
      {"sdhc 8 GB", SdCardType::kSdhc, 15160ull * 512 * 1024, "400E00325B5900003B377F800A400067"},
      {"sdhc 32 GB", SdCardType::kSdhc, 60873ull * 512 * 1024, "400E00325B590000EDC87F800A40000B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto card = SdCard::create(SdCardImage::in_memory(c.size), c.type, sd.board().clock(), sd.board().log(), error);
    ASSERT_NE(card, nullptr) << error;
    EXPECT_EQ(hex(card->csd().data(), 16), c.csd);
    EXPECT_EQ(card->capacity(), c.size);
    EXPECT_EQ(card->cid()[15] >> 1, qor::sim::sd_crc7(card->cid().data(), 120));
  }
}

TEST(SdCardRegisters, StandardCapacityCodesTheLargestFit) {
  SdBoard sd;
  struct Case {
    std::uint64_t size;
    std::uint64_t capacity;
  };
  // An image that is no multiple of the unit loses its tail.
  for (const Case& c : {Case{64 * kMiB, 64 * kMiB}, Case{64 * kMiB + 1000, 64 * kMiB},
                        Case{1'977'614'336ull, 1'977'614'336ull}, Case{3ull << 30, 3ull << 30}}) {
    SCOPED_TRACE(c.size);
    std::string error;
    auto card =
        SdCard::create(SdCardImage::in_memory(c.size), SdCardType::kSdsc2, sd.board().clock(), sd.board().log(), error);
    ASSERT_NE(card, nullptr) << error;
    EXPECT_EQ(card->capacity(), c.capacity);
    EXPECT_EQ(card->csd()[0] >> 6, 0);  // CSD version 1
  }
  std::string error;
  EXPECT_EQ(SdCard::create(SdCardImage::in_memory(5ull << 30), SdCardType::kSdsc2, sd.board().clock(), sd.board().log(),
                           error),
            nullptr);
  EXPECT_NE(error.find("larger than 4 GiB, the standard-capacity limit"), std::string::npos) << error;
  EXPECT_EQ(
      SdCard::create(SdCardImage::in_memory(2047), SdCardType::kSdsc2, sd.board().clock(), sd.board().log(), error),
      nullptr);
  EXPECT_NE(error.find("2047 bytes is smaller than 2048 bytes"), std::string::npos) << error;
  EXPECT_EQ(qor::sim::default_card_type(2ull << 30), SdCardType::kSdsc2);
  EXPECT_EQ(qor::sim::default_card_type((2ull << 30) + 512), SdCardType::kSdhc);
}

TEST(SdCardRegisters, CidCarriesTheModelsIdentityAndItsOwnCrc) {
  SdBoard sd;
  std::string error;
  auto card = SdCard::create(SdCardImage::in_memory(64 * kMiB), SdCardType::kSdsc2, sd.board().clock(),
                             sd.board().log(), error);
  ASSERT_NE(card, nullptr) << error;
  // MID 0x51, OID "QR", PNM "QORSD", PRV 1.0, PSN 0x20260000 ^ (capacity >> 19), MDT January 2026.
  EXPECT_EQ(hex(card->cid().data(), 15), "515152514F525344102026008001A1");
  EXPECT_EQ(card->cid()[15], (qor::sim::sd_crc7(card->cid().data(), 120) << 1) | 1);
}

TEST(SdCardRegisters, AValueWiderThanItsFieldIsRefusedByName) {
  qor::sim::SdRegister128 reg{};
  qor::sim::put_field(reg, qor::sim::csd::kCSizeMult, 7);
  EXPECT_EQ(hex(reg.data(), 16), "00000000000000000003800000000000");
  try {
    qor::sim::put_field(reg, qor::sim::csd::kCSizeMult, 8);
    ADD_FAILURE() << "C_SIZE_MULT took 8";
  } catch (const std::logic_error& fault) {
    EXPECT_NE(std::string(fault.what()).find("C_SIZE_MULT = 8 does not fit in 3 bits"), std::string::npos)
        << fault.what();
  }
  EXPECT_EQ(hex(reg.data(), 16), "00000000000000000003800000000000");  // left as it was
}

// The card on its own bus face: silence and the error bit one response later.
class CardProtocol : public testing::Test {
 protected:
  CardProtocol() {
    std::string error;
    card_ = SdCard::create(SdCardImage::in_memory(64 * kMiB), SdCardType::kSdsc2, sd_.board().clock(),
                           sd_.board().log(), error);
  }
  SdResponse send(std::uint8_t index, std::uint32_t argument) { return card_->command(index, argument, 400'000); }
  static std::uint32_t status(const SdResponse& response) {
    return (std::uint32_t{response.bits[1]} << 24) | (std::uint32_t{response.bits[2]} << 16) |
           (std::uint32_t{response.bits[3]} << 8) | response.bits[4];
  }
  // idle -> ready
  void bring_to_ready() {
    send(0, 0);
    send(8, 0x1AA);
    for (int round = 0; round < 8; ++round) {
      send(55, 0);
      send(41, 0x40100000);
    }
  }
  // idle -> ready -> ident -> stby -> tran
  void bring_to_transfer() {
    bring_to_ready();
    send(2, 0);
    const std::uint32_t rca = status(send(3, 0)) >> 16;
    send(7, rca << 16);
    rca_ = rca;
  }

  SdBoard sd_;
  std::unique_ptr<SdCard> card_;
  std::uint32_t rca_ = 0;
};

TEST_F(CardProtocol, IllegalCommandIsSilentAndReportedNext) {
  bring_to_transfer();
  ASSERT_EQ(card_->state(), SdCard::State::kTran);
  EXPECT_EQ(send(9, rca_ << 16).kind, SdResponse::Kind::kNone);  // CMD9 only in stby
  EXPECT_EQ(card_->state(), SdCard::State::kTran);
  const std::uint32_t next = status(send(13, rca_ << 16));
  EXPECT_EQ(next, 0x00400900u);                          // ILLEGAL_COMMAND, tran, ready for data
  EXPECT_EQ(status(send(13, rca_ << 16)), 0x00000900u);  // reported once
}

TEST_F(CardProtocol, StatusShowsTheStateWhenTheCommandArrived) {
  bring_to_transfer();
  EXPECT_EQ(status(send(55, rca_ << 16)), 0x00000920u);  // APP_CMD
  EXPECT_EQ(status(send(17, 0)), 0x00000900u);           // answered from tran ...
  EXPECT_EQ(card_->state(), SdCard::State::kData);       // ... then sending
  EXPECT_EQ(status(send(12, 0)), 0x00000B00u);           // stop from data
  EXPECT_EQ(status(send(16, 1024)), 0x20000900u);        // BLOCK_LEN_ERROR, in the response itself
  EXPECT_EQ(status(send(17, 64 * kMiB)), 0x80000900u);   // OUT_OF_RANGE: past the end
  EXPECT_EQ(card_->state(), SdCard::State::kTran);
  EXPECT_EQ(status(send(17, 100)), 0x40000900u);  // ADDRESS_ERROR: not block aligned
}

TEST_F(CardProtocol, R3HasNoCrcAndAnUndefinedAcmdRunsAsTheCommand) {
  send(0, 0);
  send(8, 0x1AA);
  send(55, 0);
  const SdResponse r3 = send(41, 0x40100000);
  EXPECT_EQ(r3.bits[0], 0x3F);
  EXPECT_EQ(r3.bits[5], 0xFF);
  EXPECT_EQ(status(r3) & 0x80000000u, 0u);  // still busy on the first round
  bring_to_transfer();
  send(55, rca_ << 16);
  // CMD55 + CMD13 with an RCA: ACMD13 is SD Status; CMD55 + CMD16 is CMD16.
  const SdResponse plain = send(16, 512);
  EXPECT_EQ(status(plain) & 0x20u, 0u);
}

// Identification (idle, ready, identification) is only required up to 400 kHz:
// above it a card at its limit stays silent and nothing changes in it; one
// allowed to answers as at 400 kHz. The first such command is logged either way.
TEST_F(CardProtocol, IdentificationAbove400kHzIsAnsweredOnlyWhenAllowed) {
  struct Case {
    const char* name;
    int steps;  // at 400 kHz: 0 stays idle, 1 reaches ready, 2 identification
    std::uint8_t index;
    std::uint32_t argument;
  };
  const Case cases[] = {
      {"CMD8 in idle", 0, 8, 0x1AA},
      {"CMD2 in ready", 1, 2, 0},
      {"CMD3 in identification", 2, 3, 0},
  };
  auto walk = [this](int steps) {
    if (steps >= 1) bring_to_ready();
    if (steps == 2) send(2, 0);
  };
  for (const Case& c : cases) {
    for (const bool allowed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (allowed ? ", allowed" : ", at its limit"));
      std::string error;
      card_ = SdCard::create(SdCardImage::in_memory(64 * kMiB), SdCardType::kSdsc2, sd_.board().clock(),
                             sd_.board().log(), error);
      card_->allow_fast_identification(allowed);
      walk(c.steps);
      const SdCard::State before = card_->state();
      const std::size_t warnings = sd_.board().log().warnings();
      const SdResponse response = card_->command(c.index, c.argument, 24'000'000);
      EXPECT_EQ(response.kind == SdResponse::Kind::kNone, !allowed);
      if (!allowed) {
        EXPECT_EQ(card_->state(), before);
      }
      EXPECT_EQ(sd_.board().log().warnings(), warnings + 1);
      EXPECT_NE(sd_.board().log().entries().back().message.find("identification at 24000000 Hz"), std::string::npos);
      card_->command(c.index, c.argument, 24'000'000);
      EXPECT_EQ(sd_.board().log().warnings(), warnings + 1) << "logged once";
    }
  }
}

TEST_F(CardProtocol, TheTransferStateTakesTheTransferClock) {
  bring_to_transfer();
  const std::size_t warnings = sd_.board().log().warnings();
  EXPECT_EQ(status(card_->command(13, rca_ << 16, 24'000'000)), 0x00000900u);
  EXPECT_EQ(sd_.board().log().warnings(), warnings);
}

// A crc fault on a read breaks the first data block of that read, and only
// once; other reads before it come whole.
TEST_F(CardProtocol, CrcFaultOnAReadBreaksThatReadsFirstBlock) {
  struct Case {
    const char* name;
    int faulted;
    bool scr_whole;
    bool first_sector_whole;
  };
  const Case cases[] = {
      {"on ACMD51", 51, false, true},
      {"on CMD18", 18, true, false},
      {"on CMD17, not used here", 17, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    card_ = SdCard::create(SdCardImage::in_memory(64 * kMiB), SdCardType::kSdsc2, sd_.board().clock(),
                           sd_.board().log(), error);
    card_->inject(SdFault{SdFault::Kind::kCrc, c.faulted});
    bring_to_transfer();
    auto first_block = [this] {
      qor::sim::SdReadBlock block;
      EXPECT_TRUE(card_->read_block(block, 24'000'000));
      return block.crc_ok;
    };
    EXPECT_EQ(status(send(55, rca_ << 16)) & 0xFF000000u, 0u);
    send(51, 0);
    EXPECT_EQ(first_block(), c.scr_whole) << "SCR";
    for (const bool first_read : {true, false}) {
      send(18, 0);
      EXPECT_EQ(first_block(), first_read ? c.first_sector_whole : true) << (first_read ? "first read" : "second read");
      EXPECT_TRUE(first_block()) << "the read's second block";
      send(12, 0);
    }
  }
}

TEST(SdioModel, CommandPathTiming) {
  SdBoard sd;
  sd.insert(SdCardType::kSdhc, 4ull << 30);
  struct Case {
    const char* name;
    bool card;
    std::uint32_t cmd;  // CMD register
    std::uint32_t flag;
    unsigned clocks;  // from the CMD write to the flag
  };
  const Case cases[] = {
      {"no response", true, 0x400 | 0, SDIO_FLAG_CMDSENT, 48},
      {"short response", true, 0x400 | 0x40 | 8, SDIO_FLAG_CMDREND, 48 + 2 + 48},
      {"no card", false, 0x400 | 0x40 | 8, SDIO_FLAG_CTIMEOUT, 48 + 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.card) sd.board().remove_card();
    Ticks issued = 0;
    Ticks seen = 0;
    bool active = false;
    const Ticks clock = sd.board().clock_tree().hclk_period() * (SDIO_INIT_CLK_DIV + 2);
    sd.run([&] {
      GPIO_Configuration();
      SDIO->POWER = 3;
      SDIO->CLKCR = SDIO_CLKCR_CLKEN | SDIO_INIT_CLK_DIV;
      SDIO->ICR = 0x00C007FF;
      SDIO->ARG = c.cmd == 0x400 ? 0 : 0x1AA;
      sd.board().clock().advance(kIdleClocks * clock);  // the previous case's command is long gone
      issued = sd.board().now();
      SDIO->CMD = c.cmd;
      active = (SDIO->STA & SDIO_FLAG_CMDACT) != 0;
      while ((SDIO->STA & c.flag) == 0) {
      }
      seen = sd.board().now();
    });
    EXPECT_TRUE(active);
    EXPECT_GE(seen - issued, c.clocks * clock);
    EXPECT_LE(seen - issued, c.clocks * clock + from_us(1));
  }
}

// The command path idles eight clocks after a response (NRC) or a command
// without one (NCC): a command written at once goes out that much later.
TEST(SdioModel, CommandsKeepEightIdleClocksApart) {
  SdBoard sd;
  sd.insert(SdCardType::kSdhc, 4ull << 30);
  const Ticks clock = sd.board().clock_tree().hclk_period() * (SDIO_INIT_CLK_DIV + 2);
  struct Case {
    const char* name;
    std::uint32_t first;  // CMD register of the first command
    std::uint32_t first_done;
  };
  const Case cases[] = {
      {"after a response", 0x400 | 0x40 | 8, SDIO_FLAG_CMDREND},
      {"after a command without one", 0x400 | 0, SDIO_FLAG_CMDSENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticks first_done = 0;
    Ticks second_done = 0;
    sd.run([&] {
      GPIO_Configuration();
      SDIO->POWER = 3;
      SDIO->CLKCR = SDIO_CLKCR_CLKEN | SDIO_INIT_CLK_DIV;
      SDIO->ICR = 0x00C007FF;
      SDIO->ARG = 0x1AA;
      SDIO->CMD = c.first;
      while ((SDIO->STA & c.first_done) == 0) {
      }
      first_done = sd.board().now();
      SDIO->ICR = 0x00C007FF;
      SDIO->CMD = 0x400 | 0x40 | 8;
      while ((SDIO->STA & SDIO_FLAG_CMDREND) == 0) {
      }
      second_done = sd.board().now();
    });
    EXPECT_GE(second_done - first_done, (kIdleClocks + 48 + 2 + 48) * clock);
    EXPECT_LE(second_done - first_done, (kIdleClocks + 48 + 2 + 48) * clock + from_us(1));
  }
}

// A FIFO nobody serves: the receiver overruns after 32 words, the transmitter underruns.
TEST(SdioModel, UnservedFifoOverrunsAndUnderruns) {
  struct Case {
    const char* name;
    bool read;
    std::uint32_t flag;
  };
  for (const Case& c : {Case{"receive", true, SDIO_FLAG_RXOVERR}, Case{"transmit", false, SDIO_FLAG_TXUNDERR}}) {
    SCOPED_TRACE(c.name);
    SdBoard sd;
    sd.insert(SdCardType::kSdhc, 4ull << 30);
    ASSERT_EQ(sd.init(), SD_OK);
    std::uint32_t sta = 0;
    std::uint32_t fifocnt = 0;
    sd.run([&] {
      SDIO->DCTRL = 0;
      SDIO->DTIMER = SD_DATATIMEOUT;
      SDIO->DLEN = 512;
      if (c.read) {
        SDIO->DCTRL = SDIO_DCTRL_DTEN | SDIO_DCTRL_DTDIR | SDIO_DataBlockSize_512b;
        SDIO->ARG = 0;
        SDIO->CMD = 0x400 | 0x40 | 17;
      } else {
        SDIO->ARG = 0;
        SDIO->CMD = 0x400 | 0x40 | 24;
        while ((SDIO->STA & SDIO_FLAG_CMDREND) == 0) {
        }
        SDIO->DCTRL = SDIO_DCTRL_DTEN | SDIO_DataBlockSize_512b;
        for (int i = 0; i < 8; ++i) SDIO->FIFO = 0x11111111u * static_cast<std::uint32_t>(i);
      }
      while ((SDIO->STA & c.flag) == 0) {
      }
      sta = SDIO->STA;
      fifocnt = SDIO->FIFOCNT;
    });
    EXPECT_NE(sta & c.flag, 0u);
    EXPECT_EQ(sta & (SDIO_FLAG_RXACT | SDIO_FLAG_TXACT), 0u);  // the data path stopped
    if (c.read) {
      EXPECT_NE(sta & SDIO_FLAG_RXFIFOF, 0u);
      EXPECT_EQ(fifocnt, 128u);  // nothing was read out of the FIFO
    } else {
      EXPECT_EQ(fifocnt, 120u);  // eight words written
    }
  }
}

TEST(DmaModel, FlagsCountsAndErrors) {
  SdBoard sd;
  sd.insert(SdCardType::kSdhc, 4ull << 30);
  ASSERT_EQ(sd.init(), SD_OK);
  alignas(4) static std::uint8_t buffer[1024];
  std::uint32_t isr_after = 0;
  std::uint32_t cndtr_while_on = 0;
  std::uint32_t isr_cleared_tc = 0;
  std::uint32_t isr_cleared_gl = 0;
  SD_Error wait = SD_ERROR;
  sd.run([&] {
    ASSERT_EQ(SD_ReadMultiBlocks(buffer, 0, 512, 2), SD_OK);
    DMA2_Channel4->CNDTR = 5;  // ignored while the channel runs
    wait = SD_WaitReadOperation();
    cndtr_while_on = DMA2_Channel4->CNDTR;
    isr_after = DMA2->ISR;
    DMA_ClearFlag(DMA2_FLAG_TC4);
    isr_cleared_tc = DMA2->ISR;
    DMA_ClearFlag(DMA2_FLAG_GL4);
    isr_cleared_gl = DMA2->ISR;
  });
  EXPECT_EQ(wait, SD_OK);
  EXPECT_EQ(cndtr_while_on, 0u);
  EXPECT_EQ((isr_after >> 12) & 0xFu, 0x7u);       // GIF, TCIF, HTIF
  EXPECT_EQ((isr_cleared_tc >> 12) & 0xFu, 0x5u);  // GIF stays with HTIF
  EXPECT_EQ((isr_cleared_gl >> 12) & 0xFu, 0x0u);  // CGIF clears all four
  EXPECT_EQ(sd.board().dma2().items_moved(), 256u);
  // A transfer to address 0 is a bus error: TEIF, and the channel stops.
  std::uint32_t isr_error = 0;
  std::uint32_t ccr = 0;
  sd.run([&] {
    ASSERT_EQ(SD_ReadMultiBlocks(nullptr, 0, 512, 1), SD_OK);
    (void)SD_WaitReadOperation();
    isr_error = DMA2->ISR;
    ccr = DMA2_Channel4->CCR;
  });
  EXPECT_NE(isr_error & (1u << 15), 0u);
  EXPECT_EQ(ccr & DMA_CCR_EN, 0u);
}

TEST(SdCardImageFile, ReadsOnDemandAndWritesBackOnlyWhenAsked) {
  const qor::test::ScratchDir dir("sd-image-test");
  const std::filesystem::path path = dir / "card.img";
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> bytes(8192);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i & 0xFF);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A 32 GiB sparse image opens without being read.
  std::filesystem::resize_file(path, 32ull << 30);
  std::string error;
  auto image = SdCardImage::open(path.string(), error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_EQ(image->size(), 32ull << 30);
  std::array<std::uint8_t, 4> head{};
  image->read(510, head.data(), head.size());
  EXPECT_EQ(head, (std::array<std::uint8_t, 4>{0xFE, 0xFF, 0x00, 0x01}));
  const std::array<std::uint8_t, 3> patch{0xAA, 0xBB, 0xCC};
  image->write(511, patch.data(), patch.size());
  image->read(510, head.data(), head.size());
  EXPECT_EQ(head, (std::array<std::uint8_t, 4>{0xFE, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(image->dirty_blocks(), 2u);
  auto file_byte = [&](std::uint64_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<std::uint8_t>(in.get());
  };
  EXPECT_EQ(file_byte(511), 0xFF);  // the file is untouched until write-back
  ASSERT_TRUE(image->write_back(error)) << error;
  EXPECT_EQ(file_byte(511), 0xAA);
  EXPECT_EQ(file_byte(513), 0xCC);
  EXPECT_EQ(image->dirty_blocks(), 0u);
  image.reset();
  std::filesystem::remove(path);
  EXPECT_EQ(SdCardImage::open(path.string(), error), nullptr);
  EXPECT_NE(error.find(path.string()), std::string::npos);
}

// An erase keeps its run of blocks as a range: a whole 32 GiB card erased costs
// no memory to speak of. Writes after a fill win over it, fills over earlier
// writes, and write-back puts both into the file.
TEST(SdCardImageFile, FillsAreRangesThatReadAndWriteBackLikeBlocks) {
  constexpr std::uint64_t kCard = 32ull << 30;
  auto big = SdCardImage::in_memory(kCard);
  big->fill(0, kCard, 0x00);
  EXPECT_EQ(big->dirty_blocks(), kCard / 512);

  const qor::test::ScratchDir dir("sd-fill-test");
  const std::filesystem::path path = dir / "card.img";
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> bytes(64 * 512);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string error;
  auto image = SdCardImage::open(path.string(), error);
  ASSERT_NE(image, nullptr) << error;
  std::vector<std::uint8_t> expected(64 * 512);
  image->read(0, expected.data(), expected.size());
  auto apply_fill = [&](std::uint64_t offset, std::uint64_t count, std::uint8_t value) {
    image->fill(offset, count, value);
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(offset),
              expected.begin() + static_cast<std::ptrdiff_t>(offset + count), value);
  };
  auto apply_write = [&](std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    image->write(offset, bytes.data(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  apply_write(5 * 512 + 3, std::vector<std::uint8_t>(700, 0x11));
  apply_fill(4 * 512 + 100, 20 * 512, 0x00);  // over the write, partial blocks at both ends
  apply_fill(10 * 512, 3 * 512, 0xFF);        // splits the first run in three
  apply_write(11 * 512 + 10, {0x22, 0x33});   // into the middle run
  apply_fill(30 * 512, 34 * 512, 0x5A);       // up to the end of the image
  apply_fill(2 * 512, 8 * 512, 0x00);         // over the start of the first run
  std::vector<std::uint8_t> read(expected.size());
  image->read(0, read.data(), read.size());
  EXPECT_TRUE(read == expected);
  ASSERT_TRUE(image->write_back(error)) << error;
  EXPECT_EQ(image->dirty_blocks(), 0u);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(file == expected);
  image.reset();
}

}  // namespace
