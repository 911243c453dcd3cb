/*
 * Serves the current settings as JSON and replaces them with a record sent by the page.
 */
#include "bodies.h"
#include "murmel/settings_service.h"

namespace murmel::commands {

using mu::core::Settings;

Outcome get_settings(Call& call) {
  const Settings settings = call.state->settings.with([](const Settings& s) { return clone_settings(s); });
  return mu::core::settings_json(settings);
}

Outcome save_settings(Call& call) {
  auto settings = call.args.record("settings", [](const nlohmann::json& value) { return Settings::deserialize(value); });
  if (!settings) return std::unexpected(settings.error());
  auto applied = apply_settings(call.app.shared_from_this(), *call.state, std::move(*settings));
  if (!applied) return std::unexpected(applied.error());
  // The reply is built from what apply_settings returned, not from the record received, so the
  // page sees the settings as applied.
  return mu::core::settings_json(*applied);
}

}  // namespace murmel::commands
