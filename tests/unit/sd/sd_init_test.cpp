// Bring-up of the card through the driver, against the SDIO and card models.

#include <gtest/gtest.h>

#include <algorithm>

#include "sd_fixture.h"

namespace {

using qor::sim::SdCardType;
using qor::sim::SdFault;
using qor::test::SdBoard;

constexpr std::uint64_t kMiB = 1ull << 20;
// Sixty-four bits wide because 32 * kGiB is 2^35, which a 32-bit product would lose.
constexpr std::uint64_t kGiB = 1ull << 30;

struct BringUpCase {
  const char* name;
  SdCardType type;
  std::uint64_t image_size;
  // The exact sequence of command indexes, in order, so an added, dropped or repeated command
  // fails the case.
  std::vector<int> commands;
  // Expected in each of the eight ACMD41 rounds. The version 1 card's value differs from the
  // others in bit 30, the host's high-capacity support bit.
  std::uint32_t acmd41_argument;
  std::uint32_t card_type;
  std::uint64_t capacity;
  std::uint32_t block_size;
};

// CMD55 before each of the card's eight ACMD41 rounds.
std::vector<int> power_up(std::vector<int> head) {
  // The controller records bare indexes, so an application command appears as 55 followed by its
  // own number; in the tail, 55, 51 reads the SCR and 55, 6 switches the bus width. A head of {0,
  // 8, 55} grows to 3 + 16 + 9 = 28 entries.
  for (int round = 0; round < 8; ++round) {
    head.push_back(55);
    head.push_back(41);
  }
  // Identification, selection, SCR and the 4-bit switch.
  for (int cmd : {2, 3, 9, 7, 16, 55, 51, 55, 6}) head.push_back(cmd);
  return head;
}

// A version 1 CSD with 512-byte blocks describes at most 4096 * 512 * 512 bytes, or 1 GiB. The
// 1'977'614'336-byte card therefore needs 1024-byte blocks, and that is the block size its row
// expects.
const BringUpCase kBringUpCases[] = {
    // A version 1 card does not answer CMD8 and gets the extra CMD55.
    {"Sdsc1", SdCardType::kSdsc1, 64 * kMiB, power_up({0, 8, 55, 55}), 0x80100000, SDIO_STD_CAPACITY_SD_CARD_V1_1,
     64 * kMiB, 512},
    {"Sdsc2", SdCardType::kSdsc2, 64 * kMiB, power_up({0, 8, 55}), 0xC0100000, SDIO_STD_CAPACITY_SD_CARD_V2_0,
     64 * kMiB, 512},
    // READ_BL_LEN 10: the standard-capacity coding of a card near 2 GB.
    {"Sdsc2ReadBlLen10", SdCardType::kSdsc2, 1'977'614'336ull, power_up({0, 8, 55}), 0xC0100000,
     SDIO_STD_CAPACITY_SD_CARD_V2_0, 1'977'614'336ull, 1024},
    {"Sdhc", SdCardType::kSdhc, 4 * kGiB, power_up({0, 8, 55}), 0xC0100000, SDIO_HIGH_CAPACITY_SD_CARD, 4 * kGiB, 512},
    // 32 GiB: the capacity needs more than 32 bits.
    {"Sdhc32GiB", SdCardType::kSdhc, 32 * kGiB, power_up({0, 8, 55}), 0xC0100000, SDIO_HIGH_CAPACITY_SD_CARD, 32 * kGiB,
     512},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const BringUpCase& c, std::ostream* out) { *out << c.name; }

// The plain TESTs below share this suite name but do not use the fixture; the parameterised runs
// are listed under CardTypes/SdBringUp.
class SdBringUp : public testing::TestWithParam<BringUpCase> {};

TEST_P(SdBringUp, IdentifiesDescribesAndWidensTheBus) {
  const BringUpCase& c = GetParam();
  SdBoard sd;
  qor::sim::SdCard* card = sd.insert(c.type, c.image_size);
  const qor::test::IdentificationClockWatch watch(sd.board());
  ASSERT_EQ(sd.init(), SD_OK);
  // At 400 kHz until the card is selected (CMD7 included), then at 24 MHz.
  EXPECT_EQ(watch.too_fast(), std::vector<std::string>{});
  EXPECT_EQ(sd.take_arguments(41), std::vector<std::uint32_t>(8, c.acmd41_argument));
  EXPECT_EQ(sd.take_commands(), c.commands);
  EXPECT_EQ(CardType, c.card_type);
  EXPECT_EQ(SDCardInfo.CardType, c.card_type);
  EXPECT_EQ(SDCardInfo.CardCapacity, c.capacity);
  EXPECT_EQ(SDCardInfo.CardBlockSize, c.block_size);
  EXPECT_EQ(SDCardInfo.RCA, card->rca());
  EXPECT_EQ(card->state(), qor::sim::SdCard::State::kTran);
  EXPECT_EQ(card->bus_width(), 4u);
  EXPECT_EQ(sd.board().sdio().bus_width(), 4u);
  EXPECT_EQ(sd.board().sdio().card_clock_hz(), 24'000'000u);
  // The CID as the card holds it.
  EXPECT_EQ(SDCardInfo.SD_cid.ManufacturerID, card->cid()[0]);
  EXPECT_EQ(SDCardInfo.SD_cid.CID_CRC, card->cid()[15] >> 1);
  EXPECT_EQ(sd.board().log().warnings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CardTypes, SdBringUp, testing::ValuesIn(kBringUpCases),
                         [](const testing::TestParamInfo<BringUpCase>& info) { return std::string(info.param.name); });

TEST(SdBringUp, SecondInitGivesTheSameDescription) {
  SdBoard sd;
  sd.insert(SdCardType::kSdhc, 4 * kGiB);
  ASSERT_EQ(sd.init(), SD_OK);
  // A copy, because SDCardInfo is a global that the second init writes again.
  const SD_CardInfo first = SDCardInfo;
  ASSERT_EQ(sd.init(), SD_OK);
  EXPECT_EQ(SDCardInfo.CardCapacity, first.CardCapacity);
  EXPECT_EQ(SDCardInfo.SD_csd.DeviceSize, first.SD_csd.DeviceSize);
  EXPECT_EQ(SDCardInfo.SD_cid.ProdSN, first.SD_cid.ProdSN);
  EXPECT_EQ(SDCardInfo.RCA, first.RCA);
}

struct FailureCase {
  const char* name;
  // Puts the card in the slot and plants the fault. A plain function pointer, so the lambdas in
  // the table cannot capture anything.
  void (*arrange)(SdBoard& sd);
  SD_Error expected;
};

const FailureCase kFailureCases[] = {
    {"NoCard", [](SdBoard&) {}, SD_CMD_RSP_TIMEOUT},
    {"StaysBusy",
     [](SdBoard& sd) {
       sd.insert(SdCardType::kSdhc, 4 * kGiB)->inject(SdFault{SdFault::Kind::kBusy, 41});
     },
     SD_INVALID_VOLTRANGE},
    {"Locked",
     [](SdBoard& sd) {
       sd.insert(SdCardType::kSdsc2, 64 * kMiB)->inject(SdFault{SdFault::Kind::kLocked, -1});
     },
     SD_LOCK_UNLOCK_FAILED},
    {"ScrWithout4Bit", [](SdBoard& sd) { sd.insert(SdCardType::kSdsc2, 64 * kMiB)->set_bus_widths(0x1); },
     SD_REQUEST_NOT_APPLICABLE},
    // R6 status bit 13 wins over bits 14 and 15.
    {"R6GeneralError", [](SdBoard& sd) { sd.insert(SdCardType::kSdhc, 4 * kGiB)->inject_response_bits(3, 0xE000); },
     SD_GENERAL_UNKNOWN_ERROR},
    {"R1ErrorBit", [](SdBoard& sd) { sd.insert(SdCardType::kSdhc, 4 * kGiB)->inject_response_bits(7, 1u << 20); },
     SD_CC_ERROR},
    {"R1OutOfRangeFirst",
     [](SdBoard& sd) { sd.insert(SdCardType::kSdhc, 4 * kGiB)->inject_response_bits(16, (1u << 31) | (1u << 30)); },
     SD_ADDR_OUT_OF_RANGE},
    {"CidCrcBroken",
     [](SdBoard& sd) {
       sd.insert(SdCardType::kSdhc, 4 * kGiB)->inject(SdFault{SdFault::Kind::kCrc, 2});
     },
     SD_CMD_CRC_FAIL},
    // The SCR is the first data block the card sends; it is read three times.
    {"ScrDataCrcErrorEveryTime",
     [](SdBoard& sd) { qor::test::break_data_blocks(*sd.insert(SdCardType::kSdhc, 4 * kGiB), 3); }, SD_DATA_CRC_FAIL},
    {"CsdTimesOut",
     [](SdBoard& sd) {
       sd.insert(SdCardType::kSdhc, 4 * kGiB)->inject(SdFault{SdFault::Kind::kTimeout, 9});
     },
     SD_CMD_RSP_TIMEOUT},
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class SdBringUpFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SdBringUpFailure, EndsWithItsCode) {
  const FailureCase& c = GetParam();
  SdBoard sd;
  // Must come before init(), since the faults strike during the bring-up itself.
  c.arrange(sd);
  EXPECT_EQ(sd.init(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, SdBringUpFailure, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A register read of the bring-up that fails on the bus (a broken data or
// response CRC, no answer) is tried twice more, as a sector read is; a failure
// that is the card's own answer is not.
TEST(SdBringUp, TheScrReadIsTriedTwiceMore) {
  struct Case {
    const char* name;
    void (*arrange)(qor::sim::SdCard& card);
    SD_Error expected;
    int scr_reads;
  };
  const Case cases[] = {
      {"one broken block", [](qor::sim::SdCard& card) { qor::test::break_data_blocks(card, 1); }, SD_OK, 2},
      {"two broken blocks", [](qor::sim::SdCard& card) { qor::test::break_data_blocks(card, 2); }, SD_OK, 3},
      {"three broken blocks", [](qor::sim::SdCard& card) { qor::test::break_data_blocks(card, 3); }, SD_DATA_CRC_FAIL,
       3},
      {"ACMD51 never answered",
       [](qor::sim::SdCard& card) {
         card.inject(SdFault{SdFault::Kind::kTimeout, 51});
       },
       SD_CMD_RSP_TIMEOUT, 3},
      {"an error bit in the ACMD51 response", [](qor::sim::SdCard& card) { card.inject_response_bits(51, 1u << 20); },
       SD_CC_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdBoard sd;
    qor::sim::SdCard* card = sd.insert(SdCardType::kSdsc2, 64 * kMiB);
    c.arrange(*card);
    EXPECT_EQ(sd.init(), c.expected);
    const auto commands = sd.take_commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 51), c.scr_reads);
    if (c.expected == SD_OK) {
      EXPECT_EQ(card->bus_width(), 4u);
    }
  }
}

// A card that stays busy is given up on after one second of ACMD41, with a
// console line; one that gets ready within the second is taken.
TEST(SdBringUp, PowerUpIsBoundedByOneSecond) {
  struct Case {
    const char* name;
    // The ACMD41 round in which the card reports ready; UINT32_MAX lies far beyond what fits in
    // the second.
    std::uint32_t ready_round;
    SD_Error expected;
  };
  const Case cases[] = {
      {"ready after 1500 rounds", 1500, SD_OK},
      {"never ready", UINT32_MAX, SD_INVALID_VOLTRANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each case, so the console text searched below cannot come from the case
    // before.
    SdBoard sd;
    qor::sim::SdCard* card = sd.insert(SdCardType::kSdsc2, 64 * kMiB);
    card->set_busy_rounds(c.ready_round);
    // Taken after the board's own start-up, so the difference covers the bring-up alone.
    const double start = sd.fw().seconds();
    EXPECT_EQ(sd.init(), c.expected);
    const double took = sd.fw().seconds() - start;
    const bool says_so = sd.board().console().text().find("SD card stays busy: not ready after ") != std::string::npos;
    if (c.expected == SD_OK) {
      // Equality shows that the driver stops polling at the first ready answer.
      EXPECT_EQ(card->acmd41_rounds(), c.ready_round);
      EXPECT_LT(took, 1.0);
      EXPECT_FALSE(says_so);
    } else {
      EXPECT_GT(took, 1.0);
      // Leaves 10 ms over the one-second limit for the rest of the bring-up and the last round.
      EXPECT_LT(took, 1.01);
      EXPECT_TRUE(says_so) << sd.board().console().text();
    }
  }
}

// With the tick stopped, time cannot bound the loop and the attempt counter
// decides, not the ready bit: ready on the last allowed attempt still fails,
// one attempt earlier succeeds.
TEST(SdBringUp, WithoutTheTickTheAttemptCountDecides) {
  struct Case {
    std::uint32_t ready_round;
    SD_Error expected;
  };
  // The round count equals ready_round in both cases, so the failing run does see the card become
  // ready on its last attempt and is refused all the same.
  for (const Case& c : {Case{SD_MAX_VOLT_TRIAL, SD_INVALID_VOLTRANGE}, Case{SD_MAX_VOLT_TRIAL - 1, SD_OK}}) {
    SCOPED_TRACE(c.ready_round);
    SdBoard sd;
    qor::sim::SdCard* card = sd.insert(SdCardType::kSdsc2, 64 * kMiB);
    card->set_busy_rounds(c.ready_round);
    // Has to follow the SdBoard constructor, which runs the timer setup, and precede init(), which
    // would otherwise be bounded by time.
    sd.run([] { TIM_Cmd(TIM3, DISABLE); });
    EXPECT_EQ(sd.init(), c.expected);
    EXPECT_EQ(card->acmd41_rounds(), c.ready_round);
  }
}

TEST(SdBringUp, EightBitBusIsRefusedWithoutACommand) {
  SdBoard sd;
  sd.insert(SdCardType::kSdhc, 4 * kGiB);
  ASSERT_EQ(sd.init(), SD_OK);
  // Throws away the bring-up's commands, so the emptiness check below sees only what the refused
  // call sent.
  sd.take_commands();
  // Starts as SD_OK, so the check fails if the call never stores its result.
  SD_Error result = SD_OK;
  sd.run([&] { result = SD_EnableWideBusOperation(SDIO_BusWide_8b); });
  EXPECT_EQ(result, SD_UNSUPPORTED_FEATURE);
  EXPECT_TRUE(sd.take_commands().empty());
}

TEST(SdBringUp, PowerOfTwoConversion) {
  struct Case {
    std::uint16_t bytes;
    std::uint8_t log2;
  };
  // The result is rounded down: 768 lies between 512 and 1024 and gives 9. Zero has no logarithm
  // and gives 0, the same as 1.
  for (const Case& c : {Case{512, 9}, Case{1, 0}, Case{0, 0}, Case{1024, 10}, Case{768, 9}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(convert_from_bytes_to_power_of_two(c.bytes), c.log2);
  }
}

TEST(SdBringUp, DeInitFloatsThePinsAndStopsTheController) {
  SdBoard sd;
  sd.insert(SdCardType::kSdhc, 4 * kGiB);
  ASSERT_EQ(sd.init(), SD_OK);
  sd.run([] { SD_DeInit(); });
  // Port C pins 8 to 11 are the data lines and 12 the clock; the command line is pin 2 of port D,
  // checked separately.
  for (int pin : {8, 9, 10, 11, 12}) EXPECT_EQ(sd.board().gpio('C').mode(pin), qor::sim::PinMode::kFloating) << pin;
  EXPECT_EQ(sd.board().gpio('D').mode(2), qor::sim::PinMode::kFloating);
  EXPECT_FALSE(sd.board().rcc().enabled(qor::sim::ClockBus::kAhb, RCC_AHBPeriph_SDIO));
}

}  // namespace
