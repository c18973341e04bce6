// SD card throughput in virtual time: 64 KiB multi-block transfers through the
// driver at 4 bits and 24 MHz, against the 12 MB/s the bus carries, and what a
// second of host time simulates.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BSP/time/time.h"
#include "Driver/sdio/bsp_sdio_sdcard.h"
#include "support/firmware_board.h"

namespace {

constexpr std::uint32_t kBlocks = 128;  // 64 KiB
constexpr int kRounds = 64;
// 24e6 clocks times 4 bits, over 8 bits a byte, gives 12 MB/s.
constexpr double kBusLimit = 24e6 * 4 / 8 / 1e6;  // MB/s: 24 MHz on four lines

// Virtual time comes from the board's clock and wall time from the host's; ok starts true and one
// bad round clears it for good.
struct Figures {
  double virtual_seconds = 0;
  double wall_seconds = 0;
  bool ok = true;
};

// Transfers 64 rounds of 65536 bytes at consecutive byte addresses, the last starting at 63 *
// 65536 = 4128768. The static buffer is shared by both directions, so a write run after a read run
// sends what the read left there.
Figures run(qor::test::FirmwareBoard& fw, bool write) {
  alignas(4) static std::uint8_t buffer[kBlocks * 512];
  Figures figures;
  const auto wall_start = std::chrono::steady_clock::now();
  const qor::sim::Ticks start = fw->now();
  fw.firmware([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::uint64_t address = static_cast<std::uint64_t>(round) * sizeof buffer;
      SD_Error result = write ? SD_WriteMultiBlocks(buffer, address, 512, kBlocks)
                              : SD_ReadMultiBlocks(buffer, address, 512, kBlocks);
      // A round is complete only when the transfer was started, the driver's wait has returned and
      // the card no longer reports busy; an error at one step skips the later ones.
      if (result == SD_OK) result = write ? SD_WaitWriteOperation() : SD_WaitReadOperation();
      SDTransferState state = SD_TRANSFER_BUSY;
      while (result == SD_OK && (state = SD_GetStatus()) == SD_TRANSFER_BUSY) {
      }
      if (result != SD_OK || state != SD_TRANSFER_OK) figures.ok = false;
    }
  });
  // The span covers the driver's waits and status polls as well as the data, so the rate is that
  // of the whole call sequence.
  figures.virtual_seconds = qor::sim::to_seconds(fw->now() - start);
  figures.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return figures;
}

void report(const char* what, const Figures& figures) {
  const double bytes = static_cast<double>(kRounds) * kBlocks * 512;
  // For 4194304 bytes in 0.4 virtual seconds this gives 10.49 MB/s, 87.4 % of the bus.
  const double mbps = bytes / figures.virtual_seconds / 1e6;
  std::printf("sd %-5s 64 KiB multi-block, 4 bits, 24 MHz: %6.2f MB/s in virtual time (%.1f %% of the %.0f MB/s bus)\n",
              what, mbps, 100.0 * mbps / kBusLimit, kBusLimit);
  std::printf("sd %-5s host cost: %.1f ns per word, %.1f virtual MB per wall second%s\n", what,
              figures.wall_seconds * 1e9 / (bytes / 4), bytes / 1e6 / figures.wall_seconds,
              figures.ok ? "" : "  (TRANSFER FAILED)");
}

}  // namespace

int main() {
  qor::test::FirmwareBoard fw;
  std::string error;
  auto card = qor::sim::SdCard::create(qor::sim::SdCardImage::in_memory(4ull << 30), qor::sim::SdCardType::kSdhc,
                                       fw->clock(), fw->log(), error);
  if (!card) {
    std::fprintf(stderr, "sd_bench: %s\n", error.c_str());
    return 1;
  }
  fw->insert_card(std::move(card));
  SD_Error init = SD_ERROR;
  fw.firmware([&] {
    SystemInit();
    TIM2_Init();
    init = SD_Init();
  });
  if (init != SD_OK) {
    std::fprintf(stderr, "sd_bench: SD_Init failed with %d\n", init);
    return 1;
  }
  const Figures read = run(fw, false);
  const Figures write = run(fw, true);
  report("read", read);
  report("write", write);
  // Both reports are printed before a failed round in either direction turns the exit status to 1.
  return read.ok && write.ok ? 0 : 1;
}
