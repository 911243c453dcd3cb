#pragma once
// The application shortcuts (meeting, note, snippet) over the global-shortcut
// facility, and open_page. Log target "murmel_lib::shortcuts".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mu/core/settings.h"
#include "murmel/app.h"
#include "murmel/desktop.h"

namespace murmel {

enum class ShortcutAction : std::uint8_t { ToggleMeeting, NewNote, NewSnippet };

// "ctrl" -> "Control"; "meta", "win", "cmd" -> "Super" (pieces trimmed,
// compared in ASCII lower case); others trimmed with their case kept.
std::string translate_key_names(std::string_view text);

// Unregisters everything, then registers meeting, note and snippet in turn;
// the problems replace AppState.shortcut_problems (when the state is managed).
void register_shortcuts(const std::shared_ptr<App>& app, const mu::core::Shortcuts& shortcuts);

// The handler of one shortcut: only a press acts. The meeting toggle, which may
// wait 15 s for the engine, runs on the blocking pool, never on the caller.
void on_app_shortcut(const std::shared_ptr<App>& app, ShortcutAction action, ShortcutState state);

// The toggle itself, on the caller's thread: stop a running meeting, else ask
// for one titled "Meeting".
void toggle_meeting(App& app);

// Shows the main window, then emits "open-page" {"page", "intent"} to all windows.
void open_page(App& app, std::string_view page, std::optional<std::string_view> intent);

// The "open-page" payload: {"page":"notes","intent":"new-note"} or "intent":null.
std::string page_request_json(std::string_view page, std::optional<std::string_view> intent);

}  // namespace murmel
