/*
 * Checks new settings and carries them through the running program. apply_settings has
 * check_settings validate and normalize its copy, compares the result with the current settings,
 * saves it, and then updates memory and the engine. After that it touches only the parts whose
 * values differ, such as the hotkey, shortcuts, model and autostart, and announces the change
 * last. One mutex is held throughout, so two changes cannot interleave.
 */
#include "murmel/settings_service.h"

#include <algorithm>

#include "mu/core/log.h"
#include "mu/core/shortcuts.h"
#include "mu/core/unicode.h"
#include "murmel/shortcuts.h"

namespace murmel {

namespace log = mu::core::log;
using mu::asr::ModelKind;
using mu::core::Settings;

namespace {

constexpr std::string_view kTarget = "murmel_lib::settings_service";

// The catalogue also holds writing and speaker models; any other kind counts as speech.
bool is_speech_model(ModelKind kind) { return kind != ModelKind::Llm && kind != ModelKind::Speaker; }

const mu::asr::ModelEntry* find(const AppState& state, const std::string& id) {
  return mu::asr::find_model(state.catalogue, id);
}

}  // namespace

// Only ASCII letters are lowered, so the bytes of other UTF-8 characters pass unchanged: " EN "
// becomes "en".
std::string normalized_lowercase(std::string_view text) {
  std::string out = mu::core::trim_whitespace(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status emit_settings_changed(App& app, const Settings& settings) {
  return app.desktop().emit("settings-changed", mu::core::serialize_settings(settings));
}

// Rewrites settings in place as it goes, so after an error they may be partly normalized; callers
// should pass a copy they can discard.
std::expected<void, std::string> check_settings(const AppState& state, Settings& settings) {
  const auto* speech = find(state, settings.model_id);
  if (!speech || !is_speech_model(speech->kind)) return std::unexpected("'" + settings.model_id + "' is not a speech model");
  const auto* writing = find(state, settings.writing_model_id);
  if (!writing || writing->kind != ModelKind::Llm) {
    return std::unexpected("'" + settings.writing_model_id + "' is not a writing model");
  }

  const auto& check = state.platform.online.check_service_address;
  if (!check) return std::unexpected(std::string("the service address cannot be checked"));
  auto address = check(settings.cloud.base_url);
  if (!address) return std::unexpected(address.error());
  // The address as the check returned it replaces the typed one, so later comparisons and the save
  // use that form.
  settings.cloud.base_url = std::move(*address);

  settings.cloud.asr_model = mu::core::trim_whitespace(settings.cloud.asr_model);
  settings.cloud.llm_model = mu::core::trim_whitespace(settings.cloud.llm_model);
  if (settings.cloud.asr_model.empty() || settings.cloud.llm_model.empty()) {
    return std::unexpected(std::string("the online model names cannot be empty"));
  }

  if (settings.language) {
    settings.language = normalized_lowercase(*settings.language);
    // A language of nothing but blanks counts as not set.
    if (settings.language->empty()) settings.language.reset();
  }

  if (auto valid = mu::core::validate_shortcuts(settings.shortcuts, settings.hotkey); !valid) {
    return std::unexpected(valid.error());
  }

  // Numbers out of range are pulled to the nearest limit instead of refused: a minimum of 50 ms
  // becomes 100, and 5000 becomes 2000.
  settings.min_recording_ms = std::clamp<std::uint64_t>(settings.min_recording_ms, 100, 2000);
  settings.max_recording_secs = std::clamp<std::uint64_t>(settings.max_recording_secs, 5, 1800);
  settings.model_idle_unload_secs = std::min<std::uint64_t>(settings.model_idle_unload_secs, 86400);
  return {};
}

std::expected<Settings, std::string> apply_settings(const std::shared_ptr<App>& app, AppState& state,
                                                    Settings settings) {
  std::lock_guard apply(state.apply_mutex);
  if (auto checked = check_settings(state, settings); !checked) return std::unexpected(checked.error());

  const Settings old = state.settings.get();
  // Compared after normalizing, so an edit that only adds blanks around a model name ends here
  // with nothing saved or announced.
  if (settings == old) return settings;

  // Saved before memory or the engine changes, so a failed save leaves the old settings in force.
  if (auto saved = state.store->save_settings(settings); !saved) return std::unexpected(saved.error().display());
  state.settings.set(clone_settings(settings));

  if (auto sent = state.engine.update_settings(clone_settings(settings)); !sent) {
    return std::unexpected(sent.error().display());
  }

  const auto& a = old.cloud;
  const auto& b = settings.cloud;
  // The hint words are refreshed only when the processing mode or one of these online settings
  // differs.
  if (old.processing != settings.processing || a.send_dictionary_hints != b.send_dictionary_hints ||
      a.summaries != b.summaries || a.base_url != b.base_url || a.asr_model != b.asr_model ||
      a.llm_model != b.llm_model) {
    refresh_hint_words(state);
  }

  if (old.hotkey != settings.hotkey) {
    state.hotkey.with([&](std::unique_ptr<HotkeyHandle>& hotkey) {
      // The handle may be null, in which case there is no hotkey to update.
      if (hotkey) hotkey->set_combo(settings.hotkey);
    });
  }

  if (old.shortcuts != settings.shortcuts) register_shortcuts(app, settings.shortcuts);

  if (old.model_id != settings.model_id || old.language != settings.language) {
    if (auto queued = state.engine.reload_model(); !queued) return std::unexpected(queued.error().display());
  }

  if (old.start_with_windows != settings.start_with_windows) {
    auto changed = settings.start_with_windows ? app->autostart().enable() : app->autostart().disable();
    // The settings are already in force by now, so a failure here or in the announcement is logged
    // and does not fail the call.
    if (!changed) log::warn(kTarget, "cannot change start-with-Windows", {{"error", changed.error()}});
  }

  if (auto announced = emit_settings_changed(*app, settings); !announced) {
    log::warn(kTarget, "cannot announce settings change", {{"error", announced.error()}});
  }
  return settings;
}

}  // namespace murmel
