/*
 * Checks how the shell starts on top of fake system ports: what a start puts into the state, which
 * failures end it and which it survives. A test first prepares the fakes, the store or the model
 * files, then calls boot for the state alone, or set_up or setup_app for the state together with
 * windows, tray and shortcuts. A store written beforehand lies at the same path the start opens,
 * so it must be closed again before that. Model loads are queued on the engine's worker, so the
 * engine is shut down before the loads are counted.
 */
#include "murmel/bootstrap.h"

#include <fstream>

#include "mu/asr/manifest.h"
#include "mu/asr/model_files.h"
#include "mu/core/identity.h"
#include "mu/core/testing/log_capture.h"
#include "shell_fixture.h"

namespace murmel {
namespace {

using mu::core::CoreError;
using mu::core::testing::LogCapture;
using testing::ShellFixture;

class BootstrapTest : public ShellFixture {};

// Writes every file of the entry with its catalogue size, so that it counts as installed.
// The entry's files at their sizes, stamped as a finished download leaves them.
void install(const std::filesystem::path& models_dir, const mu::asr::ModelEntry& entry) {
  for (const auto& file : entry.files) {
    const auto path = mu::asr::model_dir(models_dir, entry.id) / file.name;
    // The folder is taken from the full path, so a file name that itself contains a folder gets
    // that one created too.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // Seeking to the last byte and writing only that one gives the file its full length without
    // producing contents: for a size of 1000 the position is 999. The cast comes before the
    // subtraction, which keeps the arithmetic signed. The size has to be at least 1, as zero would
    // seek to -1.
    out.seekp(static_cast<std::streamoff>(file.size) - 1);
    out.put('\0');
  }
  // A failed assertion leaves this function only; the calling test goes on, with a model that has
  // no stamp.
  ASSERT_TRUE(mu::asr::write_model_stamp(models_dir, entry));
}

// The fallback is for zero alone: 1 stays 1 and is not raised to 2. From 4 upwards the answer
// stays at 4, so 64 gives 4.
TEST(RecogniserThreadsTest, CapsAtFourAndFallsBackToTwo) {
  EXPECT_EQ(recogniser_threads(0), 2);
  EXPECT_EQ(recogniser_threads(1), 1);
  EXPECT_EQ(recogniser_threads(4), 4);
  EXPECT_EQ(recogniser_threads(64), 4);
}

TEST_F(BootstrapTest, FirstStartBuildsTheStateFromDefaults) {
  // Both entries are in place before the start, so the test can tell the one that is removed from
  // the one that is read into the state.
  fakes->credentials->entries[{std::string(mu::core::kAppIdentifier), "phone-link-key"}] = "old";
  fakes->credentials->entries[{std::string(mu::core::kAppIdentifier), "online-api-key"}] = "sk-test";
  LogCapture logs;
  auto state = boot();
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::filesystem::exists(paths.db_path));
  EXPECT_EQ(state->settings.get(), mu::core::Settings::defaults());
  EXPECT_EQ(state->catalogue, mu::asr::builtin_manifest());
  EXPECT_EQ(state->catalogue_dir, paths.models_dir);
  EXPECT_EQ(state->session_state.get(), mu::core::SessionState::Idle);
  // The start stamps the time itself, and the steady clock never goes back, so the stamp can be at
  // most the present moment.
  EXPECT_LE(state->last_speech_at.get(), std::chrono::steady_clock::now());
  EXPECT_EQ(state->api_key.get(), "sk-test");
  EXPECT_TRUE(state->hotkey.with([](auto& h) { return h != nullptr; }));
  EXPECT_EQ(state->hotkey_error.get(), std::nullopt);
  // The retired entry is gone, the key stays.
  EXPECT_EQ(fakes->credentials->entries.count({std::string(mu::core::kAppIdentifier), "phone-link-key"}), 0u);
  EXPECT_EQ(fakes->credentials->entries.size(), 1u);
  // One inserter was made, with the default tuning, which matches settings that are still the
  // defaults.
  EXPECT_EQ(fakes->inserter_tunings, std::vector<InserterTuning>{InserterTuning{}});
  // Two audio sources are started, the microphone and the computer audio; the failure cases
  // further down address them as 0 and 1.
  EXPECT_EQ(fakes->audio_spawns, 2);
  EXPECT_EQ(fakes->refreshes, 1);
  // The online state was filled from the key.
  EXPECT_NE(state->online->read().client, nullptr);
  EXPECT_FALSE(logs.has("startup failed"));
}

// Each case breaks one step and then expects the same four things: the step's own error text, one
// log record with that text, no thread more than before, and no live keyboard hook.
TEST(BootstrapFailureTest, EachFatalStepFailsWithItsErrorAndLeavesNoThread) {
  struct Case {
    std::string name;
    // Receives the shell and the platform because a step is broken in different places: in a file
    // on disk, in a fake, or by replacing a port before the platform is handed over.
    std::function<void(testing::Shell&, Platform&)> arrange;
    std::string error_starts;
  };
  const std::vector<Case> cases = {
      {"store",
       [](testing::Shell& s, Platform&) {
         // The data folder does not have to exist yet, and an output stream does not create it.
         std::filesystem::create_directories(s.paths.data_dir);
         // The stream is a temporary, so it is flushed and closed at the end of this statement and
         // the text is on disk when the start opens the store.
         std::ofstream(s.paths.db_path) << "this is not a database, just some text that is long enough";
       },
       "storage problem: "},
      {"microphone",
       [](testing::Shell& s, Platform&) { s.fakes->fail_audio.emplace(0, CoreError::audio("no microphone")); },
       "microphone problem: no microphone"},
      {"computer audio",
       [](testing::Shell& s, Platform&) {
         // The key is the number of the audio start that fails, counted from 0. With 1 the
         // microphone comes up first, so this case also shows that an already started part is
         // taken down again.
         s.fakes->fail_audio.emplace(1, CoreError::audio("cannot start audio thread: x"));
       },
       "microphone problem: cannot start audio thread: x"},
      // A missing required port makes the worker refuse to start.
      {"worker", [](testing::Shell&, Platform& p) { p.make_inserter = [](const InserterTuning&) { return nullptr; }; },
       "invalid setting: cannot start worker: "},
  };
  // The thread sanitizer starts a helper thread with the first thread created.
  std::thread([] {}).join();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Shell shell;
    Platform platform = shell.platform();
    c.arrange(shell, platform);
    // Counted after the case is arranged and right before the start, so a difference afterwards
    // comes from the start itself.
    const std::size_t threads_before = testing::settled_thread_count();
    LogCapture logs;
    auto state = bootstrap(shell.paths, std::move(platform));
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().display().starts_with(c.error_starts)) << state.error().display();
    const auto failed = logs.find("startup failed", "murmel_lib");
    // Must be fatal, because the next line reads the first record.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field_text("error"), state.error().display());
    EXPECT_EQ(testing::settled_thread_count(), threads_before);
    EXPECT_EQ(shell.fakes->hotkey->live(), 0);
  }
}

// A missing hook does not end the start. The state then holds a null hook and the display text of
// the error, which puts "hotkey problem: " in front of the message given to the fake, and the same
// text goes into one warning.
TEST_F(BootstrapTest, HotkeyFailureIsKeptAndStartUpGoesOn) {
  fakes->hotkey->fail_start = CoreError::hotkey("cannot install keyboard hook: no display");
  LogCapture logs;
  auto state = boot();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->hotkey.with([](auto& h) { return h == nullptr; }));
  EXPECT_EQ(state->hotkey_error.get(), "hotkey problem: cannot install keyboard hook: no display");
  const auto warned = logs.find("global hotkey unavailable", "murmel_lib::bootstrap");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), "hotkey problem: cannot install keyboard hook: no display");
}

// Starts twice on the same paths, first without model files and then with them. The inner block
// ends the first state before the second start opens the same store.
TEST_F(BootstrapTest, WarmsUpOnlyAReadyModel) {
  const auto catalogue = mu::asr::builtin_manifest();
  const auto* entry = mu::asr::find_model(catalogue, mu::core::Settings::defaults().model_id);
  ASSERT_NE(entry, nullptr);
  {
    LogCapture logs;
    auto state = boot();
    ASSERT_TRUE(state);
    // Shutting down first lets queued work finish, so an empty list means that no load was
    // requested and not that it had yet to run.
    state->engine.shutdown();
    EXPECT_TRUE(fakes->engines->loads.empty());
    EXPECT_FALSE(logs.has("model warm-up failed"));
  }
  // Installs the model the default settings name, since that is the one a start looks at.
  install(paths.models_dir, *entry);
  auto state = boot();
  ASSERT_TRUE(state);
  state->engine.shutdown();  // the queued load runs before the shutdown
  ASSERT_EQ(fakes->engines->loads.size(), 1u);
  EXPECT_EQ(fakes->engines->loads[0].model_id, entry->id);
}

// Neither an unknown model nor a bad shortcut in the store stops the start or is replaced in the
// settings. The model is passed over without a warm-up warning, and the shortcut ends up as a
// readable problem.
TEST_F(BootstrapTest, StoredSettingsAreUsedUnchecked) {
  {
    // The block closes this store before set_up opens the same file.
    auto store = mu::store::open_store(paths.db_path);
    ASSERT_TRUE(store);
    auto settings = mu::core::Settings::defaults();
    settings.model_id = "gone-from-the-catalogue";
    settings.shortcuts.meeting = "Ctrl+Alt+Banana";
    ASSERT_TRUE((*store)->save_settings(settings));
  }
  LogCapture logs;
  auto state = set_up();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->settings.get().model_id, "gone-from-the-catalogue");
  state->engine.shutdown();
  EXPECT_FALSE(logs.has("model warm-up failed"));
  EXPECT_EQ(state->shortcut_problems.get(),
            std::vector<std::string>{"\"Ctrl+Alt+Banana\" is not a usable shortcut (unknown key 'Banana')"});
  // A good configuration registers three shortcuts; the unusable one drops out and the other two
  // still work.
  EXPECT_EQ(shortcuts().registered().size(), 2u);
}

// The store is closed while its meeting is still open, as after a process that ended in the middle
// of one. The next start has to find that meeting and mark it as done.
TEST_F(BootstrapTest, InterruptedMeetingsAreClosedAtStart) {
  {
    auto store = mu::store::open_store(paths.db_path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->start_meeting("left open"));
  }
  auto state = boot();
  ASSERT_TRUE(state);
  auto meetings = state->store->list_meetings();
  ASSERT_TRUE(meetings);
  ASSERT_EQ(meetings->size(), 1u);
  EXPECT_EQ((*meetings)[0].status, mu::store::MeetingStatus::Done);
}

// The window stays away only when both conditions hold: the hidden flag is given and onboarding is
// done. A user who has not finished onboarding sees the window even with the flag.
TEST_F(BootstrapTest, HiddenStartShowsTheMainWindowOnlyAfterOnboarding) {
  struct Case {
    std::vector<std::string> args;
    bool onboarding_done;
    bool shown;
  };
  // The flag must match exactly, so "--hidden=1" and "--Hidden" do not count. The whole list is
  // searched, including the first place, which is why the lone "--hidden" hides the window.
  const std::vector<Case> cases = {
      {{"/usr/bin/murmel"}, false, true},
      {{"/usr/bin/murmel"}, true, true},
      {{"/usr/bin/murmel", "--hidden"}, false, true},
      {{"/usr/bin/murmel", "--hidden"}, true, false},
      {{"--hidden"}, true, false},
      {{"/usr/bin/murmel", "--hidden=1"}, true, true},
      {{"/usr/bin/murmel", "--Hidden"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.onboarding_done ? " onboarded" : ""));
    // Each case has its own shell, because the onboarding setting is written to that shell's
    // store.
    testing::Shell f;
    {
      auto store = mu::store::open_store(f.paths.db_path);
      ASSERT_TRUE(store);
      auto settings = mu::core::Settings::defaults();
      settings.onboarding_done = c.onboarding_done;
      ASSERT_TRUE((*store)->save_settings(settings));
    }
    // The main window has to exist before setup_app, which shows windows but does not build this
    // one.
    f.build_configured_windows();
    ASSERT_TRUE(setup_app(f.app, f.paths, f.platform(), {has_hidden_flag(c.args), {}}));
    auto state = f.app->state();
    ASSERT_TRUE(state);
    EXPECT_EQ(f.desktop().window("main")->visible, c.shown);
    EXPECT_EQ(f.desktop().window("main")->focused, c.shown);
  }
}

TEST_F(BootstrapTest, SetUpRegistersStylesAndBuildsTheTray) {
  bool services = false;
  // The callback stands where the background services would start. By then the state must be
  // reachable through the app and the tray must exist, as the two checks inside it demand.
  auto state = set_up({false, [&](const std::shared_ptr<App>& a) {
                         services = true;
                         EXPECT_NE(a->state(), nullptr);
                         EXPECT_TRUE(desktop().tray());
                       }});
  ASSERT_TRUE(state);
  // Without this check a callback that was not called would go unnoticed, together with the checks
  // inside it.
  EXPECT_TRUE(services);
  auto main = desktop().window("main");
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->shadow);
  EXPECT_TRUE(main->handler);
  EXPECT_EQ(shortcuts().registered().size(), 3u);
  EXPECT_TRUE(state->shortcut_problems.get().empty());
  // Shown, restored and focused, in this order.
  EXPECT_EQ(desktop().requests("show main"), std::vector<std::string>{"show main"});
  const auto all = desktop().requests();
  // Gives the place of the first matching request in the common list, so two requests can be
  // compared by order.
  auto at = [&](const std::string& r) { return std::find(all.begin(), all.end(), r) - all.begin(); };
  EXPECT_LT(at("tray"), at("show main"));
  EXPECT_LT(at("show main"), at("unminimize main"));
  EXPECT_LT(at("unminimize main"), at("focus main"));
}

// No configured windows are built here. The set-up still succeeds and makes the tray, but sends no
// decoration or show request.
TEST_F(BootstrapTest, WithoutAMainWindowTheWindowStepsAreSkipped) {
  auto done = setup_app(app, paths, platform(), {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(desktop().requests("decorations").empty());
  EXPECT_TRUE(desktop().requests("show").empty());
  EXPECT_TRUE(desktop().tray());
}

// The tray comes after the state is managed, so a failure there has to undo a start that had
// already succeeded.
TEST_F(BootstrapTest, TrayFailureFailsSetUpAndReleasesTheState) {
  desktop().refuse("tray");
  build_configured_windows();
  LogCapture logs;
  auto done = setup_app(app, paths, platform(), {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "refused: tray");
  // That record belongs to a failed bootstrap, and here bootstrap went through.
  EXPECT_FALSE(logs.has("startup failed"));
  // The app keeps its pointer to the state even now; what the state held has been released.
  auto state = app->state();
  ASSERT_TRUE(state);
  // The worker is gone, the hook stopped, the store closed.
  EXPECT_EQ(state->engine.reload_model().error(), CoreError::stopped());
  EXPECT_EQ(fakes->hotkey->live(), 0);
  EXPECT_EQ(state->store, nullptr);
  EXPECT_TRUE(shortcuts().registered().empty());
}

// When bootstrap itself fails, set-up passes on the error's display text and manages no state, so
// the app still answers null. In the tray case the state pointer remained.
TEST_F(BootstrapTest, BootstrapFailureIsSetUpsErrorText) {
  fakes->fail_audio.emplace(0, CoreError::audio("no microphone"));
  auto done = setup_app(app, paths, platform(), {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "microphone problem: no microphone");
  EXPECT_EQ(app->state(), nullptr);
}

}  // namespace
}  // namespace murmel
