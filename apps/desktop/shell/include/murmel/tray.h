#pragma once
// The tray icon and its menu, the main window's close-to-tray, and bringing
// the main window forward. Everything runs on the UI thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "murmel/app.h"
#include "murmel/desktop.h"

namespace murmel {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";

// "main-tray", tooltip "Murmel", menu "open" ("Open Murmel"), a separator,
// "quit" ("Quit"); the menu opens on a right click only.
TraySpec tray_spec();

// Builds the tray with the handlers below; the desktop's error otherwise.
Status build_tray(const std::shared_ptr<App>& app);

// "open": show_main_window; "quit": quit with 0; anything else: nothing.
void on_tray_menu_event(App& app, std::string_view item_id);
// A left click, taken when the button goes up: show_main_window.
void on_tray_icon_event(App& app, const TrayIconEvent& event);
// Installed on "main": a close request is cancelled and the window hidden.
bool on_main_window_event(App& app, const WindowEvent& event);
// Show, unminimise and focus "main", each tried whatever the one before gave.
void show_main_window(App& app);
// The second launch's arguments are ignored.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace murmel
