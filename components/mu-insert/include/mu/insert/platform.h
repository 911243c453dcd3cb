#pragma once
// The small interfaces the inserter works through: the clipboard, synthetic
// keys, the modifier state, the focus probe, and sleeping. The desktop's
// realizations sit behind make_system_inserter (inserter.h); fakes in testing/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mu::insert {

enum class Tristate : std::uint8_t { No = 0, Yes = 1, Undetermined = 2 };

// What the probe learnt about the focused element. Undetermined counts as no.
struct FocusInfo {
  Tristate password = Tristate::Undetermined;
  Tristate read_only = Tristate::Undetermined;
  // A terminal takes Ctrl+V as a control character and still reports success,
  // so its text is typed.
  bool terminal = false;
  bool operator==(const FocusInfo&) const = default;
};

// One saved clipboard entry: the target it was offered under, the type and
// unit size (8, 16 or 32 bits) it came as, and its bytes.
struct SavedFormat {
  std::string target;
  std::string type;
  int format = 8;
  std::vector<std::uint8_t> bytes;
  bool operator==(const SavedFormat&) const = default;
};

// What the clipboard held, in the order its owner listed its targets. Empty:
// nobody owned the clipboard.
struct SavedClipboard {
  std::vector<SavedFormat> formats;
  // The owner marked its contents as a password (x-kde-passwordManagerHint
  // "secret"); then formats is empty and nothing may be kept.
  bool secret = false;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // A copy of what the current owner offers, or an error text ("the clipboard
  // is busy" when the owner does not answer in time).
  virtual std::expected<SavedClipboard, std::string> save() = 0;
  // Takes the clipboard and offers the text there, marked so that clipboard
  // managers keep no copy of it.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // Offers the saved contents again (empty: gives up the clipboard), but only
  // while the program still owns the clipboard: false, and nothing done, when
  // another client has copied since set_text.
  virtual std::expected<bool, std::string> restore(const SavedClipboard& saved) = 0;
};

// One synthetic key event. Char types one Unicode scalar value.
struct KeyStroke {
  enum class Key : std::uint8_t { Control, V, Return, Tab, Char };
  Key key = Key::Char;
  char32_t ch = 0;  // only for Char
  bool down = true;
  bool operator==(const KeyStroke&) const = default;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Injects the events in order and waits until the system has taken them; the
  // number accepted, counted from the first.
  virtual std::size_t send(std::span<const KeyStroke> events) = 0;
  // Called once after the last batch of a typing run, accepted or not.
  virtual void end_typing() = 0;
};

class ModifierState {
 public:
  virtual ~ModifierState() = default;
  // Whether Ctrl, Shift, Alt or the logo key is down.
  virtual bool any_held() = 0;
  // Sends a key-up for each of those keys held now, so that the focused
  // window gets plain keys while the user still holds them.
  virtual void release_held() = 0;
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // Starts looking for the focused element without waiting, so that the next
  // probe need only check that the focus is still on what was found.
  virtual void look_ahead() {}
  // The properties of the element focused now, or none when the answer did
  // not come within `wait` (counted from the end of a look-ahead still
  // running, if that ends within it).
  virtual std::optional<FocusInfo> probe(std::chrono::milliseconds wait) = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

}  // namespace mu::insert
