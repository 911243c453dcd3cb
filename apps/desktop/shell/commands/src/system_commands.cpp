/*
 * Answers the page's questions about the application and its global hotkey, pauses shortcuts while
 * a new combination is captured, and opens website pages. The hotkey handle and its last error
 * live in the shared state: retry_hotkey fills them and the permission snapshot reports them.
 * Capture comes in pairs of calls, one to pause and one to restore, and the second puts back
 * whatever the settings hold by then.
 */
#include <array>

#include "bodies.h"
#include "mu/core/identity.h"
#include "mu/core/log.h"
#include "murmel/shortcuts.h"

namespace murmel::commands {

namespace {

namespace log = mu::core::log;
using mu::core::Key;
using mu::core::KeyCombo;

constexpr std::string_view kTarget = "murmel_lib::commands::system";
constexpr std::string_view kPlatform = "linux";

constexpr std::array<std::string_view, 3> kPanes = {"microphone", "accessibility", "input_monitoring"};

struct WebPage {
  std::string_view id;
  std::string_view path;
};
// The page sends an id from the left column and the path is joined to kWebsite, so a page can't
// have an address of its own opened.
constexpr std::array<WebPage, 5> kWebPages = {{
    {"home", "/"},
    {"privacy", "/privacy/"},
    {"terms", "/terms/"},
    {"download", "/download/"},
    {"feedback", "/about/"},
}};

// While the settings page captures a combination, the hotkey waits for one
// that no one presses.
KeyCombo capture_placeholder() { return {Key::ctrl(), Key::shift(), Key::alt(), Key::function(24)}; }

// The two permissions are reported as granted without a check; only the hotkey fields depend on
// the state. A null handle means that the hotkey isn't running.
Json permission_status_snapshot(AppState& state) {
  bool ready = false;
  std::optional<std::string> error;
  state.hotkey.with([&](const std::unique_ptr<HotkeyHandle>& hotkey) {
    ready = hotkey != nullptr;
    error = state.hotkey_error.get();
  });
  Json status;
  status["platform"] = kPlatform;
  status["accessibility"] = true;
  status["input_monitoring"] = true;
  status["hotkey_ready"] = ready;
  // Both branches are wrapped in Json because the conditional operator needs one common type; no
  // error becomes null.
  status["hotkey_error"] = error ? Json(*error) : Json(nullptr);
  return status;
}

std::optional<std::string> web_address(std::string_view page) {
  if (page == "company") return std::string(kMakerWebsite);
  for (const auto& p : kWebPages) {
    if (p.id != page) continue;
    std::string address = std::string(kWebsite) + std::string(p.path);
    // The query has to stand before the fragment, or the browser would take it as part of the
    // fragment. The feedback path /about/ thus becomes /about/?v=, the version, &os=linux and then
    // #feedback.
    if (page == "feedback") {
      address += "?v=" + std::string(mu::core::kVersion) + "&os=" + std::string(kPlatform) + "#feedback";
    }
    return address;
  }
  return std::nullopt;
}

}  // namespace

Outcome app_info(Call& call) {
  Json info;
  info["version"] = mu::core::kVersion;
  info["data_dir"] = call.state->data_dir.string();
  info["models_dir"] = call.state->models_dir.string();
  return info;
}

Outcome permission_status(Call& call) { return permission_status_snapshot(*call.state); }

// A failed start isn't an error reply: the text goes into hotkey_error and comes back in the
// snapshot. If the hotkey already runs, nothing is started and the snapshot is returned as it
// stands.
Outcome retry_hotkey(Call& call) {
  AppState& state = *call.state;
  const bool running = state.hotkey.with([](const std::unique_ptr<HotkeyHandle>& h) { return h != nullptr; });
  if (!running) {
    const KeyCombo combo = state.settings.with([](const mu::core::Settings& s) { return s.hotkey; });
    // A platform without a start function gives an ordinary failed result, so it takes the same
    // path as a start that was tried and failed.
    auto started = state.platform.start_hotkey
                       ? state.platform.start_hotkey(combo)
                       : mu::core::Result<std::unique_ptr<HotkeyHandle>>(
                             mu::core::fail(mu::core::CoreError::hotkey("the hotkey cannot be started here")));
    if (!started) {
      state.hotkey_error.set(mu::core::error_text(started.error()));
    } else {
      log::info(kTarget, "global hotkey started");
      // Only this thread starts a hotkey after set-up; the test above holds.
      state.hotkey.set(std::move(*started));
      // Clears the text of an earlier failed try; otherwise the snapshot would show a ready hotkey
      // together with an old error.
      state.hotkey_error.set(std::nullopt);
      if (call.context.start_hotkey_bridge) call.context.start_hotkey_bridge(call.app.shared_from_this(), state);
    }
  }
  return permission_status_snapshot(state);
}

Outcome shortcut_problems(Call& call) {
  Json problems = call.state->shortcut_problems.get();
  return problems;
}

// A call with true must be followed by one with false: until then the shortcuts stay unregistered
// and the hotkey stays on the placeholder.
Outcome shortcut_capture(Call& call) {
  auto active = call.args.boolean("active");
  if (!active) return std::unexpected(active.error());
  AppState& state = *call.state;
  const mu::core::Settings settings = state.settings.get();
  if (*active) {
    // A failure here is only logged, and the hotkey is still moved out of the way.
    if (auto released = call.app.shortcuts().unregister_all(); !released) {
      log::warn("murmel_lib::shortcuts", "cannot pause the shortcuts", {{"error", released.error()}});
    }
    state.hotkey.with([](const std::unique_ptr<HotkeyHandle>& h) {
      if (h) h->set_combo(capture_placeholder());
    });
  } else {
    // Uses the settings read at the start of this call, so a combination saved during the capture
    // is the one that takes effect.
    register_shortcuts(call.app.shared_from_this(), settings.shortcuts);
    state.hotkey.with([&](const std::unique_ptr<HotkeyHandle>& h) {
      if (h) h->set_combo(settings.hotkey);
    });
  }
  return nullptr;
}

// Only checks the name: a known pane gets a null reply without anything being opened, and any
// other is an error.
Outcome open_permission_settings(Call& call) {
  auto pane = call.args.text("pane");
  if (!pane) return std::unexpected(pane.error());
  for (auto known : kPanes) {
    if (*pane == known) return nullptr;
  }
  return std::unexpected(std::string("unknown settings pane"));
}

Outcome open_web(Call& call) {
  auto page = call.args.text("page");
  if (!page) return std::unexpected(page.error());
  auto address = web_address(*page);
  if (!address) return std::unexpected(std::string("that page is not part of the website"));
  // A launcher given in the context takes the place of the system's own.
  const auto launcher = call.context.launcher ? call.context.launcher : system_launcher();
  if (auto opened = launcher->open_uri(*address); !opened) {
    return std::unexpected("cannot open the browser: " + opened.error());
  }
  return nullptr;
}

}  // namespace murmel::commands
