#pragma once
// Application set-up: bootstrap builds the state (store, settings, engine,
// hotkey); setup_app registers it and brings up shortcuts, main window, tray
// and the remaining services.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "mu/core/error.h"
#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/platform.h"

namespace murmel {

// The recogniser's thread count: the logical processors, at most 4; 2 when
// the count is 0.
std::int32_t recogniser_threads(unsigned processors);

// Steps 1 to 18. On failure logs "startup failed" and has released
// everything it built (worker joined, audio and hook threads stopped).
mu::core::Result<std::shared_ptr<AppState>> bootstrap(const AppPaths& paths, Platform platform);

struct SetupOptions {
  bool hidden = false;  // "--hidden" was on the command line
  // Runs after the tray is built.
  std::function<void(const std::shared_ptr<App>& app)> start_services;
};

// The whole set-up on the UI thread. The error is the display text of
// bootstrap's error or the tray's error. A failure after the state was
// registered has released it already.
std::expected<void, std::string> setup_app(const std::shared_ptr<App>& app, const AppPaths& paths, Platform platform,
                                           const SetupOptions& options);

// True when any argument is exactly "--hidden".
bool has_hidden_flag(const std::vector<std::string>& args);

// Releases the state's threads and store in order: the worker shut down and
// joined (a running meeting ends and is stored), the hook stopped, the store
// closed last. The state stays registered; its engine answers Stopped.
void release_state(AppState& state);

}  // namespace murmel
