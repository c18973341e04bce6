// Snapshot costs on the board: save and restore time and the snapshot's size,
// on the image (mid-demo, card unchanged and card changed between restores)
// and on the host build. Prints figures; asserts nothing.
//
// usage: snapshot_bench IMAGE.elf CARD.img [VIRTUAL_MS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/board/snapshot.h"
#include "sim/cortex_m3/elf_image.h"
#include "sim/cortex_m3/image_config_note.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean time per repeat since `start`; the loop's own overhead is included.
double microseconds_since(Clock::time_point start, int repeats) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / repeats;
}

// Exits the process at once, so a failure on the image also skips the host build's figures.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "snapshot_bench: %s\n", what.c_str());
  std::exit(1);
}

// Saves with save(), or with the listed models only while some model does not list its state yet.
bool save(qor::sim::QorBoard& board, qor::sim::Snapshot& snapshot, std::string& note) {
  // When save() refuses, its reason goes into `note`, which ends up in the printed heading. Every
  // call tries save() first, so timed saves that fall back include the refused attempt.
  std::string error;
  if (board.save(snapshot, error)) return true;
  note = " (listed models only: " + error + ")";
  return board.save_listed(snapshot, error);
}

void bench_image(const std::string& elf, const std::string& card, qor::sim::Ticks run_for) {
  qor::sim::QorBoard board;
  // An empty sink swallows the log entries, which keeps them out of the printed figures.
  board.log().set_sink([](const qor::sim::SimLogEntry&) {});
  std::string error;
  std::optional<qor::sim::m3::ImageConfig> config;
  if (!qor::sim::m3::read_image_config(elf, config, error)) fail(elf + ": " + error);
  // An image without a config note, or with a link name that does not parse, runs with the display
  // as the board set it up.
  if (config) {
    if (const auto link = qor::sim::parse_display_link(config->link)) {
      board.display().configure(*link, config->panel_width, config->panel_height);
    }
  }
  const std::optional<qor::sim::m3::ElfImage> image = qor::sim::m3::ElfImage::read(elf, error);
  if (!image || !board.load_image(*image, error)) fail(elf + ": " + error);
  if (!board.insert_card_file(card, std::nullopt, error)) fail(card + ": " + error);
  // A Cortex-M3 takes its initial stack pointer and entry address from the vector table at reset,
  // so the image has to be loaded before this; the card is in by then too, for the firmware to
  // find.
  board.core()->reset();
  if (const auto stop = board.run_image_until(run_for)) fail("the image stopped early: " + stop->reason);

  qor::sim::Snapshot snapshot;
  std::string note;
  constexpr int kSaves = 200;
  // One checked save before the clock starts: a failure ends the run here, and the timed loop can
  // ignore its results. The restores below follow the same pattern.
  if (!save(board, snapshot, note)) fail("save: " + note);
  const auto save_start = Clock::now();
  for (int i = 0; i < kSaves; ++i) save(board, snapshot, note);
  const double save_us = microseconds_since(save_start, kSaves);
  // Encoding is measured for size only and stays outside the timed save.
  const std::size_t file_bytes = qor::sim::encode_snapshot(snapshot).size();

  constexpr int kRestores = 2000;
  if (!board.restore(snapshot, error)) fail("restore: " + error);
  const auto restore_start = Clock::now();
  for (int i = 0; i < kRestores; ++i) board.restore(snapshot, error);
  const double restore_us = microseconds_since(restore_start, kRestores);

  // The card changed: a snapshot holding changed sectors, and the card written
  // again between restores, so that each restore puts the saved sectors back.
  constexpr int kSectorsSaved = 64;
  constexpr int kSectorsWritten = 16;
  constexpr int kChangedRestores = 500;
  const std::vector<std::uint8_t> sector(qor::sim::SdCardImage::kBlock, 0xA5);
  qor::sim::SdCardImage& card_image = board.sd_card()->image();
  for (int s = 0; s < kSectorsSaved; ++s) {
    // Fills blocks 2000 to 2063 before the second snapshot is taken, so that it holds them as
    // changed sectors.
    card_image.write(static_cast<std::uint64_t>(2000 + s) * sector.size(), sector.data(), sector.size());
  }
  qor::sim::Snapshot changed;
  save(board, changed, note);
  const std::size_t changed_file_bytes = qor::sim::encode_snapshot(changed).size();
  double changed_us = 0;
  for (int i = 0; i < kChangedRestores; ++i) {
    for (int s = 0; s < kSectorsWritten; ++s) {
      // One byte in every other block, 2000, 2002 and so on to 2030: sixteen separate sectors, all
      // among the 64 saved.
      card_image.write(static_cast<std::uint64_t>(2000 + 2 * s) * sector.size(), sector.data(), 1);
    }
    // The clock starts after the writes, so only the restore is timed; that is why the times are
    // summed one by one instead of measured around the whole loop.
    const auto start = Clock::now();
    board.restore(changed, error);
    changed_us += microseconds_since(start, 1);
  }
  changed_us /= kChangedRestores;

  std::printf("image at %.0f ms of the demo%s:\n", qor::sim::to_seconds(run_for) * 1000, note.c_str());
  std::printf("  card unchanged: %zu bytes of state, %zu of clock; state file %zu bytes\n", snapshot.state.size(),
              snapshot.clock.size(), file_bytes);
  std::printf("  card unchanged: save %.1f us, restore %.1f us\n", save_us, restore_us);
  std::printf(
      "  card changed (%zu sectors in the snapshot, %d written between restores): state file %zu bytes, "
      "restore %.1f us\n",
      changed.card.blocks.size(), kSectorsWritten, changed_file_bytes, changed_us);
}

// Measures a fresh board with no image loaded and no card inserted. There is no fallback to the
// listed models here: a refusal is printed and ends the measurement without failing the program.
void bench_host() {
  qor::sim::QorBoard board;
  const std::string refusal = board.save_refusal();
  if (!refusal.empty()) {
    std::printf("host build: save refused: %s\n", refusal.c_str());
    return;
  }
  qor::sim::Snapshot snapshot;
  std::string error;
  constexpr int kRepeats = 1000;
  const auto save_start = Clock::now();
  // The saves must come first, since they fill the snapshot that the restore loop puts back.
  for (int i = 0; i < kRepeats; ++i) board.save(snapshot, error);
  const double save_us = microseconds_since(save_start, kRepeats);
  const auto restore_start = Clock::now();
  for (int i = 0; i < kRepeats; ++i) board.restore(snapshot, error);
  std::printf("host build: snapshot %zu bytes; save %.1f us, restore %.1f us\n", snapshot.state.size(), save_us,
              microseconds_since(restore_start, kRepeats));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: snapshot_bench IMAGE.elf CARD.img [VIRTUAL_MS]");
  // Defaults to 1500 ms of virtual time; an argument that is not a number parses as 0, so the
  // snapshot is then taken at the start of the run.
  const qor::sim::Ticks run_for = qor::sim::from_ms(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1500);
  bench_image(argv[1], argv[2], run_for);
  bench_host();
  return 0;
}
