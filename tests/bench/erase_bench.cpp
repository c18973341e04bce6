// Erasing a whole 1 GiB card image through the driver (CMD32, CMD33, CMD38)
// and writing the erase back into the file: the host time and the process's
// peak memory after each, against the 64 MB the erase must stay under.
//
// usage: erase_bench [DIR]   (the sparse image goes into DIR, default /tmp)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BSP/time/time.h"
#include "Driver/sdio/bsp_sdio_sdcard.h"
#include "support/firmware_board.h"

namespace {

// A multiple of 512, so the image is a whole number of blocks: 1073741824 / 512 = 2097152.
constexpr std::uint64_t kImageSize = 1ull << 30;
constexpr std::uint64_t kBlock = 512;
constexpr double kMemoryGoalMb = 64;

// The kernel reports a high-water mark that never falls, so a later reading includes earlier
// peaks, and the difference of two readings shows only growth beyond the first.
double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "erase_bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "/tmp";
  const std::filesystem::path path = dir / ("qor-erase-bench-" + std::to_string(::getpid()) + ".img");
  std::filesystem::remove(path);
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail("cannot create " + path.string());
    // The bytes at the far end are non-zero so that the check after the erase can tell a cleared
    // last block from one that was never touched.
    const std::vector<std::uint8_t> data(kBlock, 0xA5);  // data at both ends, a sparse hole between
    std::fwrite(data.data(), 1, data.size(), file);
    // Seeking past the end and then writing gives the file its full length: the last block starts
    // at 1073741824 - 512 = 1073741312.
    std::fseek(file, static_cast<long>(kImageSize - kBlock), SEEK_SET);
    std::fwrite(data.data(), 1, data.size(), file);
    std::fclose(file);
  }
  {
    qor::test::FirmwareBoard fw;
    std::string error;
    auto image = qor::sim::SdCardImage::open(path.string(), error, true);
    auto card =
        image ? qor::sim::SdCard::create(std::move(image), qor::sim::SdCardType::kSdsc2, fw->clock(), fw->log(), error)
              : nullptr;
    if (!card) return fail(error);
    // The raw pointer is taken before the move empties card; it is how the image is reached once
    // the board holds the card.
    qor::sim::SdCard* inserted = card.get();
    fw->insert_card(std::move(card));
    // Starts as an error so that a firmware run that stops before SD_Init returns still counts as
    // a failure.
    SD_Error result = SD_ERROR;
    fw.firmware([&] {
      SystemInit();
      TIM2_Init();
      result = SD_Init();
    });
    if (result != SD_OK) return fail("SD_Init failed with " + std::to_string(result));
    // Read after the card is initialised, so that building the board is not charged to the erase.
    const double before = peak_mb();

    const auto erase_start = std::chrono::steady_clock::now();
    // The end address is the start of the last block, not the last byte, yet that whole block must
    // be erased: the check below reads its final byte.
    fw.firmware([&] { result = SD_Erase(0, static_cast<std::uint32_t>(kImageSize - kBlock)); });
    const double erase_seconds = seconds_since(erase_start);
    const double after_erase = peak_mb();
    // Starts non-zero, so a read that delivers nothing cannot pass for an erased byte.
    std::uint8_t last = 0xFF;
    inserted->image().read(kImageSize - 1, &last, 1);
    if (result != SD_OK || last != 0) return fail("the erase did not clear the card (" + std::to_string(result) + ")");

    const auto write_start = std::chrono::steady_clock::now();
    if (!inserted->image().write_back(error)) return fail(error);
    const double write_seconds = seconds_since(write_start);
    const double after_write = peak_mb();

    std::printf(
        "erase of a 1 GiB card image (CMD32/33/38): %.3f s host, peak memory %.1f MB (%.1f MB before), "
        "%.1f MB of it for the erase\n",
        erase_seconds, after_erase, before, after_erase - before);
    // The goal is held against the peak of the whole process, board included; missing it changes
    // only the printed word, not the exit status.
    std::printf("write-back of the erase into the file: %.3f s host, peak memory %.1f MB; goal: under %.0f MB: %s\n",
                write_seconds, after_write, kMemoryGoalMb, after_write < kMemoryGoalMb ? "met" : "NOT MET");
  }
  std::filesystem::remove(path);
  return 0;
}
