/*
 * Builds the application state from the paths and the platform record, then ties it to the
 * desktop. bootstrap reads the store, fills the engine's ports, starts the worker and after it the
 * keyboard hook, and gathers everything in an AppState. setup_app gives that state to the app
 * before it starts the shortcuts, the tray and the bridges, and shows the main window last.
 * release_state takes the running parts down again when the program quits.
 */
#include "murmel/bootstrap.h"

#include <algorithm>
#include <thread>

#include "mu/asr/local_transcriber.h"
#include "mu/core/identity.h"
#include "mu/core/log.h"
#include "mu/store/sinks.h"
#include "mu/vad/energy_vad.h"
#include "murmel/bridge.h"
#include "murmel/detect_service.h"
#include "murmel/lib.h"
#include "murmel/logging.h"
#include "murmel/shortcuts.h"
#include "murmel/tray.h"

namespace murmel {

namespace log = mu::core::log;
using mu::core::CoreError;
using mu::core::Result;

namespace {

constexpr std::string_view kRetiredCredential = "phone-link-key";

// With frames of 20 ms, the 120 ms of min_speech_ms come to 6 frames and the 600 ms of
// merge_gap_ms to 30; max_segment_secs alone is in seconds.
mu::vad::EnergyVad segmenter() {
  mu::vad::EnergyVad vad;
  vad.frame_ms = 20;
  vad.min_speech_ms = 120;
  vad.hangover_ms = 350;
  vad.pad_ms = 150;
  vad.merge_gap_ms = 600;
  vad.max_segment_secs = 25;
  vad.ratio = 3.0f;
  vad.floor = 0.004f;
  return vad;
}

// Logs the error and wraps it for return; bootstrap's early returns all go through here, so a
// failed start leaves a record.
std::unexpected<CoreError> startup_failed(CoreError error) {
  log::error("murmel_lib", "startup failed", {{"error", error.display()}});
  return std::unexpected(std::move(error));
}

}  // namespace

// The standard library reports 0 processors when it cannot tell, which counts as 2 threads here.
// Otherwise one thread a processor up to 4: 1 gives 1, 16 gives 4.
std::int32_t recogniser_threads(unsigned processors) {
  if (processors == 0) return 2;
  return static_cast<std::int32_t>(std::min(processors, 4u));
}

// Only the exact text counts: "--hidden=1" is not the flag.
bool has_hidden_flag(const std::vector<std::string>& args) {
  return std::ranges::find(args, "--hidden") != args.end();
}

// A failure of the store, a capture source, the worker or the queued model load ends the start
// with that error. A keyboard hook that cannot run does not: its text is kept in hotkey_error and
// the program starts without it.
Result<std::shared_ptr<AppState>> bootstrap(const AppPaths& paths, Platform platform) {
  // An entry an earlier version kept; nothing reads it any more.
  if (platform.credentials) (void)platform.credentials->remove(mu::core::kAppIdentifier, kRetiredCredential);

  auto opened = mu::store::open_store(paths.db_path);
  if (!opened) return startup_failed(opened.error());
  std::shared_ptr<mu::store::Database> store = std::move(*opened);
  auto settings = store->load_settings();
  if (!settings) return startup_failed(settings.error());
  // Done before this run's worker exists, so no meeting of its own can be closed by mistake.
  if (auto closed = store->close_interrupted_meetings(); !closed) return startup_failed(closed.error());
  auto dictionary = store->list_dictionary();
  if (!dictionary) return startup_failed(dictionary.error());
  auto snippets = store->list_snippets();
  if (!snippets) return startup_failed(snippets.error());
  auto rules = mu::text::SharedTextRules::create(*dictionary, *snippets);
  dictionary->clear();
  snippets->clear();

  std::vector<mu::asr::ModelEntry> catalogue = mu::asr::builtin_manifest();
  // The transcriber moves into the worker below; through this shared cell it and the state keep
  // hold of the same online data, which refresh_hint_words passes on.
  auto online = std::make_shared<OnlineCell>();

  if (!platform.spawn_audio) return startup_failed(CoreError::audio("no capture facility"));
  auto microphone = platform.spawn_audio();
  if (!microphone) return startup_failed(microphone.error());

  mu::core::EnginePorts ports;
  ports.microphone = std::move(*microphone);
  ports.segmenter = std::make_unique<mu::vad::EnergyVad>(segmenter());
  auto local = std::make_unique<mu::asr::LocalTranscriber>(
      paths.models_dir, catalogue, recogniser_threads(std::thread::hardware_concurrency()),
      mu::core::system_clock(), platform.engine_loader ? platform.engine_loader : mu::asr::engine_loader());
  ports.transcriber = platform.online.hybrid ? platform.online.hybrid(std::move(local), online) : std::move(local);
  // The same rules object also goes into state->text_rules, so the engine and the state share one
  // set.
  ports.cleaner = rules;
  if (platform.make_inserter) ports.inserter = platform.make_inserter(InserterTuning{});
  ports.history = mu::store::history_sink(store);
  ports.meetings = mu::store::meeting_sink(store);

  // Each call starts a capture thread of its own, so the computer's sound needs a second source
  // beside the microphone's.
  auto computer_audio = platform.spawn_audio();
  if (!computer_audio) return startup_failed(computer_audio.error());
  ports.computer_audio = std::move(*computer_audio);
  if (platform.make_labeller) ports.labeller = platform.make_labeller(paths.models_dir, catalogue);

  // The worker takes the ports whole, so they must be filled by now. The settings are not moved,
  // because the hook, the model lookup and the state still need them.
  auto worker = mu::core::DictationWorker::spawn(*settings, std::move(ports));
  if (!worker) return startup_failed(worker.error());

  std::unique_ptr<HotkeyHandle> hotkey;
  std::optional<std::string> hotkey_error;
  // A platform without a hook is turned into a failed result, so it takes the same path below as a
  // hook that did not start.
  auto started = platform.start_hotkey ? platform.start_hotkey(settings->hotkey)
                                       : Result<std::unique_ptr<HotkeyHandle>>(
                                             std::unexpected(CoreError::hotkey("no keyboard hook on this desktop")));
  if (started) {
    hotkey = std::move(*started);
  } else {
    hotkey_error = started.error().display();
    log::warn("murmel_lib::bootstrap", "global hotkey unavailable", {{"error", *hotkey_error}});
  }

  // Only an installed model is loaded ahead; others load when a dictation needs them.
  if (const auto* entry = mu::asr::find_model(catalogue, settings->model_id);
      entry && mu::asr::install_state(paths.models_dir, *entry) == mu::asr::InstallState::Ready) {
    if (auto queued = worker->reload_model(); !queued) return startup_failed(queued.error());
  }

  std::optional<std::string> api_key;
  if (platform.credentials && platform.online.load_api_key) api_key = platform.online.load_api_key(*platform.credentials);

  auto state = std::make_shared<AppState>(std::move(*worker));
  state->data_dir = paths.data_dir;
  state->db_path = paths.db_path;
  state->models_dir = paths.models_dir;
  state->logs_dir = paths.logs_dir;
  state->catalogue = std::move(catalogue);
  state->catalogue_dir = paths.models_dir;
  // Moved only now: the hook and the API key above still call the platform's functions.
  state->platform = std::move(platform);
  state->store = std::move(store);
  state->settings.set(std::move(*settings));
  state->hotkey.set(std::move(hotkey));
  state->hotkey_error.set(std::move(hotkey_error));
  state->text_rules = std::move(rules);
  state->online = std::move(online);
  state->api_key.set(std::move(api_key));
  // Comes last because it reads the settings, the key, the platform and the store just placed in
  // the state.
  refresh_hint_words(*state);
  return state;
}

std::expected<void, std::string> setup_app(const std::shared_ptr<App>& app, const AppPaths& paths, Platform platform,
                                           const SetupOptions& options) {
  auto built = bootstrap(paths, std::move(platform));
  if (!built) return std::unexpected(built.error().display());
  std::shared_ptr<AppState> state = std::move(*built);

  const bool onboarding_done = state->settings.with([](const mu::core::Settings& s) { return s.onboarding_done; });
  const mu::core::Shortcuts shortcuts = state->settings.with([](const mu::core::Settings& s) { return s.shortcuts; });

  // Must come before the steps below: register_shortcuts leaves its problems in the managed state,
  // and a bridge that finds no state does not start.
  app->manage(state);
  register_shortcuts(app, shortcuts);

  Desktop& desktop = app->desktop();
  if (desktop.has_window(kMainWindow)) {
    // The pages draw their own title bar.
    (void)desktop.set_decorations(kMainWindow, false);
    (void)desktop.set_shadow(kMainWindow, true);
    // Weak, so the window's handler does not keep the app alive. Once the app is gone, cancel
    // stays false and the close goes ahead.
    std::weak_ptr<App> weak = app;
    (void)desktop.on_window_event(kMainWindow, [weak](const WindowEvent& event) {
      bool cancel = false;
      guarded([&] {
        auto a = weak.lock();
        cancel = a && on_main_window_event(*a, event);
      });
      return cancel;
    });
  }

  if (auto tray = build_tray(app); !tray) {
    // The engine and perhaps the hook are running by now, so they are wound down before the error
    // is returned.
    wind_down(*app);
    return std::unexpected(tray.error());
  }
  spawn_hotkey_bridge(app);
  start_event_bridge(app);
  start_meeting_detection(app);
  if (options.start_services) options.start_services(app);

  // Hidden counts only once onboarding is done: a hidden start with onboarding unfinished still
  // shows the window.
  if (!(options.hidden && onboarding_done)) show_main_window(*app);
  return {};
}

// The order matters: the engine's history and meeting sinks were made over the store, so the
// engine is shut down before the state gives up its own share. The AppState itself lives on
// afterwards with a null store and no hook.
void release_state(AppState& state) {
  // No download thread outlives the quit.
  state.downloads.cancel_all_and_join();
  state.engine.shutdown();
  state.hotkey.with([](std::unique_ptr<HotkeyHandle>& hotkey) { hotkey.reset(); });
  {
    // The client's receipt sink shares the store.
    std::unique_lock lock(state.online->mutex);
    state.online->state = {};
  }
  state.store.reset();
}

}  // namespace murmel
