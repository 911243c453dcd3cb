#include "murmel/recorder_service.h"

#include <atomic>
#include <memory>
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
// for the user's drag.
struct Placement {
  std::atomic<bool> shown{false};
  std::optional<PhysicalPosition> asked;  // written before the listener is attached
};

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

void remember_window_position(App& app, const Placement& placement, const WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::Moved || !placement.shown.load()) return;
  if (placement.asked && *placement.asked == event.position) return;
  if (auto state = app.state()) state->recorder_position.set(event.position);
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
  placement->asked = usable_remembered(desktop, remembered);
  if (!placement->asked) placement->asked = place_small_window(desktop, kRecorderWindow, Anchor::TopRight, kMargin);
  if (placement->asked) (void)desktop.move_window(kRecorderWindow, *placement->asked);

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
  if (desktop.has_window(kRecorderWindow)) (void)desktop.resize_window(kRecorderWindow, expanded ? kExpanded : kFolded);
}

}  // namespace murmel
