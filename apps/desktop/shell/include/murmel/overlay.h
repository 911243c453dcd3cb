#pragma once
// The dictation overlay ("overlay", built at start from the window
// configuration): placed and shown while a dictation runs, hidden 900 ms after
// the engine goes idle or into a meeting unless something newer showed it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "murmel/app.h"

namespace murmel {

// Every show and every scheduled hide advances it; a hide acts only while it
// still holds the value it was scheduled with.
using OverlayGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::chrono::milliseconds kOverlayHideDelay{900};

// Advances the generation, then shows the overlay centred 72 logical pixels
// above the bottom of the pointer's monitor's work area and lets clicks pass
// through it; hides it instead when the settings turn the overlay off.
void place_overlay(App& app, std::atomic<std::uint64_t>& generation);

// Advances the generation and hides the overlay after the delay, on the UI
// thread, unless the generation moved on by then. The comparison runs in the
// same UI step as the hide, so no show queued after it can be undone.
void schedule_overlay_hide(App& app, const OverlayGeneration& generation);

}  // namespace murmel
