#pragma once
// Where the board wires each line to the MCU: one table for the board, which
// hands the pins to the models, and for the front ends that watch the lines.

#include <array>

namespace qor::sim {

struct BoardPin {
  char port;  // 'A'..'G'
  int pin;    // 0..15
};

// The two keys: pressed drives the pin high.
inline constexpr BoardPin kKeyModePin{'A', 0};
inline constexpr BoardPin kKeyStepPin{'C', 13};
// USART1 TX to the console.
inline constexpr BoardPin kConsoleTxPin{'A', 9};
// The display module's own lines; its data path is the FSMC's.
inline constexpr BoardPin kDisplayChipSelectPin{'B', 0};
inline constexpr BoardPin kDisplayDcPin{'B', 1};
inline constexpr BoardPin kDisplayResetPin{'B', 5};  // input of the module, active low
inline constexpr BoardPin kDisplayBusyPin{'C', 6};   // output of the module, low while busy
// The capacitive touch controller on the panel cable.
inline constexpr BoardPin kTouchResetPin{'B', 8};
inline constexpr BoardPin kTouchIrqPin{'B', 9};
inline constexpr BoardPin kTouchSclPin{'B', 10};
inline constexpr BoardPin kTouchSdaPin{'B', 11};
// The SD card slot, in 4-bit SDIO mode.
inline constexpr BoardPin kSdClockPin{'C', 12};
inline constexpr BoardPin kSdCommandPin{'D', 2};
inline constexpr char kSdDataPort = 'C';
inline constexpr std::array<int, 4> kSdDataPins = {8, 9, 10, 11};  // D0..D3

}  // namespace qor::sim
