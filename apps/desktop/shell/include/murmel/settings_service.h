#pragma once
// The one road by which a new settings document becomes the program's
// settings. Log target "murmel_lib::settings_service".

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mu/core/settings.h"
#include "murmel/app.h"
#include "murmel/app_state.h"

namespace murmel {

// Checks and normalises the document, stores it, makes it current and carries
// each change to its component; then emits "settings-changed". The document as
// applied, or the error text the command replies with. Holds
// state.apply_mutex throughout, so applies never overlap.
std::expected<mu::core::Settings, std::string> apply_settings(const std::shared_ptr<App>& app, AppState& state,
                                                              mu::core::Settings settings);

// Steps 1 to 7 alone: the checks and normalisation, nothing stored.
std::expected<void, std::string> check_settings(const AppState& state, mu::core::Settings& settings);

// "settings-changed" to every window with serialize_settings of the document.
Status emit_settings_changed(App& app, const mu::core::Settings& settings);

// Trimmed of Unicode white space, ASCII letters lower-cased.
std::string normalized_lowercase(std::string_view text);

inline mu::core::Settings clone_settings(const mu::core::Settings& settings) { return settings; }

}  // namespace murmel
