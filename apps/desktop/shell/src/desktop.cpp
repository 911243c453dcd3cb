/*
 * Implements a reply that can be settled once however many copies exist, and turns shortcut text
 * such as "ctrl+shift+k" into modifier bits and a key name. Copies of a reply point at one shared
 * block, so the first copy to settle wins and later calls do nothing. The shortcut parser cuts the
 * text at each '+', tries a piece as a modifier and then as a key, and answers the first problem
 * it meets as an error text.
 */
#include "murmel/desktop.h"

#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

namespace murmel {

struct Reply::Shared {
  std::mutex mutex;
  Settle settle;
  bool done = false;
};

Reply::Reply(Settle settle) : shared_(std::make_shared<Shared>()) { shared_->settle = std::move(settle); }

// The flag is set and the callback taken out under the lock, but the callback runs after the lock
// is released. A callback that asks settled() or settles again would otherwise deadlock on the
// same mutex.
void Reply::settle(bool ok, std::string payload) const {
  if (!shared_) return;
  Settle settle;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->done) return;
    shared_->done = true;
    settle = std::move(shared_->settle);
  }
  if (settle) settle(ok, std::move(payload));
}

void Reply::resolve(std::string json) const { settle(true, std::move(json)); }

void Reply::reject(std::string error) const { settle(false, std::move(error)); }

bool Reply::settled() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint8_t> modifier_of(const std::string& piece) {
  if (piece == "control" || piece == "ctrl") return Shortcut::Control;
  if (piece == "shift") return Shortcut::Shift;
  if (piece == "alt" || piece == "option") return Shortcut::Alt;
  if (piece == "super" || piece == "meta" || piece == "cmd" || piece == "command") return Shortcut::Super;
  return std::nullopt;
}

// Answers one spelling per key whatever the input's case: "k" gives "K" and "pageup" gives
// "PageUp".
std::optional<std::string> key_of(std::string_view piece) {
  if (piece.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(piece[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c)) return std::string(piece);
    return std::nullopt;
  }
  const std::string name = lower(piece);
  // No name in kNamed is this short and starts with 'f', so giving up here loses none of them.
  // "f1" to "f24" pass, while "f0", "f05" and "f25" are refused.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    if (name[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 15> kNamed = {
      "Space", "Tab", "Enter", "Backspace", "Delete", "Insert", "Home", "End",
      "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Escape"};
  for (std::string_view named : kNamed) {
    if (lower(named) == name) return std::string(named);
  }
  return std::nullopt;
}

}  // namespace

Answer<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  std::size_t start = 0;
  if (trim(text).empty()) return std::unexpected(std::string("the shortcut is empty"));
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view piece = trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    // Also reached by a leading, doubled or trailing '+', so "ctrl++" cannot stand for the plus
    // key.
    if (piece.empty()) return std::unexpected(std::string("a key name is missing"));
    // Tested before the piece is classified, so "k+ctrl" and "a+b" both stop here.
    if (have_key) return std::unexpected("the key '" + shortcut.key + "' must come last");
    if (auto modifier = modifier_of(lower(piece))) {
      // Aliases share one bit, so "ctrl+control" counts as a repeat too.
      if (shortcut.modifiers & *modifier) return std::unexpected("'" + std::string(piece) + "' is given twice");
      shortcut.modifiers |= *modifier;
    } else if (auto key = key_of(piece)) {
      shortcut.key = *key;
      have_key = true;
    } else {
      return std::unexpected("unknown key '" + std::string(piece) + "'");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::unexpected(std::string("the shortcut has no key besides its modifiers"));
  return shortcut;
}

}  // namespace murmel
