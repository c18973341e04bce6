/*
 * Carries keys, touches and console text from outside onto the board, by one path for all. Each
 * public method packs its arguments into a `LiveInput` and hands it to `put`, which offers it to
 * the history, if one is set, before `apply_input` acts on the board. An input the history refuses
 * never reaches the board.
 */
#include "sim/debug/live_inputs.h"

namespace qor::sim::debug {
namespace {

constexpr std::uint32_t kTerminalBaud = 115200;
constexpr const char* kLogSource = "history";

}  // namespace

// Finger inputs do nothing on a board without a touch input. For a key, `value` 0 is mode and
// anything else step, and a nonzero `x` means pressed.
void apply_input(QorBoard& board, const LiveInput& input) {
  TouchInput* touch = board.touch_input();
  switch (input.kind) {
    case LiveInput::Kind::kKey:
      board.keys().set(input.value == 0 ? Key::kMode : Key::kStep, input.x != 0);
      break;
    case LiveInput::Kind::kFingerDown:
      if (touch != nullptr) touch->finger_down(input.x, input.y);
      break;
    case LiveInput::Kind::kFingerMove:
      if (touch != nullptr) touch->finger_move(input.x, input.y);
      break;
    case LiveInput::Kind::kFingerUp:
      if (touch != nullptr) touch->finger_up();
      break;
    case LiveInput::Kind::kConsole:
      board.usart1().send_to_receiver(input.text, kTerminalBaud);
      break;
  }
}

void LiveInputs::put(const LiveInput& input) {
  // Recording comes before applying, so the moment recorded is the one before the input acts on
  // the board.
  if (history_ != nullptr && !history_->record(input)) {
    // One note covers a run of refused inputs; only an accepted one re-arms it.
    if (!told_past_) {
      board_.log().note(kLogSource, "the board stands in its past: inputs are ignored until it is back in the present");
    }
    told_past_ = true;
    return;
  }
  told_past_ = false;
  apply_input(board_, input);
}

void LiveInputs::key(Key key, bool pressed) {
  LiveInput input;
  input.kind = LiveInput::Kind::kKey;
  input.value = key == Key::kMode ? 0 : 1;
  input.x = pressed ? 1 : 0;
  put(input);
}

void LiveInputs::finger(LiveInput::Kind kind, int x, int y) {
  LiveInput input;
  input.kind = kind;
  input.x = x;
  input.y = y;
  put(input);
}

void LiveInputs::finger_down(int x, int y) { finger(LiveInput::Kind::kFingerDown, x, y); }

void LiveInputs::finger_move(int x, int y) { finger(LiveInput::Kind::kFingerMove, x, y); }

void LiveInputs::finger_up() { finger(LiveInput::Kind::kFingerUp, 0, 0); }

void LiveInputs::console(const std::string& text) {
  LiveInput input;
  input.kind = LiveInput::Kind::kConsole;
  input.text = text;
  put(input);
}

}  // namespace qor::sim::debug
