// The settings document: one table of keys per record, used by the writer
// and by the reader, and one set of reading rules for both readers.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_reader.h"
#include "mu/core/settings.h"
#include "mu/core/unicode.h"

namespace mu::core {

namespace {

using json_read::Kind;
using json_read::Next;
using json_read::Number;

// Keys in document order, and the members they hold.
template <class T>
struct Fields;

// Key and member belong together by position. Moving an entry in one list alone would store values
// under the wrong key, and moving it in both still changes the meaning of records read as arrays.
// The name appears in error messages.
template <>
struct Fields<CleanupOptions> {
  static constexpr std::string_view name = "struct CleanupOptions";
  static constexpr std::array<std::string_view, 4> keys = {"remove_fillers", "auto_capitalize",
                                                           "spoken_punctuation", "trailing_space"};
  static constexpr auto members =
      std::make_tuple(&CleanupOptions::remove_fillers, &CleanupOptions::auto_capitalize,
                      &CleanupOptions::spoken_punctuation, &CleanupOptions::trailing_space);
};

template <>
struct Fields<CloudSettings> {
  static constexpr std::string_view name = "struct CloudSettings";
  static constexpr std::array<std::string_view, 5> keys = {"base_url", "asr_model", "llm_model",
                                                           "send_dictionary_hints", "summaries"};
  static constexpr auto members =
      std::make_tuple(&CloudSettings::base_url, &CloudSettings::asr_model, &CloudSettings::llm_model,
                      &CloudSettings::send_dictionary_hints, &CloudSettings::summaries);
};

template <>
struct Fields<Shortcuts> {
  static constexpr std::string_view name = "struct Shortcuts";
  static constexpr std::array<std::string_view, 3> keys = {"meeting", "note", "snippet"};
  static constexpr auto members = std::make_tuple(&Shortcuts::meeting, &Shortcuts::note, &Shortcuts::snippet);
};

// The type of a member picks its to_json and read overload. The nested records cleanup, cloud and
// shortcuts have tables of their own and are handled by recursion.
template <>
struct Fields<Settings> {
  static constexpr std::string_view name = "struct Settings";
  static constexpr std::array<std::string_view, 24> keys = {
      "hotkey",
      "hotkey_mode",
      "input_device",
      "meeting_device",
      "meeting_computer_audio",
      "meeting_detect",
      "meeting_auto_start",
      "language",
      "model_id",
      "writing_model_id",
      "cleanup",
      "history_enabled",
      "model_idle_unload_secs",
      "min_recording_ms",
      "max_recording_secs",
      "theme",
      "start_with_windows",
      "show_overlay",
      "onboarding_done",
      "live_transcribe",
      "boost_quiet_speech",
      "processing",
      "cloud",
      "shortcuts",
  };
  static constexpr auto members = std::make_tuple(
      &Settings::hotkey, &Settings::hotkey_mode, &Settings::input_device, &Settings::meeting_device,
      &Settings::meeting_computer_audio, &Settings::meeting_detect, &Settings::meeting_auto_start,
      &Settings::language, &Settings::model_id, &Settings::writing_model_id, &Settings::cleanup,
      &Settings::history_enabled, &Settings::model_idle_unload_secs, &Settings::min_recording_ms,
      &Settings::max_recording_secs, &Settings::theme, &Settings::start_with_windows, &Settings::show_overlay,
      &Settings::onboarding_done, &Settings::live_transcribe, &Settings::boost_quiet_speech,
      &Settings::processing, &Settings::cloud, &Settings::shortcuts);
};

// A key added without its member, or the reverse, makes the counts differ, and the record
// overloads no longer accept the type, so the mistake shows when compiling. The order is not
// checked.
template <class T>
concept Record = requires {
  Fields<T>::keys;
  Fields<T>::members;
} && std::tuple_size_v<std::remove_const_t<decltype(Fields<T>::members)>> == Fields<T>::keys.size();

// Texts of each enumeration, indexed by the enumerator's value.
template <class E>
struct Variants;

// to_json uses the enumerator's value as index and find_variant casts the index back, so "toggle"
// at position 1 is the enumerator with value 1. Reordering the texts or the enumerators alone
// would swap meanings.
template <>
struct Variants<HotkeyMode> {
  static constexpr std::string_view name = "enum HotkeyMode";
  static constexpr std::array<std::string_view, 2> texts = {"hold", "toggle"};
};

template <>
struct Variants<Theme> {
  static constexpr std::string_view name = "enum Theme";
  static constexpr std::array<std::string_view, 3> texts = {"system", "light", "dark"};
};

template <>
struct Variants<Processing> {
  static constexpr std::string_view name = "enum Processing";
  static constexpr std::array<std::string_view, 2> texts = {"local", "hybrid"};
};

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { Variants<E>::texts; };

// "`hold` or `toggle`", "one of `system`, `light`, `dark`".
template <Enumeration E>
std::string variant_list() {
  const auto& texts = Variants<E>::texts;
  if (texts.size() == 2) return fmt::format("`{}` or `{}`", texts[0], texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

// --- writing ---

using Json = nlohmann::ordered_json;

// Texts are kept valid UTF-8 so that neither this value nor its dump can fail.
Json to_json(const std::string& text) { return repair_utf8(text); }
Json to_json(bool value) { return value; }
Json to_json(std::uint64_t value) { return value; }
// An absent text is written as null, so its key stays in the document, and the reader turns null
// back into an absent text.
Json to_json(const std::optional<std::string>& text) { return text ? to_json(*text) : Json(nullptr); }
Json to_json(const KeyCombo& combo) { return format_hotkey(combo); }

template <Enumeration E>
Json to_json(E value) {
  // The index is not checked: the value must be an enumerator that has a text in the table.
  return std::string(Variants<E>::texts[static_cast<std::size_t>(value)]);
}

// The comma fold visits the indices in ascending order and ordered_json keeps insertion order, so
// the document follows the key table. A member that is itself a record comes back here and becomes
// a nested object.
template <Record T>
Json to_json(const T& record) {
  Json object = Json::object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((object[std::string(Fields<T>::keys[I])] = to_json(record.*std::get<I>(Fields<T>::members))), ...);
  }(std::make_index_sequence<Fields<T>::keys.size()>{});
  return object;
}

// --- reading ---

template <class R>
bool read(R& r, bool& out);
template <class R>
bool read(R& r, std::uint64_t& out);
template <class R>
bool read(R& r, std::string& out);
template <class R>
bool read(R& r, std::optional<std::string>& out);
template <class R>
bool read(R& r, KeyCombo& out);
template <class R, Enumeration E>
bool read(R& r, E& out);
// Declared ahead of the definitions because the overloads depend on one another: a record reads
// its members through read_field, which can lead back here for a nested record.
template <class R, Record T>
bool read(R& r, T& out);

// Fails with "invalid type: <what was found>, expected <expected>".
template <class R>
bool type_error(R& r, std::string_view expected) {
  // When the next value cannot even be described, the error the reader already holds is kept.
  // Callers return the result directly as their own failure.
  std::string found;
  if (!r.describe_next(found)) return false;
  return r.fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Peeking leaves the value in place, so on a mismatch type_error can still describe it; the take
// call then consumes it. The other readers follow the same order.
template <class R>
bool read(R& r, bool& out) {
  Kind kind{};
  if (!r.peek(kind)) return false;
  if (kind != Kind::Bool) return type_error(r, "a boolean");
  return r.take_bool(out);
}

template <class R>
bool read(R& r, std::uint64_t& out) {
  Kind kind{};
  if (!r.peek(kind)) return false;
  if (kind != Kind::Number) return type_error(r, "u64");
  Number number;
  if (!r.take_number(number)) return false;
  // A negative number has the right type but the wrong range and is reported as an invalid value;
  // a number in float form, such as 2.5, is reported as an invalid type.
  switch (number.form) {
    case Number::Form::Unsigned: out = number.u; return true;
    case Number::Form::Negative:
      return r.fail(fmt::format("invalid value: {}, expected u64", json_read::describe(number)));
    case Number::Form::Float: break;
  }
  return r.fail(fmt::format("invalid type: {}, expected u64", json_read::describe(number)));
}

template <class R>
bool read(R& r, std::string& out) {
  Kind kind{};
  if (!r.peek(kind)) return false;
  if (kind != Kind::String) return type_error(r, "a string");
  return r.take_string(out);
}

template <class R>
bool read(R& r, std::optional<std::string>& out) {
  Kind kind{};
  if (!r.peek(kind)) return false;
  if (kind == Kind::Null) {
    out.reset();
    return r.take_null();
  }
  if (kind != Kind::String) return type_error(r, "a string");
  // Read into a local first, so out keeps its content when the text cannot be taken.
  std::string text;
  if (!r.take_string(text)) return false;
  out = std::move(text);
  return true;
}

// Goes through the string reader, so a number or null here fails with "expected a string", while a
// text that is no hotkey fails with the message of parse_hotkey.
template <class R>
bool read(R& r, KeyCombo& out) {
  std::string text;
  if (!read(r, text)) return false;
  auto combo = parse_hotkey(text);
  if (!combo) return r.fail(combo.error().display());
  out = std::move(*combo);
  return true;
}

// The comparison is exact, so "Hold" does not match "hold". On failure out is left alone and the
// caller reports the error.
template <Enumeration E>
bool find_variant(std::string_view text, E& out) {
  const auto& texts = Variants<E>::texts;
  const auto it = std::find(texts.begin(), texts.end(), text);
  if (it == texts.end()) return false;
  out = static_cast<E>(it - texts.begin());
  return true;
}

template <class R, Enumeration E>
bool unknown_variant(R& r, std::string_view text) {
  return r.fail(fmt::format("unknown variant `{}`, expected {}", text, variant_list<E>()));
}

// A text, or the one-key object {"<text>": null}.
template <class R, Enumeration E>
bool read(R& r, E& out) {
  Kind kind{};
  if (!r.peek(kind)) return false;
  std::string text;
  if (kind == Kind::String) {
    if (!r.take_string(text)) return false;
    return find_variant(text, out) || unknown_variant<R, E>(r, text);
  }
  if (kind != Kind::Object) return type_error(r, Variants<E>::name);

  if (!r.begin_object()) return false;
  const Next first = r.next_key(text);
  if (first == Next::Failed) return false;
  if (first == Next::End) return r.fail(fmt::format("invalid value: empty map, expected {}", Variants<E>::name));
  // Kept apart from out until the object has proved to hold one key with the value null, as in
  // {"toggle": null}.
  E value{};
  if (!find_variant(text, value)) return unknown_variant<R, E>(r, text);
  if (!r.peek(kind)) return false;
  if (kind != Kind::Null) return type_error(r, "null");
  if (!r.take_null()) return false;
  // Asking for another key is needed even after a good value: it moves the reader past the end of
  // the object and catches a second entry.
  const Next second = r.next_key(text);
  if (second == Next::Failed) return false;
  if (second == Next::Item) {
    return r.fail(fmt::format("invalid value: map with more than one key, expected {}", Variants<E>::name));
  }
  out = value;
  return true;
}

// Turns a run-time index into a member chosen at compile time. For index 2 the terms for 0 and 1
// are false, the third reads the member and yields true, which ends the fold; ok carries whether
// the read worked. An index beyond the table would return false without an error message, so
// callers keep it below the key count.
template <class R, Record T>
bool read_field(R& r, T& record, std::size_t index) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    ((index == I && (ok = read(r, record.*std::get<I>(Fields<T>::members)), true)) || ...);
    return ok;
  }(std::make_index_sequence<Fields<T>::keys.size()>{});
}

// An object by key or an array by position; what is absent keeps T's default.
template <class R, Record T>
bool read(R& r, T& out) {
  constexpr std::size_t count = Fields<T>::keys.size();
  Kind kind{};
  if (!r.peek(kind)) return false;
  // Filled from scratch and moved to out at the end, so a failure leaves out unchanged. Absent
  // fields take the defaults of T, not what out held before; a nested record likewise starts from
  // its own type's defaults.
  T record{};
  if (kind == Kind::Object) {
    if (!r.begin_object()) return false;
    std::array<bool, count> seen{};
    std::string key;
    while (true) {
      const Next next = r.next_key(key);
      if (next == Next::Failed) return false;
      if (next == Next::End) break;
      const auto& keys = Fields<T>::keys;
      const auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) {
        // An unknown key is no error, but its value must be consumed before the next key can be
        // read.
        if (!r.skip_value()) return false;
        continue;
      }
      const auto index = static_cast<std::size_t>(it - keys.begin());
      // A known key given twice is refused rather than letting the later value win. Unknown keys
      // are not tracked here.
      if (seen[index]) return r.fail(fmt::format("duplicate field `{}`", key));
      seen[index] = true;
      if (!read_field(r, record, index)) return false;
    }
  } else if (kind == Kind::Array) {
    if (!r.begin_array()) return false;
    for (std::size_t index = 0;; ++index) {
      const Next next = r.next_element();
      if (next == Next::Failed) return false;
      if (next == Next::End) break;
      // Tested when an element has turned up, so an array of exactly count elements passes. For
      // CleanupOptions a fifth element fails at index 4, while [true, false] sets the first two
      // fields and leaves the others at their defaults.
      if (index == count) {
        return r.fail(fmt::format("invalid length: more than {} elements, expected {}", count, Fields<T>::name));
      }
      if (!read_field(r, record, index)) return false;
    }
  } else {
    return type_error(r, Fields<T>::name);
  }
  out = std::move(record);
  return true;
}

}  // namespace

// The size is tested before anything is parsed, and the failure goes through the reader so that it
// is reported like the others. finish() runs after the record has been read, so a complete record
// alone is not enough for success.
std::expected<Settings, std::string> Settings::deserialize(std::string_view text) {
  json_read::TextReader reader(text);
  if (text.size() > kMaxSettingsDocumentBytes) {
    reader.fail(fmt::format("document larger than {} bytes", kMaxSettingsDocumentBytes));
    return std::unexpected(reader.error());
  }
  Settings settings;
  if (!read(reader, settings) || !reader.finish()) return std::unexpected(reader.error());
  return settings;
}

// Uses the same read templates on a value that is already parsed, so the rules for keys and types
// match those for text; the size limit and finish() apply to text alone.
std::expected<Settings, std::string> Settings::deserialize(const nlohmann::json& value) {
  json_read::ValueReader reader(value);
  Settings settings;
  if (!read(reader, settings)) return std::unexpected(reader.error());
  return settings;
}

nlohmann::ordered_json settings_json(const Settings& settings) { return to_json(settings); }

// dump() without an indent writes the document on one line.
std::string serialize_settings(const Settings& settings) { return settings_json(settings).dump(); }

}  // namespace mu::core
