#pragma once
// Keys and key combinations, with the one text form every shortcut is stored
// and shown in ("Ctrl+Alt+M").

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/error.h"

namespace mu::core {

struct Key {
  // The order is the sort order of keys.
  enum class Kind : std::uint8_t { Ctrl, Shift, Alt, Win, Space, Esc, Char, Function };

  Kind kind = Kind::Ctrl;
  // Char: the code point ('0'-'9' or 'A'-'Z'); Function: 1 to 24; otherwise 0.
  std::uint32_t payload = 0;

  static constexpr Key ctrl() { return {Kind::Ctrl, 0}; }
  static constexpr Key shift() { return {Kind::Shift, 0}; }
  static constexpr Key alt() { return {Kind::Alt, 0}; }
  static constexpr Key win() { return {Kind::Win, 0}; }  // the Super (logo) key on Linux
  static constexpr Key space() { return {Kind::Space, 0}; }
  static constexpr Key esc() { return {Kind::Esc, 0}; }
  static constexpr Key character(char c) { return {Kind::Char, static_cast<std::uint32_t>(c)}; }
  static constexpr Key function(std::uint8_t n) { return {Kind::Function, n}; }

  bool is_modifier() const { return kind <= Kind::Win; }
  // "Ctrl", "Shift", "Alt", "Win", "Space", "Esc", the character, or "F1" to "F24".
  std::string text() const;

  auto operator<=>(const Key&) const = default;
};

// An ordered set of keys, always iterated in key order.
class KeyCombo {
 public:
  KeyCombo() = default;
  KeyCombo(std::initializer_list<Key> keys);

  void insert(Key key);
  bool contains(Key key) const;
  // Every key of this combination is in `other`.
  bool is_subset_of(const KeyCombo& other) const;
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  auto begin() const { return keys_.begin(); }
  auto end() const { return keys_.end(); }

  bool operator==(const KeyCombo&) const = default;

 private:
  std::vector<Key> keys_;  // sorted, unique
};

// One piece of a shortcut text, trimmed of Unicode white space and matched
// without regard to ASCII letter case. Fails with Config "unknown key '<piece>'".
Result<Key> parse_key(std::string_view piece);
// Pieces split at every '+'; the first piece that is not a key fails the parse.
Result<KeyCombo> parse_hotkey(std::string_view text);
// The canonical text: key texts in key order joined by '+'.
std::string format_hotkey(const KeyCombo& combo);
// Ctrl+Win.
KeyCombo default_hotkey();

}  // namespace mu::core
