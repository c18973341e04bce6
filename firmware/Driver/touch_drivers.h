#pragma once
// The touch selections the firmware knows, one row each. The TOUCH_DRIVER_IC
// enumeration, the binder the touch start-up calls, the image's configuration
// note, the build's QOR_TOUCH names with their driver sources, and the tests
// of every selection all come from these rows (cmake/qor_firmware.cmake reads
// them, so keep one row to a line).
//
//   ROW(enumerator, Touch_IC value, QOR_TOUCH name, kind, binder, driver source)
//
// kind: CAPACITIVE, a controller on the I2C touch bus; RESISTIVE, the display
// module's own panel; NO_DRIVER, a controller without a driver: its binder is
// TP_Default, every slot stays harmless and the start-up says why.
// The driver source is relative to firmware/; it is linked only into the
// configurations that select it.

// clang-format off
#define QOR_TOUCH_DRIVERS(ROW) \
  ROW(GT911, 0, gt911, CAPACITIVE, CTP_GT911_INIT, "Driver/gt911/gt_911.cpp") \
  ROW(GT5688, 1, gt5688, NO_DRIVER, TP_Default, "") \
  ROW(CST826, 2, cst826, CAPACITIVE, CTP_CST826_INIT, "Driver/cst826/cst826.cpp") \
  ROW(FT6336U, 3, ft6336, CAPACITIVE, CTP_FT6336_INIT, "Driver/ft6336/ft6336.cpp") \
  ROW(ICNT8952, 4, icnt8952, CAPACITIVE, CTP_ICNT8952_INIT, "Driver/ICNT8952/icnt8952.cpp") \
  ROW(CST9220, 5, cst9220, CAPACITIVE, CTP_CST9220_INIT, "Driver/cst9220/cst9220.cpp") \
  ROW(GT1151, 6, gt1151, NO_DRIVER, TP_Default, "") \
  ROW(QOR_RTP, 7, rtp, RESISTIVE, QOR_RTP_INIT, "Driver/qor_rtp/qor_rtp.cpp")
// clang-format on

#define QOR_TOUCH_ENUMERATOR(enumerator, value, name, kind, binder, source) enumerator = (value),
typedef enum { QOR_TOUCH_DRIVERS(QOR_TOUCH_ENUMERATOR) } TOUCH_DRIVER_IC;
#undef QOR_TOUCH_ENUMERATOR

typedef enum { TOUCH_CAPACITIVE, TOUCH_RESISTIVE, TOUCH_NO_DRIVER } TOUCH_DRIVER_KIND;

#define QOR_TOUCH_VALUE(enumerator, value, name, kind, binder, source) enumerator,
inline constexpr TOUCH_DRIVER_IC kTouchDriverValues[] = {QOR_TOUCH_DRIVERS(QOR_TOUCH_VALUE)};
#undef QOR_TOUCH_VALUE

// How many rows have a Touch_IC value: 1 for a value the firmware can select.
constexpr int touch_driver_rows(int ic) {
  int rows = 0;
  for (TOUCH_DRIVER_IC value : kTouchDriverValues) rows += value == ic ? 1 : 0;
  return rows;
}

constexpr bool touch_values_are_distinct() {
  for (TOUCH_DRIVER_IC value : kTouchDriverValues) {
    if (touch_driver_rows(value) != 1) return false;
  }
  return true;
}
static_assert(touch_values_are_distinct(), "two touch rows share one Touch_IC value");
