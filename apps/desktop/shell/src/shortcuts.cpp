/*
 * Registers the user's global shortcuts and carries out what they stand for. register_shortcuts
 * parses each stored combination, registers the usable ones and leaves messages about the others
 * in the app state. A press then reaches on_app_shortcut, which opens a page with an intent or
 * toggles a meeting on a blocking worker. Callbacks hold the app weakly, so a registered shortcut
 * does not keep it alive.
 */
#include "murmel/shortcuts.h"

#include <nlohmann/json.hpp>

#include "mu/core/log.h"
#include "mu/core/unicode.h"
#include "murmel/app_state.h"
#include "murmel/logging.h"
#include "murmel/settings_service.h"
#include "murmel/tray.h"

namespace murmel {

namespace log = mu::core::log;

namespace {

constexpr std::string_view kTarget = "murmel_lib::shortcuts";

// `text` with each '+'-separated piece replaced by rename(piece as written,
// its trimmed lower-case form).
template <class Rename>
std::string rename_pieces(std::string_view text, Rename rename) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view raw = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    // start is 0 only for the first piece, so the separator goes before every later one.
    if (start > 0) out += '+';
    out += rename(raw, normalized_lowercase(raw));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

// A stored combination as the user reads it here: the Windows key is Super.
std::string shown_key_names(std::string_view text) {
  return rename_pieces(text, [](std::string_view piece, const std::string& lower) {
    return lower == "win" ? std::string("Super") : std::string(piece);
  });
}

}  // namespace

// Puts stored names into the form given to the facility's parser: "ctrl+Win+ n" becomes
// "Control+Super+n". Pieces without a translation keep their case and lose surrounding blanks.
std::string translate_key_names(std::string_view text) {
  return rename_pieces(text, [](std::string_view piece, const std::string& lower) {
    if (lower == "ctrl") return std::string("Control");
    if (lower == "meta" || lower == "win" || lower == "cmd") return std::string("Super");
    return mu::core::trim_whitespace(piece);
  });
}

void register_shortcuts(const std::shared_ptr<App>& app, const mu::core::Shortcuts& shortcuts) {
  GlobalShortcuts& facility = app->shortcuts();
  // Old registrations go first, so that an unchanged combination does not collide with itself. A
  // failure is only logged, and registration goes on.
  if (auto cleared = facility.unregister_all(); !cleared) {
    log::warn(kTarget, "cannot clear the old shortcuts", {{"error", cleared.error()}});
  }
  std::vector<std::string> problems;
  std::vector<Shortcut> accepted;
  const std::pair<ShortcutAction, const std::string*> wanted[] = {
      {ShortcutAction::ToggleMeeting, &shortcuts.meeting},
      {ShortcutAction::NewNote, &shortcuts.note},
      {ShortcutAction::NewSnippet, &shortcuts.snippet},
  };
  std::weak_ptr<App> weak = app;
  for (const auto& [action, text] : wanted) {
    // An empty combination means the action has no shortcut, which is not a problem to report.
    if (text->empty()) continue;
    auto parsed = facility.parse(translate_key_names(*text));
    if (!parsed) {
      problems.push_back("\"" + shown_key_names(*text) + "\" is not a usable shortcut (" + parsed.error() + ")");
      continue;
    }
    // Compared in parsed form with the key names translated, so "Win+N" and "Super+N" count as the
    // same. The earlier entry in wanted keeps the combination.
    if (std::ranges::find(accepted, *parsed) != accepted.end()) {
      problems.push_back(shown_key_names(*text) + " is set for two different things; give each its own shortcut.");
      continue;
    }
    // Noted before registering, so a later duplicate is reported as a duplicate even if the system
    // refuses this one.
    accepted.push_back(*parsed);
    auto registered = facility.register_shortcut(*parsed, [weak, action](ShortcutState state) {
      guarded([&] {
        if (auto a = weak.lock()) on_app_shortcut(a, action, state);
      });
    });
    if (!registered) {
      log::warn(kTarget, "cannot register a shortcut", {{"error", registered.error()}, {"chord", *text}});
      problems.push_back(shown_key_names(*text) + " is already used by another program. Pick a different shortcut.");
    }
  }
  // Replaces the whole list, so a run without problems clears the messages of the previous one.
  if (auto state = app->state()) state->shortcut_problems.set(std::move(problems));
}

void on_app_shortcut(const std::shared_ptr<App>& app, ShortcutAction action, ShortcutState state) {
  // Other states, such as the release, are ignored, so one press acts once.
  if (state != ShortcutState::Pressed) return;
  switch (action) {
    case ShortcutAction::NewNote:
      open_page(*app, "notes", "new-note");
      return;
    case ShortcutAction::NewSnippet:
      open_page(*app, "snippets", "new-snippet");
      return;
    case ShortcutAction::ToggleMeeting:
      // Starting may wait up to 15 s for the engine.
      std::weak_ptr<App> weak = app;
      // Runs off the calling thread so the wait does not hold it up; the app is looked up again
      // when the task starts.
      app->blocking().spawn([weak] {
        guarded([&] {
          if (auto a = weak.lock()) toggle_meeting(*a);
        });
      });
      return;
  }
}

void toggle_meeting(App& app) {
  auto state = app.state();
  if (!state) return;
  const mu::core::SessionState session = state->session_state.get();
  // Starts out as success, so it changes only through stop_meeting's result or a failed start.
  mu::core::Result<void> done;
  if (session == mu::core::SessionState::Meeting) {
    done = state->engine.stop_meeting();
  } else if (auto started = state->engine.start_meeting("Meeting"); !started) {
    done = std::unexpected(started.error());
  }
  if (!done) log::warn(kTarget, "meeting shortcut failed", {{"error", done.error().display()}});
}

void open_page(App& app, std::string_view page, std::optional<std::string_view> intent) {
  // The window is brought up before the event is sent; if sending fails, it stays open on whatever
  // page it had.
  show_main_window(app);
  if (auto sent = app.desktop().emit("open-page", page_request_json(page, intent)); !sent) {
    log::warn(kTarget, "cannot open the page", {{"error", sent.error()}});
  }
}

// The intent key is present even without an intent, as null: {"page":"notes","intent":null}.
std::string page_request_json(std::string_view page, std::optional<std::string_view> intent) {
  nlohmann::ordered_json json;
  json["page"] = std::string(page);
  json["intent"] = intent ? nlohmann::ordered_json(std::string(*intent)) : nlohmann::ordered_json(nullptr);
  return json.dump();
}

}  // namespace murmel
