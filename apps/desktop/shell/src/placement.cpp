/*
 * Works out where the small borderless windows go, in physical pixels. place_small_window picks a
 * monitor through pointer_monitor, reads the window's outer size and hands both to
 * small_window_position, which does pure arithmetic. Sums are made in 64 bits and saturated to 32,
 * so extreme monitor values cannot wrap around.
 */
#include "murmel/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmel {

namespace {

constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kMin32, kMax32)); }

// The window system's sizes are unsigned; one beyond the signed range is no size.
std::int64_t extent(std::uint32_t v) { return v > static_cast<std::uint32_t>(kMax32) ? 0 : v; }

}  // namespace

// The window starts hidden and unfocused, so a caller can measure and move it before it is seen.
WindowSpec small_window_spec(std::string_view label, std::string page, std::string title, LogicalSize size) {
  WindowSpec spec;
  spec.label = std::string(label);
  spec.page = std::move(page);
  spec.title = std::move(title);
  spec.size = size;
  spec.resizable = false;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focused = false;
  spec.skip_taskbar = true;
  spec.shadow = false;
  return spec;
}

std::int32_t scaled_margin(double base, double scale_factor) {
  // The range is tested while the value is still a double, because casting NaN or an out-of-range
  // double to an integer is undefined. 72 at scale 1.25 gives 90.
  const double m = std::trunc(base * scale_factor);
  if (std::isnan(m)) return 0;
  if (m <= static_cast<double>(kMin32)) return std::numeric_limits<std::int32_t>::min();
  if (m >= static_cast<double>(kMax32)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(m);
}

// The margin is logical and scaled here; the sizes are physical already. For a work area of
// 1920x1040 at 0,0, scale 1.5, a 400x80 window and margin 72, BottomCentre gives x = (1920 - 400)
// / 2 = 760 and y = 1040 - 108 - 80 = 852.
PhysicalPosition small_window_position(const Monitor& monitor, PhysicalSize size, Anchor anchor, double margin) {
  const Rect& work = monitor.work_area;
  const std::int64_t left = work.position.x;
  const std::int64_t top = work.position.y;
  const std::int64_t width = extent(work.size.width);
  const std::int64_t height = extent(work.size.height);
  const std::int64_t w = extent(size.width);
  const std::int64_t h = extent(size.height);
  const std::int64_t m = scaled_margin(margin, monitor.scale_factor);
  // The 32-bit halving of the spare width, truncating toward zero.
  const std::int64_t centred = left + saturate(width - w) / 2;
  switch (anchor) {
    case Anchor::TopRight:
      return {saturate(left + width - w - m), saturate(top + m)};
    case Anchor::TopCentre:
      return {saturate(centred), saturate(top + m)};
    case Anchor::BottomCentre:
      return {saturate(centred), saturate(top + height - m - h)};
  }
  return {};
}

// Falls back to the primary monitor when the pointer's position is unknown or lies on no monitor;
// none if that fails too.
std::optional<Monitor> pointer_monitor(Desktop& desktop) {
  if (auto pointer = desktop.pointer_position()) {
    if (auto at = desktop.monitor_at(*pointer); at && *at) return **at;
  }
  if (auto primary = desktop.primary_monitor(); primary && *primary) return **primary;
  return std::nullopt;
}

std::optional<PhysicalPosition> place_small_window(Desktop& desktop, std::string_view label, Anchor anchor,
                                                   double margin) {
  auto monitor = pointer_monitor(desktop);
  if (!monitor) return std::nullopt;
  auto size = desktop.outer_size(label);
  if (!size) return std::nullopt;
  return small_window_position(*monitor, *size, anchor, margin);
}

}  // namespace murmel
