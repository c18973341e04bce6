#pragma once
// A finger on the attached touch device (a capacitive controller or the
// module's resistive panel), in panel coordinates. The scenario runner and the
// window press it; the board hands out the one attached.

namespace qor::sim {

class TouchInput {
 public:
  virtual ~TouchInput() = default;
  virtual void finger_down(int x, int y) = 0;
  virtual void finger_move(int x, int y) = 0;
  virtual void finger_up() = 0;
};

}  // namespace qor::sim
