/*
 * Turns hotkey text such as "ctrl+shift+a" into a set of keys and back. parse_hotkey cuts the text
 * at each '+' and gives every piece to parse_key, which knows names, function keys and single
 * characters. The combo keeps its keys sorted and free of duplicates, and its lookups rely on that
 * order. format_hotkey therefore writes the sorted order, not the order typed.
 */
#include "mu/core/keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "mu/core/unicode.h"

namespace mu::core {

std::string Key::text() const {
  switch (kind) {
    case Kind::Ctrl: return "Ctrl";
    case Kind::Shift: return "Shift";
    case Kind::Alt: return "Alt";
    case Kind::Win: return "Win";
    case Kind::Space: return "Space";
    case Kind::Esc: return "Esc";
    case Kind::Char: return std::string(1, static_cast<char>(payload));
    case Kind::Function: return fmt::format("F{}", payload);
  }
  return {};
}

KeyCombo::KeyCombo(std::initializer_list<Key> keys) {
  for (Key k : keys) insert(k);
}

void KeyCombo::insert(Key key) {
  // The first place not below the key: inserting there keeps the order, and an equal key can only
  // stand there, so "ctrl+control" gives one key.
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (it == keys_.end() || *it != key) keys_.insert(it, key);
}

bool KeyCombo::contains(Key key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }

bool KeyCombo::is_subset_of(const KeyCombo& other) const {
  return std::includes(other.keys_.begin(), other.keys_.end(), keys_.begin(), keys_.end());
}

Result<Key> parse_key(std::string_view piece) {
  const std::string trimmed = trim_whitespace(piece);
  std::string lower = trimmed;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

  struct Name {
    std::string_view name;
    Key key;
  };
  static constexpr Name names[] = {
      {"ctrl", Key::ctrl()},    {"control", Key::ctrl()}, {"shift", Key::shift()},  {"alt", Key::alt()},
      {"option", Key::alt()},   {"win", Key::win()},      {"meta", Key::win()},     {"super", Key::win()},
      {"cmd", Key::win()},      {"command", Key::win()},  {"space", Key::space()},  {"esc", Key::esc()},
      {"escape", Key::esc()},
  };
  for (const Name& n : names) {
    if (lower == n.name) return n.key;
  }

  // A lone "f" is left for the single-character case below. Leading zeros pass: "f05" gives F5.
  if (lower.size() >= 2 && lower[0] == 'f') {
    const std::string_view digits = std::string_view(lower).substr(1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      unsigned value = 0;
      bool fits = true;
      for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Stopping here keeps a long run of digits from wrapping around into 1 to 24.
        if (value > 255) {
          fits = false;
          break;
        }
      }
      if (fits && value >= 1 && value <= 24) return Key::function(static_cast<std::uint8_t>(value));
    }
  }

  if (trimmed.size() == 1) {
    const char c = trimmed[0];
    // Letters are stored in upper case, so "a" and "A" are the same key.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return Key::character(c);
    if (c >= 'a' && c <= 'z') return Key::character(static_cast<char>(c - 'a' + 'A'));
  }
  return fail(CoreError::config(fmt::format("unknown key '{}'", trimmed)));
}

Result<KeyCombo> parse_hotkey(std::string_view text) {
  KeyCombo combo;
  while (true) {
    const auto plus = text.find('+');
    // Without a further '+', substr takes the whole rest. An empty piece, as after "ctrl+", fails
    // the whole hotkey.
    auto key = parse_key(text.substr(0, plus));
    if (!key) return fail(std::move(key.error()));
    combo.insert(*key);
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  return combo;
}

std::string format_hotkey(const KeyCombo& combo) {
  std::string out;
  for (const Key& k : combo) {
    if (!out.empty()) out += '+';
    out += k.text();
  }
  return out;
}

KeyCombo default_hotkey() { return KeyCombo{Key::ctrl(), Key::win()}; }

}  // namespace mu::core
