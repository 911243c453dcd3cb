// Placeholder until the settings reader and writer land: writes nothing
// useful and reads only the defaults.
#include <nlohmann/json.hpp>

#include "mu/core/settings.h"

namespace mu::core {

std::expected<Settings, std::string> Settings::deserialize(std::string_view) { return Settings{}; }
std::expected<Settings, std::string> Settings::deserialize(const nlohmann::json&) { return Settings{}; }
std::string serialize_settings(const Settings& settings) { return settings_json(settings).dump(); }
nlohmann::ordered_json settings_json(const Settings&) { return nlohmann::ordered_json::object(); }

}  // namespace mu::core
