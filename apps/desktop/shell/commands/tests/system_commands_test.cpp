/*
 * Exercises the commands for app information, permissions, the hotkey, shortcut capture and
 * opening pages, with fakes in place of the keyboard hook and the browser launcher. Tests set a
 * fake's failure, call the command by name and then compare both the reply text and what the fake
 * recorded. A failure meant for the hotkey's first start has to be set before manage(), one meant
 * for a retry after it.
 */
#include "command_fixture.h"
#include "mu/core/identity.h"
#include "murmel/shortcuts.h"

namespace murmel::commands {
namespace {

using mu::core::Key;
using mu::core::KeyCombo;
using testing::Answer;
using testing::error;
using testing::ok;

class SystemCommandsTest : public testing::CommandTest {
 protected:
  // Returns a copy taken under the fake's mutex, so callers can compare it without holding the
  // lock.
  std::vector<KeyCombo> combos() {
    std::lock_guard lock(fakes->hotkey->mutex);
    return fakes->hotkey->combos;
  }
  // Passing nullopt clears the failure, so the next start can succeed.
  void fail_hotkey(std::optional<mu::core::CoreError> e) {
    std::lock_guard lock(fakes->hotkey->mutex);
    fakes->hotkey->fail_start = std::move(e);
  }
};

// Replies are compared as text, so the order of the keys matters as well as their values.
const std::string kReady =
    "{\"platform\":\"linux\",\"accessibility\":true,\"input_monitoring\":true,\"hotkey_ready\":true,"
    "\"hotkey_error\":null}";

TEST_F(SystemCommandsTest, AppInfoAndPermissions) {
  manage();
  const Answer info = call("app_info");
  EXPECT_EQ(info, ok(nlohmann::ordered_json{{"version", "0.4.0"},
                                            {"data_dir", state->data_dir.string()},
                                            {"models_dir", state->models_dir.string()}}
                         .dump()));
  EXPECT_EQ(call("permission_status"), ok(kReady));
  // The hotkey already runs, so the retry must leave exactly one live hook rather than add a
  // second.
  EXPECT_EQ(call("retry_hotkey"), ok(kReady));
  EXPECT_EQ(fakes->hotkey->live(), 1);
  state->shortcut_problems.set({"The note shortcut is taken."});
  EXPECT_EQ(call("shortcut_problems"), ok("[\"The note shortcut is taken.\"]"));
}

TEST_F(SystemCommandsTest, RetryStartsTheHotkeyOnceTheCauseIsGone) {
  fail_hotkey(mu::core::CoreError::hotkey("no keyboard"));
  manage();
  int bridges = 0;
  // Installed after manage(), so the counter sees only bridges started by the retries below.
  context->start_hotkey_bridge = [&](const std::shared_ptr<App>&, AppState&) { ++bridges; };
  // A different text from the first failure shows that the reply carries the latest error, not the
  // one kept from start-up.
  fail_hotkey(mu::core::CoreError::hotkey("still no keyboard"));
  const auto failed = nlohmann::ordered_json::parse(call("retry_hotkey").payload);
  EXPECT_EQ(failed["hotkey_ready"], false);
  EXPECT_EQ(failed["hotkey_error"], "hotkey problem: still no keyboard");
  // The failed retry also stores its error, so a later status query gives the same text.
  EXPECT_EQ(call("permission_status").payload, failed.dump());
  EXPECT_EQ(bridges, 0);

  fail_hotkey(std::nullopt);
  EXPECT_EQ(call("retry_hotkey"), ok(kReady));
  EXPECT_EQ(fakes->hotkey->live(), 1);
  EXPECT_EQ(bridges, 1);
}

TEST_F(SystemCommandsTest, CapturePausesAndRestoresShortcutsAndHotkey) {
  // While a capture is active the hook listens for this combination instead of the user's hotkey.
  const KeyCombo placeholder{Key::ctrl(), Key::shift(), Key::alt(), Key::function(24)};
  for (const bool with_hotkey : {true, false}) {
    SCOPED_TRACE(with_hotkey ? "with the hotkey" : "without the hotkey");
    fail_hotkey(with_hotkey ? std::nullopt : std::optional(mu::core::CoreError::hotkey("no")));
    manage();
    register_shortcuts(app, state->settings.get().shortcuts);
    const auto registered = facilities.shortcuts->registered();
    // Marks where this round's capture begins, so that combinations recorded earlier are left out
    // of the slice below.
    const std::size_t earlier = combos().size();
    ASSERT_EQ(registered.size(), 3u);
    EXPECT_EQ(call("shortcut_capture", "{\"active\":true}"), ok("null"));
    EXPECT_TRUE(facilities.shortcuts->registered().empty());
    EXPECT_EQ(call("shortcut_capture", "{\"active\":false}"), ok("null"));
    EXPECT_EQ(facilities.shortcuts->registered(), registered);
    const auto now = combos();
    const std::vector<KeyCombo> set(now.begin() + static_cast<std::ptrdiff_t>(earlier), now.end());
    if (with_hotkey) {
      // Pausing sets the placeholder and resuming sets the hotkey from the settings, in that
      // order. Without a hook neither is recorded.
      EXPECT_EQ(set, (std::vector<KeyCombo>{placeholder, state->settings.get().hotkey}));
    } else {
      EXPECT_TRUE(set.empty());
    }
    EXPECT_EQ(call("shortcut_capture", "{\"active\":\"yes\"}").payload,
              "invalid args `active` for command `shortcut_capture`: invalid type: a string, expected a boolean");
    // A fresh state for the next round.
    release_state(*state);
    state.reset();
    // An App accepts a state only once, so the next round needs a new one. The shortcuts belong to
    // the shared facilities and would otherwise carry over.
    app = facilities.app();
    (void)facilities.shortcuts->unregister_all();
  }
}

TEST_F(SystemCommandsTest, CaptureGoesOnWhenTheShortcutsCannotBeReleased) {
  manage();
  facilities.shortcuts->fail_unregister(true);
  EXPECT_EQ(call("shortcut_capture", "{\"active\":true}"), ok("null"));
  // The single entry is the hotkey being switched for the capture, which happens although
  // releasing the shortcuts failed.
  EXPECT_EQ(combos().size(), 1u);
}

TEST_F(SystemCommandsTest, PermissionPanesOpenNothing) {
  // Known panes are accepted with a null reply, but the launcher is not called for them.
  for (std::string pane : {"microphone", "accessibility", "input_monitoring"}) {
    EXPECT_EQ(call("open_permission_settings", "{\"pane\":\"" + pane + "\"}"), ok("null"));
  }
  EXPECT_EQ(call("open_permission_settings", "{\"pane\":\"camera\"}"), error("unknown settings pane"));
  EXPECT_TRUE(launcher->opened().empty());
}

TEST_F(SystemCommandsTest, OpenWebOpensOnlyTheSitesPages) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"home", "https://murmel.app/"},
      {"privacy", "https://murmel.app/privacy/"},
      {"terms", "https://murmel.app/terms/"},
      {"download", "https://murmel.app/download/"},
      {"feedback", "https://murmel.app/about/?v=0.4.0&os=linux#feedback"},
      {"company", "https://murmel-labs.com"},
  };
  for (const auto& [page, address] : pages) {
    EXPECT_EQ(call("open_web", "{\"page\":\"" + page + "\"}"), ok("null")) << page;
    EXPECT_EQ(launcher->opened().back(), address);
  }
  // Names must match exactly: a capital letter, a trailing space, an empty name or a file address
  // is refused.
  for (std::string page : {"Feedback", "file:///etc/passwd", "", "home "}) {
    EXPECT_EQ(call("open_web", nlohmann::json{{"page", page}}.dump()), error("that page is not part of the website"));
  }
  // The count still equals the number of valid pages, so no refused name reached the launcher.
  EXPECT_EQ(launcher->opened().size(), pages.size());
  launcher->fail_with("no browser is installed");
  EXPECT_EQ(call("open_web", "{\"page\":\"home\"}"), error("cannot open the browser: no browser is installed"));
}

}  // namespace
}  // namespace murmel::commands
