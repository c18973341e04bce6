#pragma once
// A saved moment of the board: the clock and its pending events, every
// model's listed state, and the card's changed sectors. In memory for forks
// and history; as bytes (a versioned file carrying the build, the image and
// the state hash, with a checksum) for a state file.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/sd_card/sd_card_image.h"

namespace qor::sim {

// What a snapshot is for: one kept in memory may hold a host build's firmware
// inside an interrupt handler; one for a file may not (its frames hold this
// process's objects).
enum class SnapshotUse : std::uint8_t { kInMemory, kFile };

struct Snapshot {
  std::vector<std::uint8_t> clock;        // the clock's list: time, owners, pending events
  std::vector<std::uint8_t> state;        // every model's list, in the board's order
  std::vector<std::uint32_t> field_ends;  // where each top-level field ends in `state`
  // The models in the board's order when saved: the shape of `state`.
  std::shared_ptr<const std::vector<std::string>> models;
  std::uint64_t layout = 0;  // hash of the board's field names
  std::uint64_t hash = 0;    // the state hash
  // The card in the slot: its image file (path and size) and its changed
  // sectors, or none for an empty slot.
  bool card_present = false;
  std::string card_path;
  std::uint64_t card_size = 0;
  SdCardImage::Changes card;
  // The host build's firmware memory; empty on the image.
  std::vector<std::uint8_t> firmware;

  // Identity of what saved it, checked on load.
  std::string build;  // the executable's build id
  std::string image;  // hash of the image's loaded bytes, or "host build"
};

// The running executable's identity: its GNU build id in hex, or else a hash
// of its file.
const std::string& executable_build_id();

// The state hash of a snapshot's contents (what save() records in it).
std::uint64_t compute_state_hash(const Snapshot& snapshot);

// The bytes of a state file.
std::vector<std::uint8_t> encode_snapshot(const Snapshot& snapshot);
// Parses a state file whole before anything uses it: false with a one-line
// reason for a truncated or damaged file, or one from another build or image
// (naming both). `build` and `image` are this run's.
bool decode_snapshot(std::span<const std::uint8_t> bytes, const std::string& build, const std::string& image,
                     Snapshot& snapshot, std::string& error);

// Writes through a temporary file and a rename, so a failed write leaves no
// half file; false with a one-line reason naming the path.
bool write_snapshot_file(const std::string& path, const Snapshot& snapshot, std::string& error);
bool read_snapshot_file(const std::string& path, const std::string& build, const std::string& image, Snapshot& snapshot,
                        std::string& error);

}  // namespace qor::sim
