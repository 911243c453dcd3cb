#include "mu/insert/inserter.h"

#include <algorithm>

#include "mu/core/log.h"
#include "mu/core/unicode.h"

namespace mu::insert {
namespace {

using namespace std::chrono_literals;
using core::InsertOutcome;

constexpr std::string_view kSaveFailed = "could not save the clipboard";
constexpr std::string_view kSecretClipboard = "the clipboard holds a password, which is not kept";

bool same_key(const KeyStroke& a, const KeyStroke& b) {
  return a.key == b.key && (a.key != KeyStroke::Key::Char || a.ch == b.ch);
}

}  // namespace

std::chrono::milliseconds restore_pause(std::chrono::milliseconds restore_delay, std::size_t chars) {
  return restore_delay + std::chrono::milliseconds(std::min<std::size_t>(chars / 20, 600));
}

std::vector<KeyStroke> typing_events(std::string_view text, bool terminal) {
  std::vector<KeyStroke> events;
  events.reserve(text.size() * 2);
  auto press = [&](KeyStroke::Key key, char32_t ch) {
    events.push_back({key, ch, true});
    events.push_back({key, ch, false});
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::decode_utf8(text, pos);
    if (c == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    if (terminal && (c == U'\r' || c == U'\n' || c == U'\t')) {
      press(KeyStroke::Key::Char, U' ');
    } else if (c == U'\r' || c == U'\n') {
      press(KeyStroke::Key::Return, 0);
    } else if (c == U'\t') {
      press(KeyStroke::Key::Tab, 0);
    } else {
      press(KeyStroke::Key::Char, c);
    }
  }
  return events;
}

std::vector<KeyStroke> releases_for(std::span<const KeyStroke> sent) {
  std::vector<KeyStroke> held;
  for (const KeyStroke& e : sent) {
    if (e.down) {
      if (std::none_of(held.begin(), held.end(), [&](const KeyStroke& h) { return same_key(h, e); })) {
        held.push_back(e);
      }
    } else {
      std::erase_if(held, [&](const KeyStroke& h) { return same_key(h, e); });
    }
  }
  std::reverse(held.begin(), held.end());
  for (KeyStroke& e : held) e.down = false;
  return held;
}

WindowsInserter::WindowsInserter(InserterPlatform platform, InserterSettings settings)
    : platform_(std::move(platform)), settings_(settings) {}

void WindowsInserter::prepare() { platform_.focus->look_ahead(); }

bool WindowsInserter::send_all(std::span<const KeyStroke> events) {
  const std::size_t accepted = platform_.keyboard->send(events);
  if (accepted >= events.size()) return true;
  // A key left down would turn what follows into shortcuts.
  const auto releases = releases_for(events.first(accepted));
  if (!releases.empty()) platform_.keyboard->send(releases);
  return false;
}

void WindowsInserter::clear_modifiers(std::string_view still_held) {
  const core::Instant wait_start = platform_.clock->now();
  while (platform_.modifiers->any_held()) {
    if (platform_.clock->now() - wait_start >= settings_.modifier_wait) {
      core::log::debug(kLogTarget, still_held);
      // A key sent with Ctrl, Alt or the logo key down is a shortcut of the
      // window or of the window manager.
      platform_.modifiers->release_held();
      return;
    }
    platform_.sleeper->sleep(10ms);
  }
}

core::Result<InsertOutcome> WindowsInserter::type_text(std::string_view text, bool terminal) {
  clear_modifiers("modifier keys still held; typing anyway");
  const std::vector<KeyStroke> events = typing_events(text, terminal);
  const std::span<const KeyStroke> all(events);
  for (std::size_t at = 0; at < all.size(); at += kTypingBatch) {
    const auto batch = all.subspan(at, std::min(kTypingBatch, all.size() - at));
    if (!send_all(batch)) {
      platform_.keyboard->end_typing();
      return core::fail(core::CoreError::insert(std::string(kBlockedInput)));
    }
    platform_.sleeper->sleep(2ms);
  }
  platform_.keyboard->end_typing();
  return InsertOutcome::typed();
}

core::Result<InsertOutcome> WindowsInserter::insert(std::string_view text) {
  if (text.empty()) return InsertOutcome::typed();

  // There is no elevation on this desktop: the check of other systems never blocks.

  const FocusInfo focus = platform_.focus->probe(kProbeWait).value_or(FocusInfo{});
  if (focus.password == Tristate::Yes) return InsertOutcome::blocked(std::string(kPasswordDetail));
  if (focus.read_only == Tristate::Yes) {
    if (auto set = platform_.clipboard->set_text(text); !set) return core::fail(core::CoreError::insert(set.error()));
    return InsertOutcome::clipboard_only();
  }
  if (focus.terminal || !settings_.prefer_paste) return type_text(text, focus.terminal);

  auto fall_back = [&](std::string_view why) {
    core::log::warn(kLogTarget, "paste failed, typing instead", {{"error", why}});
    return type_text(text, false);
  };

  // A clipboard that cannot be saved is left alone: pasting would lose it.
  std::optional<SavedClipboard> saved;
  if (settings_.restore_clipboard) {
    auto got = platform_.clipboard->save();
    if (!got) return fall_back(kSaveFailed);
    if (got->secret) return fall_back(kSecretClipboard);
    saved = std::move(*got);
  }

  if (auto set = platform_.clipboard->set_text(text); !set) return fall_back(set.error());

  clear_modifiers("modifier keys still held; pasting anyway");

  using Key = KeyStroke::Key;
  const KeyStroke paste[] = {{Key::Control, 0, true}, {Key::V, 0, true}, {Key::V, 0, false}, {Key::Control, 0, false}};
  const bool pasted = send_all(paste);

  platform_.sleeper->sleep(restore_pause(settings_.restore_delay, core::count_scalars(text)));

  if (saved) {
    if (auto restored = platform_.clipboard->restore(*saved); !restored) {
      core::log::warn(kLogTarget, "could not restore the clipboard", {{"error", restored.error()}});
    }
  }
  if (pasted) return InsertOutcome::pasted();
  return fall_back(kBlockedInput);
}

}  // namespace mu::insert
