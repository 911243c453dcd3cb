#pragma once
// Insertion of dictated text into the focused application: a clipboard paste
// with the user's clipboard saved and put back, typing as the fallback, a
// refusal for password fields and the clipboard only for read-only ones.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "mu/core/clock.h"
#include "mu/core/error.h"
#include "mu/core/ports.h"
#include "mu/core/types.h"
#include "mu/insert/platform.h"

namespace mu::insert {

inline constexpr std::string_view kLogTarget = "mu_insert::windows_impl";
inline constexpr std::string_view kBlockedInput = "the system blocked simulated keyboard input";
inline constexpr std::string_view kPasswordDetail = "password fields are never filled";
inline constexpr std::chrono::milliseconds kProbeWait{400};
inline constexpr std::size_t kTypingBatch = 64;

struct InserterSettings {
  // Base pause between the paste and putting the clipboard back.
  std::chrono::milliseconds restore_delay{250};
  // Longest wait for the user's modifier keys to go up before the paste or
  // the typing; those still held then are released for the window.
  std::chrono::milliseconds modifier_wait{600};
  // false leaves the dictated text on the clipboard.
  bool restore_clipboard = true;
  // false types every text instead of pasting it, leaving the clipboard alone.
  bool prefer_paste = true;
};

struct InserterPlatform {
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Keyboard> keyboard;
  std::unique_ptr<ModifierState> modifiers;
  std::unique_ptr<FocusProbe> focus;
  std::shared_ptr<core::Clock> clock;
  std::unique_ptr<Sleeper> sleeper;
};

class WindowsInserter final : public core::TextInserter {
 public:
  // Every member of platform must be set.
  WindowsInserter(InserterPlatform platform, InserterSettings settings = {});

  // Starts the focus probe's look ahead.
  void prepare() override;

  // Empty text: Typed, nothing touched. A password field: Blocked. A read-only
  // field: ClipboardOnly. A terminal, or any field without prefer_paste:
  // Typed. Otherwise Pasted, or Typed when the paste could not be done; an
  // Insert error when typing was refused. Keys go out only once the user's
  // modifier keys are up or released (InserterSettings::modifier_wait).
  core::Result<core::InsertOutcome> insert(std::string_view text) override;

  const InserterSettings& settings() const { return settings_; }

 private:
  core::Result<core::InsertOutcome> type_text(std::string_view text, bool terminal);
  // Waits for the user's modifier keys to go up, releasing those still held
  // once modifier_wait is over (logged as `still_held`).
  void clear_modifiers(std::string_view still_held);
  // Sends events, releasing whatever the accepted part left held when not all
  // were taken; whether all were taken.
  bool send_all(std::span<const KeyStroke> events);

  InserterPlatform platform_;
  InserterSettings settings_;
};

// The pause before the clipboard is put back: restore_delay plus
// min(chars / 20, 600) ms.
std::chrono::milliseconds restore_pause(std::chrono::milliseconds restore_delay, std::size_t chars);

// The key events that type the text: "\r\n" and "\n" and a lone "\r" as
// Return, "\t" as Tab, every other scalar value as one press and release.
// For a terminal each line break and tab is one space instead, so that a
// dictation never runs a command, completes a name or answers a prompt.
std::vector<KeyStroke> typing_events(std::string_view text, bool terminal = false);

// The releases for the keys that the events leave held, in reverse order of pressing.
std::vector<KeyStroke> releases_for(std::span<const KeyStroke> sent);

// The inserter on this desktop (X11: the clipboard owner thread, XTest keys
// and the "mu-uia" accessibility thread), or an Insert error when the display
// cannot be reached.
core::Result<std::unique_ptr<WindowsInserter>> make_system_inserter(InserterSettings settings = {});

}  // namespace mu::insert
