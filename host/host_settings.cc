/*
 * Holds the settings words and the cursor shape in function-local statics, and remembers the last
 * visible shape so that showing a hidden cursor can restore it.
 */
#include "host/host_settings.h"

namespace sigindex::host {
namespace {

struct ScreenState {
  uint16_t shape = kCursorShapeAtStart;
  uint16_t visible_shape = kCursorShapeAtStart;  // the shape to show again
};

ScreenState &screen() {
  static ScreenState state;
  return state;
}

}  // namespace

RunTimeSettings &run_time_settings() {
  static RunTimeSettings settings;
  return settings;
}

uint16_t cursor_shape() { return screen().shape; }

void set_cursor_shape(uint16_t shape) { screen().shape = shape; }

void set_cursor_command(bool visible) {
  run_time_settings().cursor = visible ? 1 : 0;
  ScreenState &s = screen();
  bool hidden_now = (s.shape >> 8 & 0x20) != 0;
  if (visible) {
    if (hidden_now) s.shape = s.visible_shape;
  } else if (!hidden_now) {
    // Saved only on the change to hidden: a second hide would save kCursorShapeHidden, and the
    // next show would leave the cursor hidden.
    s.visible_shape = s.shape;
    s.shape = kCursorShapeHidden;
  }
}

void reset_run_time_settings() {
  run_time_settings() = RunTimeSettings{};
  screen() = ScreenState{};
}

}  // namespace sigindex::host
