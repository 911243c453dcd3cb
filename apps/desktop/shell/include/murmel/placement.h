#pragma once
// Where the three small windows (overlay, recorder badge, prompt bubble) go:
// in the work area of the monitor under the pointer, else of the primary one,
// in physical pixels, with a margin given in logical pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "murmel/desktop.h"

namespace murmel {

enum class Anchor : std::uint8_t {
  TopRight,      // margin from the right and top edges
  TopCentre,     // centred, margin from the top edge
  BottomCentre,  // centred, margin from the bottom edge
};

// A floating window of the program: built hidden and placed before it is
// shown; fixed size, transparent, frameless, always on top, never focused on
// appearing, no taskbar entry, no shadow.
WindowSpec small_window_spec(std::string_view label, std::string page, std::string title, LogicalSize size);

// base × scale, truncated toward zero and saturated to 32 bits; NaN gives 0.
std::int32_t scaled_margin(double base, double scale_factor);

// The top-left corner for a window of `size` in `monitor`'s work area. Sizes
// that are not positive 32-bit values count as 0.
PhysicalPosition small_window_position(const Monitor& monitor, PhysicalSize size, Anchor anchor, double margin);

// The monitor under the pointer, else the primary one; none when neither is
// known (a refused query counts as unknown).
std::optional<Monitor> pointer_monitor(Desktop& desktop);

// The corner for the window `label` now: none when no monitor or no outer
// size is known, and the window should stay where it is.
std::optional<PhysicalPosition> place_small_window(Desktop& desktop, std::string_view label, Anchor anchor,
                                                   double margin);

}  // namespace murmel
