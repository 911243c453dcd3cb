#include "murmel/recorder_service.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "mu/core/identity.h"
#include "mu/core/log.h"
#include "murmel/app_state.h"
#include "murmel/logging.h"
#include "murmel/placement.h"

namespace murmel {

namespace {

constexpr std::string_view kTarget = "murmel_lib::recorder_service";
constexpr double kMargin = 24;
constexpr LogicalSize kExpanded{250, 56};
constexpr LogicalSize kFolded{56, 56};

// What the badge's own placement looked like, so that its echo is not taken
// for the user's drag, and where the badge is now, so that it folds in place.
struct Placement {
  std::atomic<bool> shown{false};
  std::mutex mutex;
  std::optional<PhysicalPosition> asked;  // the program's last move
  std::optional<PhysicalPosition> at;     // the last move, the program's or the user's
  bool expanded = true;
};

// The badge of the running meeting, for recorder_resize; one at a time.
struct CurrentBadge {
  std::mutex mutex;
  std::weak_ptr<App> app;
  std::weak_ptr<Placement> placement;
};

CurrentBadge& current_badge() {
  static CurrentBadge badge;
  return badge;
}

std::shared_ptr<Placement> placement_of(App& app) {
  CurrentBadge& badge = current_badge();
  std::lock_guard lock(badge.mutex);
  if (badge.app.lock().get() != &app) return nullptr;
  return badge.placement.lock();
}

bool lies_within(const Rect& outer, PhysicalPosition p, PhysicalSize size) {
  const std::int64_t left = outer.position.x;
  const std::int64_t top = outer.position.y;
  return p.x >= left && p.y >= top &&
         static_cast<std::int64_t>(p.x) + size.width <= left + static_cast<std::int64_t>(outer.size.width) &&
         static_cast<std::int64_t>(p.y) + size.height <= top + static_cast<std::int64_t>(outer.size.height);
}

// The remembered place when the badge there lies inside a connected monitor's
// work area; a monitor that went away must not leave the stop button off-screen.
std::optional<PhysicalPosition> usable_remembered(Desktop& desktop, std::optional<PhysicalPosition> remembered) {
  if (!remembered) return std::nullopt;
  auto monitor = desktop.monitor_at(*remembered);
  if (!monitor || !*monitor) return std::nullopt;
  auto size = desktop.outer_size(kRecorderWindow);
  const PhysicalSize extent = size ? *size : PhysicalSize{};
  if (!lies_within((*monitor)->work_area, *remembered, extent)) return std::nullopt;
  return remembered;
}

void remember_window_position(App& app, Placement& placement, const WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::Moved) return;
  {
    std::lock_guard lock(placement.mutex);
    placement.at = event.position;
    if (!placement.shown.load() || (placement.asked && *placement.asked == event.position)) return;
  }
  if (auto state = app.state()) state->recorder_position.set(event.position);
}

// Where the badge goes when its width changes from `from` to `to` (logical)
// with its right edge kept; none when its place or its monitor is not known.
std::optional<PhysicalPosition> right_edge_kept(Desktop& desktop, std::optional<PhysicalPosition> at, double from, double to) {
  if (!at) return std::nullopt;
  auto monitor = desktop.monitor_at(*at);
  if (!monitor || !*monitor) return std::nullopt;
  const double scale = (*monitor)->scale_factor;
  const auto width = [scale](double logical) { return static_cast<std::int64_t>(logical * scale); };
  return PhysicalPosition{static_cast<std::int32_t>(at->x + width(from) - width(to)), at->y};
}

}  // namespace

WindowSpec recorder_window_spec() {
  return small_window_spec(kRecorderWindow, "recorder.html", std::string(mu::core::kProductName) + " recording",
                           kExpanded);
}

void show_recorder_badge(App& app) {
  Desktop& desktop = app.desktop();
  if (desktop.has_window(kRecorderWindow)) return;
  if (auto built = desktop.build_window(recorder_window_spec()); !built) {
    mu::core::log::warn(kTarget, "cannot show the recorder badge", {{"error", built.error()}});
    return;
  }
  auto state = app.state();
  const auto remembered = state ? state->recorder_position.get() : std::nullopt;
  auto placement = std::make_shared<Placement>();
  auto asked = usable_remembered(desktop, remembered);
  if (!asked) asked = place_small_window(desktop, kRecorderWindow, Anchor::TopRight, kMargin);
  {
    std::lock_guard lock(placement->mutex);
    placement->asked = placement->at = asked;
  }
  if (asked) (void)desktop.move_window(kRecorderWindow, *asked);
  {
    CurrentBadge& badge = current_badge();
    std::lock_guard lock(badge.mutex);
    badge.app = app.weak_from_this();
    badge.placement = placement;
  }

  std::weak_ptr<App> weak = app.weak_from_this();
  (void)desktop.on_window_event(kRecorderWindow, [weak, placement](const WindowEvent& event) {
    guarded([&] {
      if (auto a = weak.lock()) remember_window_position(*a, *placement, event);
    });
    return false;
  });
  (void)desktop.show_window(kRecorderWindow);
  // Runs after the show on the UI thread: moves from then on are the user's.
  desktop.post([placement] { placement->shown.store(true); });
}

void close_recorder_badge(App& app) {
  Desktop& desktop = app.desktop();
  if (desktop.has_window(kRecorderWindow)) (void)desktop.destroy_window(kRecorderWindow);
}

void recorder_resize(App& app, bool expanded) {
  Desktop& desktop = app.desktop();
  if (!desktop.has_window(kRecorderWindow)) return;
  const LogicalSize size = expanded ? kExpanded : kFolded;
  if (!desktop.resize_window(kRecorderWindow, size)) return;
  auto placement = placement_of(app);
  if (!placement) return;
  // The badge folds towards its right edge, where it was placed, and opens
  // back from it; the move is the program's own, not a drag.
  LogicalSize before;
  std::optional<PhysicalPosition> at;
  {
    std::lock_guard lock(placement->mutex);
    if (placement->expanded == expanded) return;
    before = placement->expanded ? kExpanded : kFolded;
    placement->expanded = expanded;
    at = placement->at;
  }
  const auto to = right_edge_kept(desktop, at, before.width, size.width);
  if (!to) return;
  {
    std::lock_guard lock(placement->mutex);
    placement->asked = placement->at = to;
  }
  (void)desktop.move_window(kRecorderWindow, *to);
}

}  // namespace murmel
