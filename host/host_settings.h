// The run time's on/off settings and the screen's cursor shape, as the run
// time keeps them. The help accessors read and write these words in place;
// the run time's own commands (below) also act on the screen.
#ifndef SIGINDEX_HOST_HOST_SETTINGS_H_
#define SIGINDEX_HOST_HOST_SETTINGS_H_

#include <cstdint>

namespace sigindex::host {

// Each setting is a 16-bit word: 0 off, any other value on.
struct RunTimeSettings {
  uint16_t console = 1;     // console display commands write to the screen
  uint16_t cursor = 1;      // the cursor is to be visible
  uint16_t deleted = 0;     // record navigation passes over deleted records
  uint16_t escape = 1;      // Esc ends a full-screen edit
  uint16_t scoreboard = 1;  // full-screen editing shows its messages on row 0
};

// The settings, at their start values until changed.
RunTimeSettings &run_time_settings();

// The cursor-shape word of the screen: the start scan line in the high byte,
// the end line in the low byte, as the screen layer last set it. A start line
// with bit 5 set (0x20) hides the cursor.
inline constexpr uint16_t kCursorShapeAtStart = 0x0607;  // scan lines 6 to 7
inline constexpr uint16_t kCursorShapeHidden = 0x2000;
uint16_t cursor_shape();
// The screen layer's own setting of the shape.
void set_cursor_shape(uint16_t shape);

// The run time's own cursor command: stores the cursor setting and at once
// hides the cursor (shape kCursorShapeHidden) or shows it again with the
// shape it had when it was last hidden.
void set_cursor_command(bool visible);

// Puts the settings and the cursor shape back to their start values.
void reset_run_time_settings();

}  // namespace sigindex::host

#endif  // SIGINDEX_HOST_HOST_SETTINGS_H_
