/*
 * Hands the online component what it needs from the state: the settings, the API key and the
 * store. Without that component a refresh does nothing and the client is null.
 */
#include "murmel/app_state.h"

#include <exception>

#include "mu/core/log.h"

namespace murmel {

void refresh_hint_words(AppState& state) {
  // A refresh that throws is logged and dropped, so the caller, such as bootstrap, goes on.
  try {
    const mu::core::Settings settings = state.settings.get();
    const std::optional<std::string> key = state.api_key.get();
    if (state.platform.online.refresh) state.platform.online.refresh(*state.online, settings, key, state.store);
  } catch (const std::exception& e) {
    mu::core::log::warn("murmel_lib::state", "cannot refresh the online state", {{"error", e.what()}});
  }
}

std::shared_ptr<CloudClient> online_client(AppState& state) {
  const std::optional<std::string> key = state.api_key.get();
  const mu::core::CloudSettings cloud = state.settings.with([](const mu::core::Settings& s) { return s.cloud; });
  if (!state.platform.online.make_client) return nullptr;
  return state.platform.online.make_client(key, cloud, state.store);
}

}  // namespace murmel
