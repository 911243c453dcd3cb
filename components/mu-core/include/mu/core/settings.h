#pragma once
// The user's whole configuration as one plain value, with its defaults.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mu/core/keys.h"

namespace mu::core {

// Settings documents read from text are at most this long.
inline constexpr std::size_t kMaxSettingsDocumentBytes = 1 << 20;

enum class HotkeyMode : std::uint8_t { Hold, Toggle };
enum class Theme : std::uint8_t { System, Light, Dark };
enum class Processing : std::uint8_t { Local, Hybrid };

struct CleanupOptions {
  bool remove_fillers = true;
  bool auto_capitalize = true;
  bool spoken_punctuation = true;
  bool trailing_space = false;

  bool operator==(const CleanupOptions&) const = default;
};

// The address of the public OpenAI API, version 1.
inline constexpr const char* kDefaultCloudBaseUrl = "https://api.openai.com/v1";

struct CloudSettings {
  std::string base_url = kDefaultCloudBaseUrl;
  std::string asr_model = "whisper-1";
  std::string llm_model = "gpt-4o-mini";
  bool send_dictionary_hints = false;
  bool summaries = false;

  bool operator==(const CloudSettings&) const = default;
};

// Application shortcuts as texts; the empty text switches one off. They are
// parsed only when validated or registered.
struct Shortcuts {
  std::string meeting = "Ctrl+Alt+M";
  std::string note = "Ctrl+Alt+N";
  std::string snippet = "Ctrl+Alt+S";

  bool operator==(const Shortcuts&) const = default;
};

// Field order is the key order of the settings document.
struct Settings {
  KeyCombo hotkey = default_hotkey();
  HotkeyMode hotkey_mode = HotkeyMode::Hold;
  std::optional<std::string> input_device;
  std::optional<std::string> meeting_device;
  bool meeting_computer_audio = true;
  bool meeting_detect = true;
  bool meeting_auto_start = false;
  std::optional<std::string> language = std::string("en");
  std::string model_id = "moonshine-base-en-int8";
  std::string writing_model_id = "qwen2.5-1.5b-instruct-q4";
  CleanupOptions cleanup;
  bool history_enabled = true;
  std::uint64_t model_idle_unload_secs = 1800;
  std::uint64_t min_recording_ms = 300;
  std::uint64_t max_recording_secs = 600;
  Theme theme = Theme::System;
  bool start_with_windows = false;
  bool show_overlay = true;
  bool onboarding_done = false;
  bool live_transcribe = true;
  bool boost_quiet_speech = true;
  Processing processing = Processing::Local;
  CloudSettings cloud;
  Shortcuts shortcuts;

  // The defaults of every field.
  static Settings defaults() { return Settings{}; }

  // Reads a settings document: an object by key (unknown keys skipped, a
  // known key twice refused) or an array by position; absent keys take their
  // defaults, nested records whole or key by key. Nothing is repaired: any
  // failure fails the read with the reader's message, from text followed by
  // " at line L column C" (C counts bytes up to the last one read).
  static std::expected<Settings, std::string> deserialize(std::string_view text);
  static std::expected<Settings, std::string> deserialize(const nlohmann::json& value);
  // Texts are documents, never JSON string values: these keep a std::string
  // or a literal from converting to nlohmann::json.
  static std::expected<Settings, std::string> deserialize(const std::string& text) {
    return deserialize(std::string_view(text));
  }
  static std::expected<Settings, std::string> deserialize(const char* text) {
    return deserialize(std::string_view(text));
  }

  bool operator==(const Settings&) const = default;
};

// The settings document: compact JSON, all keys in field order.
std::string serialize_settings(const Settings& settings);
// The same document as a JSON value with the same key order.
nlohmann::ordered_json settings_json(const Settings& settings);

}  // namespace mu::core
