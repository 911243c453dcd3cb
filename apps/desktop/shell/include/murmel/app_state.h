#pragma once
// The application state: the one object through which the shell and the
// commands reach every long-lived component. Built once by set-up, registered
// with the App, never replaced.
//
// Locks are held one at a time and briefly: never across a store call, an
// engine call or window work. The only nesting: `hotkey` before
// `hotkey_error`. Readers of `settings` copy it under the lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mu/asr/manifest.h"
#include "mu/core/settings.h"
#include "mu/core/types.h"
#include "mu/core/worker.h"
#include "mu/store/database.h"
#include "mu/text/rules.h"
#include "murmel/desktop.h"
#include "murmel/downloads.h"
#include "murmel/locked.h"
#include "murmel/online.h"
#include "murmel/platform.h"

namespace murmel {

// The paths start-up works out.
struct AppPaths {
  std::filesystem::path data_dir;    // <local data>/Murmel
  std::filesystem::path db_path;     // data_dir/murmel.db
  std::filesystem::path models_dir;  // data_dir/models
  std::filesystem::path logs_dir;    // data_dir/logs
  bool operator==(const AppPaths&) const = default;
};

// Store ids start at 1.
inline constexpr std::int64_t kNoMeeting = 0;

struct AppState {
  explicit AppState(mu::core::DictationWorker worker) : engine(std::move(worker)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fixed after set-up; read without a lock.
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  std::filesystem::path models_dir;
  std::filesystem::path logs_dir;
  std::vector<mu::asr::ModelEntry> catalogue;
  std::filesystem::path catalogue_dir;  // same as models_dir
  // The seams set-up was built with: the hotkey starter for "retry_hotkey",
  // the credential store and the online glue for the key commands.
  Platform platform;

  // Serialises its own use.
  std::shared_ptr<mu::store::Database> store;
  Locked<mu::core::Settings> settings;
  // Thread-safe operations; destroying it (or shutdown()) stops and joins the
  // worker and, with its ports, the two audio threads.
  mu::core::DictationWorker engine;
  // None when the hook's start failed; hotkey_error then holds its display text.
  Locked<std::unique_ptr<HotkeyHandle>> hotkey;
  Locked<std::optional<std::string>> hotkey_error;
  // Of the last register_shortcuts.
  Locked<std::vector<std::string>> shortcut_problems;
  // The same object is the worker's cleaner.
  std::shared_ptr<mu::text::SharedTextRules> text_rules;
  std::shared_ptr<OnlineCell> online = std::make_shared<OnlineCell>();
  Locked<std::optional<std::string>> api_key;
  // Running model downloads: model id to cancel flag, with their threads. The
  // shell calls downloads.cancel_all_and_join() at quit; destroying the state
  // does it too.
  DownloadRegistry downloads;
  // Where the user last dragged the recorder badge.
  Locked<std::optional<PhysicalPosition>> recorder_position;
  Locked<std::chrono::steady_clock::time_point> last_speech_at{std::chrono::steady_clock::now()};
  Locked<mu::core::SessionState> session_state{mu::core::SessionState::Idle};
  // The id of the meeting that call detection started, kNoMeeting for none;
  // only that meeting's end clears it.
  std::atomic<std::int64_t> meeting_from_call{kNoMeeting};
  // The meeting the engine reports running (from its progress), kNoMeeting
  // while none or not yet known.
  std::atomic<std::int64_t> running_meeting{kNoMeeting};

  // Held by apply_settings for a whole apply, so that no two overlap.
  std::mutex apply_mutex;
};

// Rebuilds the online state from a copy of the settings, the cached key and
// the dictionary (online glue's refresh). Failures are absorbed.
void refresh_hint_words(AppState& state);

// A new client from the cached key and the settings' service address and
// model names, or null without a key. Takes `api_key`, releases it, then
// `settings`; never both.
std::shared_ptr<CloudClient> online_client(AppState& state);

}  // namespace murmel
