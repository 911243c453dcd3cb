/*
 * Describes the tray icon and its menu, and turns tray, window-close and second-launch events into
 * a few actions on the app. The menu ids set in tray_spec are the ones on_tray_menu_event
 * compares, so the two must change together. Closing the main window hides it, which lets
 * show_main_window bring the same window back later.
 */
#include "murmel/tray.h"

#include "mu/core/identity.h"
#include "murmel/lib.h"
#include "murmel/logging.h"

namespace murmel {

TraySpec tray_spec() {
  TraySpec spec;
  spec.id = "main-tray";
  spec.tooltip = std::string(mu::core::kProductName);
  spec.menu = {
      TrayItem{"open", "Open " + std::string(mu::core::kProductName), true, false},
      TrayItem{"", "", true, true},
      TrayItem{"quit", "Quit", true, false},
  };
  spec.menu_on_left_click = false;
  return spec;
}

Status build_tray(const std::shared_ptr<App>& app) {
  // Weak, so that handlers stored by the desktop do not keep the app alive; an event after its end
  // finds lock() empty and does nothing.
  std::weak_ptr<App> weak = app;
  TrayHandlers handlers;
  handlers.on_menu = [weak](std::string_view id) {
    guarded([&] {
      if (auto a = weak.lock()) on_tray_menu_event(*a, id);
    });
  };
  handlers.on_icon = [weak](const TrayIconEvent& event) {
    guarded([&] {
      if (auto a = weak.lock()) on_tray_icon_event(*a, event);
    });
  };
  return app->desktop().build_tray(tray_spec(), std::move(handlers));
}

void on_tray_menu_event(App& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    quit(app, 0);
  }
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::ButtonState::Up) {
    show_main_window(app);
  }
}

bool on_main_window_event(App& app, const WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return false;
  (void)app.desktop().hide_window(kMainWindow);
  // Also true when hiding was refused, so a failed hide does not let the close through.
  return true;
}

void show_main_window(App& app) {
  Desktop& desktop = app.desktop();
  if (!desktop.has_window(kMainWindow)) return;
  (void)desktop.show_window(kMainWindow);
  (void)desktop.unminimize_window(kMainWindow);
  (void)desktop.focus_window(kMainWindow);
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

}  // namespace murmel
