#pragma once
// The card's registers as the host reads them: CID and CSD (version 1 or 2)
// with their own CRC7, OCR, SCR, SD Status, the CMD6 switch status and the
// ACMD22 block count, each built from the card's layout and settings.

#include <array>
#include <cstdint>
#include <vector>

namespace qor::sim {

// A field of a 128-bit register: bits [first_bit + width - 1 : first_bit],
// bit 127 being the top bit of byte 0, as the host receives it.
struct SdRegisterField {
  unsigned first_bit;
  unsigned width;
  const char* name;
};

using SdRegister128 = std::array<std::uint8_t, 16>;

// Writes `value` into `field`; a value wider than the field is a fault of the model (std::logic_error).
void put_field(SdRegister128& reg, const SdRegisterField& field, std::uint64_t value);

namespace cid {
inline constexpr SdRegisterField kMid{120, 8, "MID"};
inline constexpr SdRegisterField kOid{104, 16, "OID"};
inline constexpr SdRegisterField kPnm{64, 40, "PNM"};
inline constexpr SdRegisterField kPrv{56, 8, "PRV"};
inline constexpr SdRegisterField kPsn{24, 32, "PSN"};
inline constexpr SdRegisterField kMdt{8, 12, "MDT"};
}  // namespace cid

// Fields of both CSD versions where they sit alike, then those of one version.
namespace csd {
inline constexpr SdRegisterField kCsdStructure{126, 2, "CSD_STRUCTURE"};
inline constexpr SdRegisterField kTaac{112, 8, "TAAC"};
inline constexpr SdRegisterField kTranSpeed{96, 8, "TRAN_SPEED"};
inline constexpr SdRegisterField kCcc{84, 12, "CCC"};
inline constexpr SdRegisterField kReadBlLen{80, 4, "READ_BL_LEN"};
inline constexpr SdRegisterField kReadBlPartial{79, 1, "READ_BL_PARTIAL"};
inline constexpr SdRegisterField kEraseBlkEn{46, 1, "ERASE_BLK_EN"};
inline constexpr SdRegisterField kSectorSize{39, 7, "SECTOR_SIZE"};
inline constexpr SdRegisterField kR2wFactor{26, 3, "R2W_FACTOR"};
inline constexpr SdRegisterField kWriteBlLen{22, 4, "WRITE_BL_LEN"};
// Version 1 (standard capacity).
inline constexpr SdRegisterField kCSizeV1{62, 12, "C_SIZE"};
inline constexpr SdRegisterField kVddRCurrMin{59, 3, "VDD_R_CURR_MIN"};
inline constexpr SdRegisterField kVddRCurrMax{56, 3, "VDD_R_CURR_MAX"};
inline constexpr SdRegisterField kVddWCurrMin{53, 3, "VDD_W_CURR_MIN"};
inline constexpr SdRegisterField kVddWCurrMax{50, 3, "VDD_W_CURR_MAX"};
inline constexpr SdRegisterField kCSizeMult{47, 3, "C_SIZE_MULT"};
// Version 2 (high capacity).
inline constexpr SdRegisterField kCSizeV2{48, 22, "C_SIZE"};
}  // namespace csd

// What the CSD states: the capacity coding and the command classes.
struct SdCsdLayout {
  bool high_capacity = false;  // version 2, C_SIZE in 512 KiB units
  unsigned read_bl_len = 9;
  unsigned c_size_mult = 0;
  std::uint32_t c_size = 0;
  std::uint16_t command_classes = 0;
};

// The CID of this model's cards; its serial number follows the capacity.
SdRegister128 build_cid(std::uint64_t capacity);
SdRegister128 build_csd(const SdCsdLayout& layout);

// OCR voltage window 2.7 to 3.6 V, the only one the card runs on.
inline constexpr std::uint32_t kOcrVoltages = 0x00FF'8000u;
// The OCR of an ACMD41 answer: power-up done or not, and CCS on a high-capacity card.
std::uint32_t build_ocr(bool ready, bool high_capacity);

std::array<std::uint8_t, 8> build_scr(bool version2, bool high_capacity, std::uint8_t bus_widths);
std::array<std::uint8_t, 64> build_sd_status(unsigned bus_width, std::uint64_t capacity);
// The CMD6 status block: every group offers only its default function, and a
// switch to any other is refused.
std::vector<std::uint8_t> build_switch_status(std::uint32_t argument);
// ACMD22: the blocks written by the last write command, big-endian.
std::vector<std::uint8_t> build_written_blocks(std::uint32_t count);

}  // namespace qor::sim
