/*
 * Shows the overlay at the bottom centre of a monitor and hides it again after a delay. Both
 * functions advance one shared generation counter, and a delayed hide acts only if the counter
 * still has the value it took.
 */
#include "murmel/overlay.h"

#include "mu/core/log.h"
#include "murmel/app_state.h"
#include "murmel/placement.h"
#include "murmel/tray.h"

namespace murmel {

namespace {

constexpr std::string_view kTarget = "murmel_lib::overlay";
constexpr double kBottomMargin = 72;

}  // namespace

void place_overlay(App& app, std::atomic<std::uint64_t>& generation) {
  // Advanced before any early return, so a pending hide is cancelled even when the overlay is not
  // shown.
  generation.fetch_add(1);
  auto state = app.state();
  const bool show = !state || state->settings.with([](const mu::core::Settings& s) { return s.show_overlay; });
  Desktop& desktop = app.desktop();
  if (!desktop.has_window(kOverlayWindow)) return;
  if (!show) {
    (void)desktop.hide_window(kOverlayWindow);
    return;
  }
  if (auto place = place_small_window(desktop, kOverlayWindow, Anchor::BottomCentre, kBottomMargin)) {
    (void)desktop.move_window(kOverlayWindow, *place);
  } else {
    mu::core::log::debug(kTarget, "no monitor info; leaving overlay where it is");
  }
  (void)desktop.show_window(kOverlayWindow);
  (void)desktop.set_ignore_mouse(kOverlayWindow, true);
}

void schedule_overlay_hide(App& app, const OverlayGeneration& generation) {
  // fetch_add returns the old value: from 4 this hide owns 5, and a later place_overlay makes it
  // 6, so the callback returns without hiding.
  const std::uint64_t g = generation->fetch_add(1) + 1;
  std::weak_ptr<App> weak = app.weak_from_this();
  app.desktop().post_after(static_cast<std::uint32_t>(kOverlayHideDelay.count()), [weak, generation, g] {
    auto a = weak.lock();
    if (!a || generation->load() != g) return;
    if (a->desktop().has_window(kOverlayWindow)) (void)a->desktop().hide_window(kOverlayWindow);
  });
}

}  // namespace murmel
