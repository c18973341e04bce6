/*
 * Builds the bytes of the card's registers and status blocks from the arguments and the constants
 * below alone, so equal settings give equal bytes. The 128-bit CID and CSD start as zeros, are
 * filled field by field through put_field() and end with seal_crc(), which has to come last
 * because the checksum covers the fifteen bytes before it. The OCR is a plain word; the SCR and
 * the status blocks are byte arrays set by position, where bytes not assigned stay zero.
 */
#include "sim/devices/sd_card/sd_card_registers.h"

#include <stdexcept>
#include <string>

#include "sim/mcu/sd_bus_card.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kOcrReady = 1u << 31;  // power-up done
constexpr std::uint32_t kOcrCcs = 1u << 30;    // card capacity status: high capacity

// This model's card: maker 0x51, OEM "QR", product "QORSD" 1.0, made January 2026.
constexpr std::uint8_t kMakerId = 0x51;
constexpr std::uint16_t kOemId = ('Q' << 8) | 'R';
// The first character sits in the top byte, so put_field() lands 'Q' in byte 3 of the CID, ahead
// of the other four.
constexpr std::uint64_t kProductName = 0x51'4F'52'53'44ull;  // "QORSD"
constexpr std::uint8_t kProductRevision = 0x10;
constexpr std::uint32_t kSerialBase = 0x2026'0000u;
constexpr std::uint32_t kMadeIn = (26u << 4) | 1u;  // MDT: year - 2000, month

// Settings the CSD of both versions states alike.
constexpr std::uint32_t kTaac1ms = 0x0E;
constexpr std::uint32_t kTranSpeed25MHz = 0x32;
constexpr std::uint32_t kR2wTimes4 = 2;
// Both sector codes are one less than the number of blocks: 0x1F means 31 + 1 = 32, and 0x7F means
// 128 blocks of 512 bytes.
constexpr std::uint32_t kSectorSizeV1 = 0x1F;  // 32 blocks
constexpr std::uint32_t kSectorSizeV2 = 0x7F;  // 64 KiB
// Version 1 supply currents: read 100 mA min, 80 mA max; write alike.
constexpr std::uint32_t kCurrMin100mA = 7, kCurrMax80mA = 6;
constexpr std::uint32_t kHighCapacityBlLen = 9;

constexpr std::uint8_t kScrSecurityV2 = 2, kScrSecurityV3 = 3;  // SD_SECURITY: SDSC 2.00, SDHC
constexpr std::uint8_t kSpeedClass4 = 2;
constexpr std::uint8_t kEraseSize8Aus = 0x08;
constexpr std::uint8_t kEraseTimeout2sOffset1s = (2u << 2) | 1u;

constexpr unsigned kSwitchGroups = 6;
constexpr std::uint8_t kSwitchCurrent100mA = 0x64;
// 0xF has two meanings: in the argument it leaves a group as it is, in the answer it reports a
// refusal.
constexpr unsigned kSwitchDefault = 0x0, kSwitchKeep = 0xF, kSwitchRefused = 0xF;

// The card's own CRC7 over bits 127..8, in bits 7..1, bit 0 always 1.
void seal_crc(SdRegister128& reg) { reg[15] = static_cast<std::uint8_t>((sd_crc7(reg.data(), 120) << 1) | 1u); }

// AU_SIZE by capacity: 512 KB up to 64 MB, 1 MB to 256 MB, 2 MB to 512 MB, else 4 MB.
std::uint8_t allocation_unit(std::uint64_t capacity) {
  // The limits are inclusive: a card of exactly 64 MiB gets code 6, one byte more gives 7.
  if (capacity <= (64ull << 20)) return 6;
  if (capacity <= (256ull << 20)) return 7;
  if (capacity <= (512ull << 20)) return 8;
  return 9;
}

}  // namespace

void put_field(SdRegister128& reg, const SdRegisterField& field, std::uint64_t value) {
  // Shifting a 64-bit value by 64 is undefined, so the width is tested first.
  if (field.width < 64 && (value >> field.width) != 0) {
    throw std::logic_error(std::string("sd card register: ") + field.name + " = " + std::to_string(value) +
                           " does not fit in " + std::to_string(field.width) + " bits");
  }
  // Bits are cleared as well as set, so a field can be written again over an old value. Register
  // bit 126 falls in byte 15 - 126 / 8 = 0 under mask 0x40, so CSD_STRUCTURE 1 gives reg[0] =
  // 0x40.
  for (unsigned i = 0; i < field.width; ++i) {
    const unsigned bit = field.first_bit + i;
    const unsigned byte = 15 - bit / 8;
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if ((value >> i) & 1u) {
      reg[byte] |= mask;
    } else {
      reg[byte] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

SdRegister128 build_cid(std::uint64_t capacity) {
  SdRegister128 reg{};
  put_field(reg, cid::kMid, kMakerId);
  put_field(reg, cid::kOid, kOemId);
  put_field(reg, cid::kPnm, kProductName);
  put_field(reg, cid::kPrv, kProductRevision);
  // The shift counts units of 512 KiB: 64 MiB gives 128, so the serial number is 0x20260080.
  put_field(reg, cid::kPsn, kSerialBase ^ static_cast<std::uint32_t>(capacity >> 19));
  put_field(reg, cid::kMdt, kMadeIn);
  seal_crc(reg);
  return reg;
}

SdRegister128 build_csd(const SdCsdLayout& layout) {
  SdRegister128 reg{};
  put_field(reg, csd::kCsdStructure, layout.high_capacity ? 1 : 0);
  put_field(reg, csd::kTaac, kTaac1ms);
  put_field(reg, csd::kTranSpeed, kTranSpeed25MHz);
  put_field(reg, csd::kCcc, layout.command_classes);
  put_field(reg, csd::kEraseBlkEn, 1);
  put_field(reg, csd::kR2wFactor, kR2wTimes4);
  // C_SIZE has 22 bits in version 2 but 12 in version 1, where a c_size above 4095 makes
  // put_field() throw. Version 2 takes no notice of the layout's read_bl_len and c_size_mult.
  if (layout.high_capacity) {
    put_field(reg, csd::kReadBlLen, kHighCapacityBlLen);
    put_field(reg, csd::kCSizeV2, layout.c_size);
    put_field(reg, csd::kSectorSize, kSectorSizeV2);
    put_field(reg, csd::kWriteBlLen, kHighCapacityBlLen);
  } else {
    put_field(reg, csd::kReadBlLen, layout.read_bl_len);
    put_field(reg, csd::kReadBlPartial, 1);
    put_field(reg, csd::kCSizeV1, layout.c_size);
    put_field(reg, csd::kVddRCurrMin, kCurrMin100mA);
    put_field(reg, csd::kVddRCurrMax, kCurrMax80mA);
    put_field(reg, csd::kVddWCurrMin, kCurrMin100mA);
    put_field(reg, csd::kVddWCurrMax, kCurrMax80mA);
    put_field(reg, csd::kCSizeMult, layout.c_size_mult);
    put_field(reg, csd::kSectorSize, kSectorSizeV1);
    put_field(reg, csd::kWriteBlLen, layout.read_bl_len);
  }
  seal_crc(reg);
  return reg;
}

std::uint32_t build_ocr(bool ready, bool high_capacity) {
  std::uint32_t ocr = kOcrVoltages;
  // CCS appears only together with the ready bit, since a host may not rely on it before power-up
  // is done. A ready high-capacity card answers 0xC0FF8000.
  if (ready) {
    ocr |= kOcrReady;
    if (high_capacity) ocr |= kOcrCcs;
  }
  return ocr;
}

std::array<std::uint8_t, 8> build_scr(bool version2, bool high_capacity, std::uint8_t bus_widths) {
  std::array<std::uint8_t, 8> scr{};
  scr[0] = version2 ? 2 : 1;  // SCR_STRUCTURE 0, SD_SPEC
  const std::uint8_t security = high_capacity ? kScrSecurityV3 : kScrSecurityV2;
  // The mask keeps stray bits of bus_widths out of the security nibble; a high-capacity card with
  // bus_widths 5 gives 0x35.
  scr[1] = static_cast<std::uint8_t>((security << 4) | (bus_widths & 0xFu));
  return scr;
}

std::array<std::uint8_t, 64> build_sd_status(unsigned bus_width, std::uint64_t capacity) {
  std::array<std::uint8_t, 64> status{};
  status[0] = bus_width == 4 ? 0x80 : 0x00;  // DAT_BUS_WIDTH
  status[8] = kSpeedClass4;
  status[10] = static_cast<std::uint8_t>(allocation_unit(capacity) << 4);
  status[12] = kEraseSize8Aus;
  status[13] = kEraseTimeout2sOffset1s;
  return status;
}

std::vector<std::uint8_t> build_switch_status(std::uint32_t argument) {
  std::vector<std::uint8_t> status(64, 0);
  status[1] = kSwitchCurrent100mA;
  // Support bits of groups 6 down to 1: the default function (bit 0) and bit 15.
  for (unsigned group = 0; group < kSwitchGroups; ++group) {
    status[2 + 2 * group] = 0x80;
    status[3 + 2 * group] = 0x01;
  }
  // The function each group switched to: the default stays, any other is refused.
  for (unsigned group = 0; group < kSwitchGroups; ++group) {
    // Group 1 is the lowest nibble of the argument and of byte 16, group 6 the high nibble of byte
    // 14. For 0x80FFFFF1 group 1 asks for function 1, so byte 16 becomes 0x0F, while the groups at
    // 0xF report 0. Bit 31 is not looked at, so a check and a switch get the same answer.
    const unsigned wanted = (argument >> (4 * group)) & 0xFu;
    const unsigned result = (wanted == kSwitchDefault || wanted == kSwitchKeep) ? kSwitchDefault : kSwitchRefused;
    status[16 - group / 2] |= static_cast<std::uint8_t>(result << (4 * (group % 2)));
  }
  return status;
}

std::vector<std::uint8_t> build_written_blocks(std::uint32_t count) {
  return {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
          static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

}  // namespace qor::sim
