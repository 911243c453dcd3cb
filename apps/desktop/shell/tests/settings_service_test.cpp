/*
 * Runs settings updates against an app set up for real over fakes. A test edits a copy of the
 * default document, applies it and compares the reply, the current settings in the state and the
 * stored document, then looks at what the fakes and the log recorded. Model reloads happen on the
 * engine's worker, so tests shut the engine down to let queued commands finish before they read
 * the results. The last test leaves the fakes and writes a real start-at-login entry into a
 * temporary folder.
 */
#include "murmel/settings_service.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "mu/core/testing/eventually.h"
#include "mu/core/testing/log_capture.h"
#include "murmel/autostart.h"
#include "shell_fixture.h"

namespace murmel {
namespace {

using mu::core::Settings;
using mu::core::testing::LogCapture;
using testing::ShellFixture;

TEST(NormalizedLowercaseTest, TrimsAndLowersAsciiOnly) {
  EXPECT_EQ(normalized_lowercase(" EN "), "en");
  // Trimming also takes the no-break space, which is not ASCII, whereas lowering stops at ASCII:
  // in the next line É keeps its case and only the S changes.
  EXPECT_EQ(normalized_lowercase("\u00a0Pt-BR\t"), "pt-br");
  EXPECT_EQ(normalized_lowercase("\u00c9S"), "\u00c9s");
  EXPECT_EQ(normalized_lowercase("   "), "");
}

// Each test starts from a finished set-up. Only the desktop's request log is cleared afterwards;
// other counters, such as refreshes and unregister calls, still include what set-up did.
class SettingsServiceTest : public ShellFixture {
 protected:
  void SetUp() override {
    state = set_up();
    ASSERT_TRUE(state);
    desktop().clear_requests();
  }
  std::expected<Settings, std::string> apply(Settings s) { return apply_settings(app, *state, std::move(s)); }
  std::size_t settings_events() const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. Other events are passed over.
    for (const auto& e : facilities.desktop->emitted()) n += e.event == "settings-changed";
    return n;
  }
  std::shared_ptr<AppState> state;
};

TEST_F(SettingsServiceTest, ChecksRefuseTheDocumentAndChangeNothing) {
  // Gives the fake address check the replies it must refuse with. The empty address is listed
  // because it is refused even while processing is local.
  fakes->refused_addresses = {
      {"http://printer", "use https:// for a service on the internet; http:// is only allowed on this computer or "
                         "your own network"},
      {"", "the service address must start with https://"},
  };
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown speech model", [](Settings& s) { s.model_id = "no-such-model"; }, "'no-such-model' is not a speech model"},
      {"writing model as speech model", [](Settings& s) { s.model_id = "qwen2.5-1.5b-instruct-q4"; },
       "'qwen2.5-1.5b-instruct-q4' is not a speech model"},
      {"speech model as writing model", [](Settings& s) { s.writing_model_id = "moonshine-base-en-int8"; },
       "'moonshine-base-en-int8' is not a writing model"},
      {"unknown writing model", [](Settings& s) { s.writing_model_id = ""; }, "'' is not a writing model"},
      {"refused address", [](Settings& s) { s.cloud.base_url = "http://printer"; },
       "use https:// for a service on the internet; http:// is only allowed on this computer or your own network"},
      {"empty address while local", [](Settings& s) { s.cloud.base_url = ""; },
       "the service address must start with https://"},
      {"blank speech model name", [](Settings& s) { s.cloud.asr_model = " \t"; },
       "the online model names cannot be empty"},
      {"empty chat model name", [](Settings& s) { s.cloud.llm_model = ""; }, "the online model names cannot be empty"},
      {"shortcut clash", [](Settings& s) { s.shortcuts.note = "Ctrl+Alt+M"; },
       "The note and meeting shortcuts are the same (Ctrl+Alt+M). Give each its own."},
      // The first fault is the reply.
      {"two faults", [](Settings& s) {
         // The writing model is checked ahead of the online model names, so the reply names 'x'
         // and says nothing of the empty name.
         s.writing_model_id = "x";
         s.cloud.asr_model = "";
       },
       "'x' is not a writing model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the defaults leaves each row with only its own fault.
    Settings s = Settings::defaults();
    c.change(s);
    auto applied = apply(s);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
  }
  // Checked once after all rows: any refused document that had slipped through would differ from
  // the defaults here, in memory or in the store.
  EXPECT_EQ(state->settings.get(), Settings::defaults());
  EXPECT_EQ(*state->store->load_settings(), Settings::defaults());
  EXPECT_EQ(settings_events(), 0u);
}

TEST_F(SettingsServiceTest, NormalisesAndClamps) {
  // Drops the addresses checked during set-up, so that the comparison below sees this apply alone.
  fakes->checked_addresses.clear();
  Settings s = Settings::defaults();
  s.cloud.base_url = "  https://host/api//  ";
  s.cloud.asr_model = " whisper-1 ";
  s.language = " DE ";
  s.shortcuts.meeting = "alt+ctrl+m";
  s.min_recording_ms = 0;
  s.max_recording_secs = 9999;
  s.model_idle_unload_secs = 100000;
  auto applied = apply(s);
  ASSERT_TRUE(applied) << applied.error();
  // The check receives the text as typed. Trimming the spaces and the trailing slashes comes into
  // the result separately, as the next line shows.
  EXPECT_EQ(fakes->checked_addresses, std::vector<std::string>{"  https://host/api//  "});
  EXPECT_EQ(applied->cloud.base_url, "https://host/api");
  EXPECT_EQ(applied->cloud.asr_model, "whisper-1");
  EXPECT_EQ(applied->language, "de");
  EXPECT_EQ(applied->shortcuts.meeting, "Ctrl+Alt+M");
  // Out-of-range numbers are moved to the nearest limit and not refused: 0 becomes 100, 9999
  // becomes 1800 and 100000 becomes 86400.
  EXPECT_EQ(applied->min_recording_ms, 100u);
  EXPECT_EQ(applied->max_recording_secs, 1800u);
  EXPECT_EQ(applied->model_idle_unload_secs, 86400u);
  // Memory and store must both hold the normalised document, the same one the caller gets back,
  // not the one passed in.
  EXPECT_EQ(state->settings.get(), *applied);
  EXPECT_EQ(*state->store->load_settings(), *applied);

  struct Limit {
    std::uint64_t min_ms, max_secs, idle, want_min, want_max, want_idle;
  };
  // The first row passes the other ends: 5000 drops to 2000 and 1 rises to 5, while an idle time
  // of 0 is allowed and stays. The second row sits exactly on limits, which are inclusive and come
  // back unchanged.
  for (const Limit l : {Limit{5000, 1, 0, 2000, 5, 0}, Limit{100, 5, 86400, 100, 5, 86400}}) {
    Settings t = *applied;
    t.min_recording_ms = l.min_ms;
    t.max_recording_secs = l.max_secs;
    t.model_idle_unload_secs = l.idle;
    auto got = apply(t);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->min_recording_ms, l.want_min);
    EXPECT_EQ(got->max_recording_secs, l.want_max);
    EXPECT_EQ(got->model_idle_unload_secs, l.want_idle);
  }
  for (const char* blank : {"", "  "}) {
    Settings t = *applied;
    t.language = blank;
    auto got = apply(t);
    ASSERT_TRUE(got);
    // A blank language is stored as no language, not as an empty string.
    EXPECT_EQ(got->language, std::nullopt);
  }
}

TEST_F(SettingsServiceTest, TheUnchangedDocumentDoesNothing) {
  ASSERT_TRUE(apply(Settings::defaults()));
  EXPECT_EQ(settings_events(), 0u);
  EXPECT_EQ(fakes->refreshes, 1);  // set-up's own
  EXPECT_TRUE(desktop().requests().empty());
  // The one call comes from set-up. A second would mean the shortcuts were registered anew for
  // nothing.
  EXPECT_EQ(shortcuts().unregister_calls(), 1);
}

// What each change sets off, read from the effects the fakes saw.
TEST_F(SettingsServiceTest, EachChangeReachesItsComponent) {
  // All flags default to false, so an empty pair of braces in the table means that no component is
  // touched, and a row names only what it expects.
  struct Effects {
    bool refresh = false, hotkey = false, shortcuts = false, reload = false, autostart = false;
    bool operator==(const Effects&) const = default;
  };
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    Effects want;
  };
  const std::vector<Case> cases = {
      {"hotkey mode", [](Settings& s) { s.hotkey_mode = mu::core::HotkeyMode::Toggle; }, {}},
      {"theme", [](Settings& s) { s.theme = mu::core::Theme::Dark; }, {}},
      {"processing", [](Settings& s) { s.processing = mu::core::Processing::Hybrid; }, {.refresh = true}},
      {"hints", [](Settings& s) { s.cloud.send_dictionary_hints = true; }, {.refresh = true}},
      {"summaries", [](Settings& s) { s.cloud.summaries = true; }, {.refresh = true}},
      {"address", [](Settings& s) { s.cloud.base_url = "https://example.org/v1"; }, {.refresh = true}},
      {"chat model", [](Settings& s) { s.cloud.llm_model = "other"; }, {.refresh = true}},
      {"hotkey", [](Settings& s) { s.hotkey = mu::core::KeyCombo{mu::core::Key::ctrl(), mu::core::Key::space()}; },
       {.hotkey = true}},
      {"shortcut", [](Settings& s) { s.shortcuts.snippet = ""; }, {.shortcuts = true}},
      {"model", [](Settings& s) { s.model_id = "parakeet-v3-eu-int8"; }, {.reload = true}},
      {"language unset", [](Settings& s) { s.language.reset(); }, {.reload = true}},
      {"start at login", [](Settings& s) { s.start_with_windows = true; }, {.autostart = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own shell: the engine is shut down at the end of the round, and the
    // fakes' records would carry over into the next.
    testing::Shell shell;
    shell.build_configured_windows();
    ASSERT_TRUE(setup_app(shell.app, shell.paths, shell.platform(), {}));
    auto st = shell.app->state();
    // Set-up has already refreshed and unregistered, so only growth beyond these two numbers
    // counts as an effect of the change.
    const int refreshes = shell.fakes->refreshes;
    const int unregisters = shell.shortcuts().unregister_calls();
    shell.desktop().clear_requests();
    Settings s = Settings::defaults();
    c.change(s);
    // Created just before the apply, so the reload check looks at log lines from here on.
    LogCapture logs;
    auto applied = apply_settings(shell.app, *st, s);
    ASSERT_TRUE(applied) << applied.error();
    st->engine.shutdown();  // every queued command has run
    Effects got;
    got.refresh = shell.fakes->refreshes > refreshes;
    // The fake keeps every combination handed to the hotkey service. An empty list means the
    // service was left alone.
    got.hotkey = !shell.fakes->hotkey->combos.empty();
    got.shortcuts = shell.shortcuts().unregister_calls() > unregisters;
    // No model is installed, so a reload shows as a failed warm-up.
    got.reload = logs.has("model warm-up failed");
    got.autostart = !shell.facilities.autostart->calls().empty();
    EXPECT_EQ(got.reload, c.want.reload);
    // All five effects are compared for every row, so a change that reaches one component too many
    // fails as well.
    EXPECT_EQ(got.refresh, c.want.refresh);
    EXPECT_EQ(got.hotkey, c.want.hotkey);
    EXPECT_EQ(got.shortcuts, c.want.shortcuts);
    EXPECT_EQ(got.autostart, c.want.autostart);
    if (c.want.hotkey) {
      EXPECT_EQ(shell.fakes->hotkey->combos.back(), s.hotkey);
    }
    if (c.want.autostart) {
      EXPECT_EQ(shell.facilities.autostart->calls(), std::vector<std::string>{"enable"});
    }
    const auto events = shell.desktop().emitted();
    // Exactly one announcement per apply, even for the theme and the hotkey mode, which touch none
    // of the five components. It carries the normalised document from the reply.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "settings-changed");
    EXPECT_EQ(events[0].json, mu::core::serialize_settings(*applied));
    EXPECT_EQ(events[0].label, std::nullopt);
  }
}

TEST_F(SettingsServiceTest, AReloadFollowsTheUpdateOnTheWorker) {
  LogCapture logs;
  Settings s = Settings::defaults();
  s.language = "de";
  ASSERT_TRUE(apply(s));
  // Lets the worker finish its queue. Reading the log without this would race with the warm-up.
  state->engine.shutdown();
  // The worker tried to load the model of the new document (it is not installed).
  const auto warm = logs.find("model warm-up failed");
  // One apply leads to one load attempt, not one for each command it queues.
  ASSERT_EQ(warm.size(), 1u);
}

TEST_F(SettingsServiceTest, HintWordsFollowTheSwitchAndTheKey) {
  ASSERT_TRUE(state->store->upsert_dictionary({"kubernetes", "Kubernetes"}));
  ASSERT_TRUE(state->store->upsert_dictionary({"murmel", "Murmel"}));
  Settings s = Settings::defaults();
  s.cloud.send_dictionary_hints = true;
  ASSERT_TRUE(apply(s));
  auto online = state->online->read();
  // The hints are the second field of each entry, the written form: Kubernetes and not kubernetes.
  EXPECT_EQ(online.hint_words, (std::vector<std::string>{"Kubernetes", "Murmel"}));
  // Hint words are filled in without a key, but a client exists only once there is one.
  EXPECT_EQ(online.client, nullptr);
  s.cloud.send_dictionary_hints = false;
  // Setting the key alone rebuilds nothing. The apply that follows does, and because the hint
  // switch changed in the same document it is not skipped as unchanged.
  state->api_key.set("sk-1");
  ASSERT_TRUE(apply(s));
  online = state->online->read();
  EXPECT_TRUE(online.hint_words.empty());
  ASSERT_NE(online.client, nullptr);
  // The cast holds because the fake platform makes the clients here; with a real one it would be
  // undefined behaviour.
  EXPECT_EQ(static_cast<testing::FakeCloudClient&>(*online.client).key, "sk-1");
}

TEST_F(SettingsServiceTest, WithoutAHotkeyServiceTheCombinationIsOnlyStored) {
  // Emptying the handle puts the app in the state of having no hotkey service. The apply must cope
  // with the null pointer and still succeed.
  state->hotkey.with([](std::unique_ptr<HotkeyHandle>& h) { h.reset(); });
  Settings s = Settings::defaults();
  s.hotkey = mu::core::KeyCombo{mu::core::Key::ctrl(), mu::core::Key::shift(), mu::core::Key::space()};
  ASSERT_TRUE(apply(s));
  EXPECT_EQ(state->store->load_settings()->hotkey, s.hotkey);
  // The fake's record is kept apart from the handle, so it can still be read after the reset.
  EXPECT_TRUE(fakes->hotkey->combos.empty());
}

TEST_F(SettingsServiceTest, TheWorkerGoneLeavesTheDocumentStoredAndCurrent) {
  // Stopped before the apply, so the update can no longer be handed to the worker.
  state->engine.shutdown();
  Settings s = Settings::defaults();
  s.theme = mu::core::Theme::Light;
  auto applied = apply(s);
  // An error here does not mean that nothing changed, unlike a refused check: the document is
  // stored and made current before the worker is reached. Only the announcement, which comes
  // later, is missing.
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "dictation engine is not running");
  EXPECT_EQ(state->settings.get(), s);
  EXPECT_EQ(*state->store->load_settings(), s);
  EXPECT_EQ(settings_events(), 0u);
}

TEST_F(SettingsServiceTest, StartAtLoginAndAnnouncementFailuresAreLoggedAndTheApplyGoesOn) {
  // Two separate failures are set up for one apply, the login entry and the event. Neither may
  // turn the reply into an error or keep the other from being logged.
  facilities.autostart->fail_with("read-only folder");
  desktop().refuse("emit");
  LogCapture logs;
  Settings s = Settings::defaults();
  s.start_with_windows = true;
  auto applied = apply(s);
  ASSERT_TRUE(applied);
  const auto autostart = logs.find("cannot change start-with-Windows", "murmel_lib::settings_service");
  ASSERT_EQ(autostart.size(), 1u);
  EXPECT_EQ(autostart[0].field_text("error"), "read-only folder");
  EXPECT_TRUE(logs.has("cannot announce settings change", "murmel_lib::settings_service"));
  // The stored document keeps start-at-login switched on although the entry could not be written.
  EXPECT_EQ(*state->store->load_settings(), s);
}

// Whether thread `tid` of this process is asleep (blocked), as /proc shows it.
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The thread name stands in parentheses and may itself contain spaces or a closing one, so the
  // last is searched for. In "12 (a) b) S 1" the state letter is two characters after it.
  const auto name_end = stat.rfind(')');
  // S is interruptible sleep, the state of a thread waiting for a mutex. A thread that is gone
  // gives an empty text and so false.
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

TEST_F(SettingsServiceTest, AppliesNeverOverlap) {
  // Each apply holds the service's mutex: a second one waits for the first.
  std::unique_lock held(state->apply_mutex);
  Settings s = Settings::defaults();
  s.theme = mu::core::Theme::Dark;
  // Zero means the second thread has not started yet, as no thread has that id.
  std::atomic<pid_t> tid{0};
  // launch::async forces a thread of its own. A deferred call would run only inside get(), and no
  // second apply would be waiting meanwhile.
  auto second = std::async(std::launch::async, [&] {
    tid = gettid();
    return apply(s);
  });
  // Once its thread is asleep the second apply had its chance to run; one
  // that did not wait is over. (No ASSERT while the lock is held: the
  // future's end would wait for the apply.)
  EXPECT_TRUE(mu::core::testing::eventually([&] {
    return (tid != 0 && asleep(tid)) || second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  // Sleep alone could be some other short wait. Still being unfinished 100 ms later, with the lock
  // held, points to the mutex.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The waiting apply must not have made anything current before it got the lock; System is the
  // default theme.
  EXPECT_EQ(state->settings.get().theme, mu::core::Theme::System);
  // Must come before get(), which would otherwise wait for an apply that itself waits for this
  // thread.
  held.unlock();
  ASSERT_TRUE(second.get());
  EXPECT_EQ(state->settings.get().theme, mu::core::Theme::Dark);
}

TEST_F(SettingsServiceTest, TheStartAtLoginEntryIsWrittenForReal) {
  mu::core::testing::TempDir config("mu-autostart");
  // One path with the characters that need care in an Exec line: space, apostrophe, double quote,
  // dollar, backslash and percent.
  const std::filesystem::path program = "/opt/My Apps/it's \"murmel\"/mur$mel\\bin%1";
  auto autostart = xdg_autostart(config.path(), program);
  // The folder holds no autostart directory yet. That counts as disabled, not as an error.
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  const auto file = config.path() / "autostart" / "org.murmel.Murmel.desktop";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Two layers of escaping add up. Quoting puts a backslash before a double quote, dollar or
  // backslash, then the desktop file's string rule doubles every backslash. So the file has two
  // backslashes before a quote or dollar and four for a single backslash. Percent is doubled
  // because it starts a field code, and the apostrophe stays as it is.
  EXPECT_NE(text.str().find("\nExec=\"/opt/My Apps/it's \\\\\"murmel\\\\\"/mur\\\\$mel\\\\\\\\bin%%1\" --hidden\n"),
            std::string::npos)
      << text.str();
  EXPECT_TRUE(text.str().starts_with("[Desktop Entry]\nType=Application\n"));
  // Only the entry is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config.path() / "autostart"),
                          std::filesystem::directory_iterator()),
            1);
  // Enabling twice must succeed, replacing the entry that is already there.
  ASSERT_TRUE(autostart->enable());
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable());  // nothing left to remove
}

}  // namespace
}  // namespace murmel
