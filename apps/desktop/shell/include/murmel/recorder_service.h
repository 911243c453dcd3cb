#pragma once
// The meeting recorder badge ("recorder", page "recorder.html"): built anew
// for each meeting, placed top-right or where the user last dragged one,
// destroyed when the engine goes idle.

#include <string_view>

#include "murmel/app.h"
#include "murmel/desktop.h"

namespace murmel {

inline constexpr std::string_view kRecorderWindow = "recorder";

// 250 × 56, hidden, transparent, frameless, on top, unfocused, no taskbar
// entry, no shadow.
WindowSpec recorder_window_spec();

// Nothing when a badge exists. The remembered position is used only while the
// badge there lies inside a connected monitor's work area; otherwise the
// top-right corner of the pointer's monitor, 24 logical pixels in.
void show_recorder_badge(App& app);
// Destroys the badge without a close request; nothing without one.
void close_recorder_badge(App& app);
// The body of "recorder_resize": 250 × 56 expanded, 56 × 56 folded, in place:
// the badge's right edge stays where it is (its move is not taken for the
// user's drag); nothing without a badge. The command replies null.
void recorder_resize(App& app, bool expanded);

}  // namespace murmel
