// Block transfers, status and erase through the driver, against the models.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Driver/key/key.h"
#include "sd_fixture.h"

namespace {

using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::SdCard;
using qor::sim::SdCardType;
using qor::sim::SdFault;
using qor::sim::Ticks;
using qor::test::SdBoard;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::size_t kBlock = 512;

// A card brought up by the driver, with its image filled with a known pattern.
struct Ready {
  SdBoard sd;
  SdCard* card = nullptr;
  // A high-capacity card gets at least 4 GiB whatever size is asked for, so the default of 64 MiB
  // becomes 4 GiB for kSdhc and stays 64 MiB for the other types. The commands of the bring-up are
  // taken out at the end, so a test that looks at the commands sees its own and not those of
  // SD_Init's work.
  explicit Ready(SdCardType type, std::uint64_t size = 64 * kMiB) {
    card = sd.insert(type, type == SdCardType::kSdhc ? std::max<std::uint64_t>(size, 4 * kGiB) : size);
    EXPECT_EQ(sd.init(), SD_OK);
    sd.take_commands();
  }
};

// The block number is added because offset * 7 alone repeats every 256 bytes, which would make all
// blocks alike and hide a read from the wrong one. Offset 0 gives 0, while offset 512 gives 3584 +
// 1 = 3585, whose low byte is 1.
std::uint8_t pattern(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 7 + (offset >> 9)) & 0xFF); }

// Writes straight into the card's image, so the preparation sends no command and needs nothing
// from the driver's write path.
void fill_pattern(SdCard& card, std::uint64_t offset, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = pattern(offset + i);
  card.image().write(offset, bytes.data(), count);
}

// Start, wait, then status polling until the card is back in the transfer state.
struct Outcome {
  // All three start as failures, so a step that was never reached cannot pass for a good one.
  SD_Error start = SD_ERROR;
  SD_Error wait = SD_ERROR;
  SDTransferState status = SD_TRANSFER_ERROR;
};

// A refused start leaves the lambda early, with wait and status still at their failure values.
// Otherwise the card is polled at least once, and the loop ends on the first answer other than
// busy, be it good or an error.
Outcome read_multi(SdBoard& sd, std::uint8_t* buffer, std::uint64_t address, std::uint16_t block_size,
                   std::uint32_t blocks) {
  Outcome outcome;
  sd.run([&] {
    outcome.start = SD_ReadMultiBlocks(buffer, address, block_size, blocks);
    if (outcome.start != SD_OK) return;
    outcome.wait = SD_WaitReadOperation();
    do {
      outcome.status = SD_GetStatus();
    } while (outcome.status == SD_TRANSFER_BUSY);
  });
  return outcome;
}

// The polling matters more here than after a read: the wait returns while the card may still be
// programming, and the image or the next transfer should be looked at once that is over.
Outcome write_multi(SdBoard& sd, std::uint8_t* buffer, std::uint64_t address, std::uint32_t blocks) {
  Outcome outcome;
  sd.run([&] {
    outcome.start = SD_WriteMultiBlocks(buffer, address, kBlock, blocks);
    if (outcome.start != SD_OK) return;
    outcome.wait = SD_WaitWriteOperation();
    do {
      outcome.status = SD_GetStatus();
    } while (outcome.status == SD_TRANSFER_BUSY);
  });
  return outcome;
}

TEST(SdTransfer, ReadCommandArgumentFollowsTheAddressing) {
  struct Case {
    const char* name;
    SdCardType type;
    std::uint32_t argument;
  };
  // Both cards are read at byte address 1 MiB. A high-capacity card is addressed in blocks, so it
  // gets 1048576 / 512 = 2048, while a standard one gets the byte address as it is.
  for (const Case& c : {Case{"sdhc", SdCardType::kSdhc, 2048}, Case{"sdsc2", SdCardType::kSdsc2, 1'048'576}}) {
    SCOPED_TRACE(c.name);
    Ready r(c.type);
    alignas(4) std::array<std::uint8_t, 2 * kBlock> buffer{};
    const Outcome outcome = read_multi(r.sd, buffer.data(), 1'048'576, kBlock, 2);
    EXPECT_EQ(outcome.wait, SD_OK);
    // The list holds one element, so this also checks that the multi-block read command went out
    // exactly once.
    EXPECT_EQ(r.sd.take_arguments(18), std::vector<std::uint32_t>{c.argument});
  }
}

TEST(SdTransfer, HighCapacityForcesTheBlockSizeTo512) {
  Ready r(SdCardType::kSdhc);
  fill_pattern(*r.card, 0, 4 * kBlock);
  // Room for what a 1024-byte block size would ask, to see that only 512 x 2 arrive.
  alignas(4) std::array<std::uint8_t, 4 * kBlock> buffer{};
  // The call asks for two blocks of 1024 bytes. With the size forced to 512, the transfer is 1024
  // bytes in total and must fill just the first half of the buffer.
  const Outcome outcome = read_multi(r.sd, buffer.data(), 0, 1024, 2);
  EXPECT_EQ(outcome.wait, SD_OK);
  EXPECT_EQ(r.sd.take_arguments(16), std::vector<std::uint32_t>{512});
  for (std::size_t i = 0; i < 2 * kBlock; ++i) ASSERT_EQ(buffer[i], pattern(i)) << i;
  // The buffer began as zeros and the image holds the pattern for all four blocks, so a transfer
  // that ran on would show up here.
  for (std::size_t i = 2 * kBlock; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << i;
}

TEST(SdTransfer, MultiBlockWriteAndReadRoundTripThroughTheImage) {
  for (SdCardType type : {SdCardType::kSdsc1, SdCardType::kSdsc2, SdCardType::kSdhc}) {
    SCOPED_TRACE(qor::sim::card_type_name(type));
    Ready r(type);
    constexpr std::uint32_t kBlocks = 16;
    alignas(4) std::array<std::uint8_t, kBlocks * kBlock> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const std::uint64_t address = 40 * kBlock;
    const Outcome written = write_multi(r.sd, out.data(), address, kBlocks);
    EXPECT_EQ(written.start, SD_OK);
    EXPECT_EQ(written.wait, SD_OK);
    EXPECT_EQ(written.status, SD_TRANSFER_OK);
    std::array<std::uint8_t, kBlocks * kBlock> on_card{};
    // Reading the image directly checks the write on its own. If the data were checked only by
    // reading it back through the driver, an address error made the same way in both directions
    // would cancel out.
    r.card->image().read(address, on_card.data(), on_card.size());
    EXPECT_EQ(on_card, out);

    alignas(4) std::array<std::uint8_t, kBlocks * kBlock> in{};
    const Outcome read = read_multi(r.sd, in.data(), address, kBlock, kBlocks);
    EXPECT_EQ(read.wait, SD_OK);
    EXPECT_EQ(read.status, SD_TRANSFER_OK);
    EXPECT_EQ(in, out);
    // ACMD23 announced the count; one stop command per transfer, answered before the
    // status polling began; no command met another.
    const auto& records = r.sd.board().sdio().commands();
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      // 25 and 18 are the multi-block write and read, 12 is the stop and 13 the status request.
      // The order checked is therefore data command, stop, first poll.
      if (records[i].index == 25 || records[i].index == 18) {
        ASSERT_EQ(records[i + 1].index, 12);
        EXPECT_TRUE(records[i + 1].answered);
        EXPECT_EQ(records[i + 2].index, 13);
      }
    }
    // Two transfers ran but one count is expected, because the announcement belongs to the write;
    // the read sends none.
    EXPECT_EQ(r.sd.take_arguments(23), std::vector<std::uint32_t>{kBlocks});
    EXPECT_EQ(r.sd.take_arguments(12).size(), 2u);
    EXPECT_EQ(r.sd.board().log().warnings(), 0u);
  }
}

// The mode key's interrupt (50 ms of waiting, below the card's priority) may
// hold the caller up at any point of a transfer start: before the command,
// while its response comes, or just after it, while the card already sends.
// Wherever it lands, the transfer completes at the first try with the same
// data and the same commands.
TEST(SdTransfer, LongInterruptAnywhereInTheStartCostsNothing) {
  constexpr std::uint32_t kBlocks = 4;
  struct Run {
    Outcome outcome;
    std::vector<std::uint8_t> data;
    std::vector<int> commands;
  };
  // Every call builds a new board and card, so two runs differ in nothing but the moment of the
  // key press. A null press_after gives the undisturbed run that the others are compared with.
  auto transfer = [](bool write, const Ticks* press_after) {
    Ready r(SdCardType::kSdhc);
    // The key is set up in the undisturbed run as well, to keep the two kinds of run alike up to
    // the press.
    r.sd.run([] { Key_GPIO_Config(); });
    fill_pattern(*r.card, 0, kBlocks * kBlock);
    alignas(4) std::array<std::uint8_t, kBlocks * kBlock> buffer{};
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 3 + 1);
    if (press_after != nullptr) {
      // The offset counts from here, just before the transfer function is entered, so an offset of
      // 0 falls at the very beginning of the start. The key is held for 80 ms, longer than the 50
      // ms its interrupt waits.
      r.sd.board().clock().schedule_in(*press_after,
                                       [&r] { r.sd.board().keys().press_for(qor::sim::Key::kMode, from_ms(80)); });
    }
    Run run;
    run.outcome =
        write ? write_multi(r.sd, buffer.data(), 0, kBlocks) : read_multi(r.sd, buffer.data(), 0, kBlock, kBlocks);
    run.data.resize(buffer.size());
    // The data is taken from where the transfer should have put it: the card's image after a
    // write, the buffer after a read. One comparison of run.data then serves both directions.
    if (write) {
      r.card->image().read(0, run.data.data(), run.data.size());
    } else {
      std::copy(buffer.begin(), buffer.end(), run.data.begin());
    }
    // The status polls while the card programs are as many as the wait leaves time for.
    run.commands = r.sd.take_commands();
    // Runs of the same command shrink to one entry, so 25, 12, 13, 13, 13 becomes 25, 12, 13.
    // Without this the lists would differ merely by the number of status polls.
    run.commands.erase(std::unique(run.commands.begin(), run.commands.end()), run.commands.end());
    return run;
  };
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    const Run quiet = transfer(write, nullptr);
    // Stops the test if the reference itself failed, since comparing the pressed runs with it
    // would then prove nothing.
    ASSERT_EQ(quiet.outcome.wait, SD_OK);
    // Steps through 41 moments, 0 to 40 us inclusive, with a full transfer on a new board for
    // each.
    for (Ticks offset = 0; offset <= from_us(40); offset += from_us(1)) {
      SCOPED_TRACE(std::to_string(offset / from_us(1)) + " us into the start");
      const Run pressed = transfer(write, &offset);
      EXPECT_EQ(pressed.outcome.start, SD_OK);
      EXPECT_EQ(pressed.outcome.wait, SD_OK);
      EXPECT_EQ(pressed.outcome.status, SD_TRANSFER_OK);
      EXPECT_TRUE(pressed.data == quiet.data);
      EXPECT_EQ(pressed.commands, quiet.commands);
    }
  }
}

TEST(SdTransfer, SingleBlockTransfersSendNoStopCommand) {
  Ready r(SdCardType::kSdhc);
  fill_pattern(*r.card, 7 * kBlock, kBlock);
  // The read uses block 7 and the write block 9, so neither can disturb what the other is checked
  // against.
  alignas(4) std::array<std::uint8_t, kBlock> in{};
  alignas(4) std::array<std::uint8_t, kBlock> out{};
  out.fill(0x5A);
  SD_Error read = SD_ERROR;
  SD_Error write = SD_ERROR;
  SDTransferState status = SD_TRANSFER_ERROR;
  r.sd.run([&] {
    if (SD_ReadBlock(in.data(), 7 * kBlock, kBlock) == SD_OK) read = SD_WaitReadOperation();
    // The card must have left the busy state before the write starts, so the read is polled to its
    // end first.
    while (SD_GetStatus() == SD_TRANSFER_BUSY) {
    }
    if (SD_WriteBlock(out.data(), 9 * kBlock, kBlock) == SD_OK) write = SD_WaitWriteOperation();
    do {
      status = SD_GetStatus();
    } while (status == SD_TRANSFER_BUSY);
  });
  EXPECT_EQ(read, SD_OK);
  EXPECT_EQ(write, SD_OK);
  EXPECT_EQ(status, SD_TRANSFER_OK);
  EXPECT_EQ(StopCondition, 0u);
  EXPECT_EQ(TransferError, SD_OK);
  for (std::size_t i = 0; i < kBlock; ++i) ASSERT_EQ(in[i], pattern(7 * kBlock + i)) << i;
  std::array<std::uint8_t, kBlock> on_card{};
  r.card->image().read(9 * kBlock, on_card.data(), kBlock);
  EXPECT_EQ(on_card, out);
  const std::vector<int> commands = r.sd.take_commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 12), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 17), 1);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 24), 1);
}

TEST(SdTransfer, TransfersTheDmaCannotCountAreRefusedUnsent) {
  Ready r(SdCardType::kSdhc);
  // Sized for the largest count that is accepted, 511 * 512 = 261632 bytes, and static to keep
  // that off the stack. The 512-block case names more than the buffer holds, which does no harm as
  // long as it is refused before any data moves.
  alignas(4) static std::uint8_t buffer[511 * kBlock];
  struct Case {
    const char* name;
    std::uint32_t blocks;
    bool accepted;
  };
  // The DMA moves 32-bit words and its counter has 16 bits, so it can count to 65535. 511 blocks
  // are 261632 / 4 = 65408 words and fit; 512 blocks are 65536 words, one too many.
  for (const Case& c : {Case{"none", 0, false}, Case{"512 blocks", 512, false}, Case{"511 blocks", 511, true}}) {
    SCOPED_TRACE(c.name);
    SD_Error start = SD_ERROR;
    // Writes check before anything goes out; 511 blocks start (and are stopped at once).
    r.sd.run([&] {
      start = SD_WriteMultiBlocks(buffer, 0, kBlock, c.blocks);
      if (start == SD_OK) {
        (void)SD_StopTransfer();
        // The accepted transfer is taken apart by hand, as no wait function follows to do it:
        // first the data path, then the DMA channel, then the data-end interrupt. Otherwise it
        // would still be set up when the firmware call ends.
        SDIO->DCTRL = 0;
        DMA_Cmd(DMA2_Channel4, DISABLE);
        SDIO_ITConfig(SDIO_IT_DATAEND, DISABLE);
      }
    });
    EXPECT_EQ(start == SD_OK, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(start, SD_INVALID_PARAMETER);
      EXPECT_TRUE(r.sd.take_commands().empty());
    }
    // All cases share one board, so the commands of this case are dropped before the next one
    // looks for an empty list.
    r.sd.take_commands();
  }
}

TEST(SdTransfer, FailedStopCommandReachesTheWait) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // card is handed in when the case runs.
    void (*fault)(SdCard&);
    SD_Error expected;
  };
  const Case cases[] = {
      {"timeout",
       [](SdCard& card) {
         card.inject(SdFault{SdFault::Kind::kTimeout, 12});
       },
       SD_CMD_RSP_TIMEOUT},
      {"error bit", [](SdCard& card) { card.inject_response_bits(12, 1u << 19); }, SD_GENERAL_UNKNOWN_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready r(SdCardType::kSdhc);
    // Set after Ready has finished, so the fault meets the stop command of this read and leaves
    // the bring-up alone.
    c.fault(*r.card);
    alignas(4) std::array<std::uint8_t, 4 * kBlock> buffer{};
    // Starts as SD_OK, the value that would fail the check below. An ASSERT inside the lambda
    // leaves only the lambda, and the untouched value then fails the test outside as well.
    SD_Error wait = SD_OK;
    r.sd.run([&] {
      ASSERT_EQ(SD_ReadMultiBlocks(buffer.data(), 0, kBlock, 4), SD_OK);
      wait = SD_WaitReadOperation();
    });
    EXPECT_EQ(wait, c.expected);
  }
}

TEST(SdTransfer, WriteWaitReturnsThenTheCardProgramsUntilDone) {
  Ready r(SdCardType::kSdhc);
  constexpr std::uint32_t kBlocks = 8;
  alignas(4) std::array<std::uint8_t, kBlocks * kBlock> out{};
  SD_Error wait = SD_ERROR;
  // Holds the changes of state and not every poll, so the expected list does not depend on how
  // often the card was asked.
  std::vector<SDTransferState> states;
  Ticks waited = 0;
  Ticks ready = 0;
  r.sd.run([&] {
    ASSERT_EQ(SD_WriteMultiBlocks(out.data(), 0, kBlock, kBlocks), SD_OK);
    wait = SD_WaitWriteOperation();
    // Taken as soon as the wait returns; the time from here to ready is what the card spends
    // programming after the data phase.
    waited = r.sd.board().now();
    SDTransferState state;
    do {
      state = SD_GetStatus();
      if (states.empty() || states.back() != state) states.push_back(state);
    } while (state == SD_TRANSFER_BUSY);
    ready = r.sd.board().now();
  });
  EXPECT_EQ(wait, SD_OK);
  // Busy has to come first, which shows that the wait did not sit through the programming itself.
  EXPECT_EQ(states, (std::vector<SDTransferState>{SD_TRANSFER_BUSY, SD_TRANSFER_OK}));
  // Programming after the stop command lasts its base time plus a little per block.
  EXPECT_GE(ready - waited, SdCard::kProgramBase);
  EXPECT_EQ(r.sd.board().log().warnings(), 0u);
}

TEST(SdTransfer, EraseWithoutClassFiveSendsNothing) {
  Ready r(SdCardType::kSdhc);
  // Bit n of the mask stands for command class n, so clearing 0x20 removes class 5, erase, and
  // turns 0x5B5 into 0x595.
  r.card->set_command_classes(0x5B5 & ~0x20);
  // The driver reads the classes from the CSD it fetched at bring-up.
  ASSERT_EQ(r.sd.init(), SD_OK);
  r.sd.take_commands();
  SD_Error result = SD_OK;
  r.sd.run([&] { result = SD_Erase(0, 64 * kBlock); });
  EXPECT_EQ(result, SD_REQUEST_NOT_APPLICABLE);
  EXPECT_TRUE(r.sd.take_commands().empty());
}

TEST(SdTransfer, EraseClearsTheRangeAndWaitsForTheCard) {
  for (SdCardType type : {SdCardType::kSdsc2, SdCardType::kSdhc}) {
    SCOPED_TRACE(qor::sim::card_type_name(type));
    Ready r(type);
    fill_pattern(*r.card, 0, 16 * kBlock);
    SD_Error result = SD_ERROR;
    Ticks start = 0;
    r.sd.run([&] {
      start = r.sd.board().now();
      // The second address names the last block to erase, not the one after it. Blocks 4 to 7 are
      // cleared, bytes 2048 to 4095, and the check below expects blocks 3 and 8 to keep their
      // pattern.
      result = SD_Erase(4 * kBlock, 7 * kBlock);
    });
    EXPECT_EQ(result, SD_OK);
    // SD_Erase returns after the card has finished, so the call takes at least the card's erase
    // time and no polling is needed before the image is read.
    EXPECT_GE(r.sd.board().now() - start, SdCard::kEraseTime);
    EXPECT_EQ(r.card->state(), SdCard::State::kTran);
    std::array<std::uint8_t, 16 * kBlock> image{};
    r.card->image().read(0, image.data(), image.size());
    for (std::size_t i = 0; i < image.size(); ++i) {
      const bool erased = i >= 4 * kBlock && i < 8 * kBlock;
      ASSERT_EQ(image[i], erased ? 0 : pattern(i)) << i;
    }
  }
}

TEST(SdTransfer, SdStatusFillsExactlySixtyFourBytes) {
  Ready r(SdCardType::kSdhc);
  // The status is 64 bytes, or 16 words. The other 8 words are a guard whose filling must survive,
  // so that a transfer running past the end is noticed.
  std::array<std::uint32_t, 24> buffer{};
  buffer.fill(0xDEADBEEF);
  SD_Error result = SD_ERROR;
  r.sd.run([&] { result = SD_SendSDStatus(buffer.data()); });
  ASSERT_EQ(result, SD_OK);
  const auto expected = r.card->sd_status();
  EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), 64), 0);
  for (std::size_t i = 16; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xDEADBEEFu) << i;

  SD_CardStatus status{};
  r.sd.run([&] { result = SD_GetCardStatus(&status); });
  ASSERT_EQ(result, SD_OK);
  EXPECT_EQ(std::memcmp(SDSTATUS_Tab, expected.data(), 64), 0);
  EXPECT_EQ(status.DAT_BUS_WIDTH, 2);  // 4 bits
  EXPECT_EQ(status.SPEED_CLASS, expected[8]);
  EXPECT_EQ(status.AU_SIZE, expected[10] >> 4);
  // The erase size is spread over two bytes, the higher one first: 0x01 and 0x02 would give
  // 0x0102.
  EXPECT_EQ(status.ERASE_SIZE, (expected[11] << 8) | expected[12]);
  // Byte 13 holds two fields, the timeout in its upper six bits and the offset in its lower two. A
  // value of 0x0B would give a timeout of 2 and an offset of 3.
  EXPECT_EQ(status.ERASE_TIMEOUT, expected[13] >> 2);
  EXPECT_EQ(status.ERASE_OFFSET, expected[13] & 3);
  // The next transfer sets its block length again.
  alignas(4) std::array<std::uint8_t, kBlock> in{};
  EXPECT_EQ(read_multi(r.sd, in.data(), 0, kBlock, 1).wait, SD_OK);
}

TEST(SdTransfer, CardStateAndTransferState) {
  Ready r(SdCardType::kSdsc2);
  SDCardState state = SD_CARD_ERROR;
  SDTransferState transfer = SD_TRANSFER_ERROR;
  std::uint8_t programming = 0;
  SD_Error checked = SD_ERROR;
  r.sd.run([&] {
    state = SD_GetState();
    transfer = SD_GetTransferState();
    checked = IsCardProgramming(&programming);
  });
  EXPECT_EQ(state, SD_CARD_TRANSFER);
  EXPECT_EQ(transfer, SD_TRANSFER_OK);
  EXPECT_EQ(checked, SD_OK);
  // Despite its name the value is the card's state and not a yes or no; for a card at rest it is
  // the transfer state.
  EXPECT_EQ(programming, SD_CARD_TRANSFER);
  // With the card gone the status cannot be delivered.
  r.sd.board().remove_card();
  r.sd.run([&] { state = SD_GetState(); });
  EXPECT_EQ(state, SD_CARD_ERROR);
}

// Faults in the middle of a transfer end the wait with a failure code, within its bound.
TEST(SdTransfer, MidTransferFaultsFailWithinTheBound) {
  struct Case {
    const char* name{};
    bool write{};
    void (*fault)(SdBoard&, SdCard&){};
    SD_Error expected{};
    // Set by the first case alone: two blocks before the end of the 4 GiB card, so 2 of the 32
    // blocks asked for can arrive and the wait for the third has to time out.
    std::uint64_t address = 0;
  };
  const Case cases[] = {
      // The card stops sending at its end: no further start bit ever comes.
      {"read past the end", false, [](SdBoard&, SdCard&) {}, SD_DATA_TIMEOUT, (4 * kGiB) - 2 * kBlock},
      // The block on the lines when the contacts open arrives broken.
      {"read, card removed", false,
       [](SdBoard& sd, SdCard&) { sd.board().clock().schedule_in(from_us(300), [&sd] { sd.board().remove_card(); }); },
       SD_DATA_CRC_FAIL},
      {"write, card removed", true,
       [](SdBoard& sd, SdCard&) { sd.board().clock().schedule_in(from_us(300), [&sd] { sd.board().remove_card(); }); },
       SD_DATA_CRC_FAIL},
      {"read, data CRC error", false, [](SdBoard&, SdCard& card) { card.inject_data_crc_error(5); }, SD_DATA_CRC_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready r(SdCardType::kSdhc);
    // With 32 blocks the wait may last 250 + 32 = 282 ticks, about 282.3 ms, which leaves some 17
    // ms of the 300 allowed below for the stop command.
    constexpr std::uint32_t kBlocks = 32;
    alignas(4) std::array<std::uint8_t, kBlocks * kBlock> buffer{};
    // Applied right before the start, because the removals are scheduled 300 us from this moment
    // and have to fall into the data phase.
    c.fault(r.sd, *r.card);
    SD_Error wait = SD_OK;
    const Ticks start = r.sd.board().now();
    r.sd.run([&] {
      const SD_Error started = c.write ? SD_WriteMultiBlocks(buffer.data(), c.address, kBlock, kBlocks)
                                       : SD_ReadMultiBlocks(buffer.data(), c.address, kBlock, kBlocks);
      ASSERT_EQ(started, SD_OK);
      wait = c.write ? SD_WaitWriteOperation() : SD_WaitReadOperation();
    });
    EXPECT_EQ(wait, c.expected);
    // 250 ms plus 1 ms per block, in ticks of 1.001 ms, and the stop command.
    EXPECT_LE(r.sd.board().now() - start, from_ms(300));
    // The wait gave up cleanly: the data-end interrupt is off, the DMA channel stopped,
    // and the card was sent back to the transfer state if it is still there.
    std::uint32_t mask = 0;
    std::uint32_t ccr = 0;
    r.sd.run([&] {
      mask = SDIO->MASK;
      ccr = DMA2_Channel4->CCR;
    });
    EXPECT_EQ(mask & SDIO_IT_DATAEND, 0u);
    EXPECT_EQ(ccr & DMA_CCR_EN, 0u);
    // Asks the board for the card instead of using r.card, which must not be followed once the
    // card has been removed. The state is therefore checked in the two cases that leave the card
    // in.
    if (r.sd.board().sd_card() != nullptr) {
      EXPECT_EQ(r.sd.board().sd_card()->state(), SdCard::State::kTran);
    }
  }
}

TEST(SdTransfer, CardLeftBusyEndsTheStatusPolling) {
  Ready r(SdCardType::kSdhc);
  // The card takes the data and then stays busy after the write. The wait still succeeds, so it
  // falls to SD_GetStatus to give up; if it kept answering busy, the loop in write_multi would not
  // end.
  r.card->inject(SdFault{SdFault::Kind::kBusy, 25});
  alignas(4) std::array<std::uint8_t, 2 * kBlock> out{};
  const Ticks start = r.sd.board().now();
  const Outcome outcome = write_multi(r.sd, out.data(), 0, 2);
  EXPECT_EQ(outcome.wait, SD_OK);
  EXPECT_EQ(outcome.status, SD_TRANSFER_ERROR);
  // The bound is in virtual time and covers the start, the wait and the whole polling.
  EXPECT_LE(r.sd.board().now() - start, from_ms(600));
}

}  // namespace
