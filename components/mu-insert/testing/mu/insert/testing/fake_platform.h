#pragma once
// Scripted stand-ins for the inserter's platform, sharing one journal so that
// a test can check the order of what happened.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mu/core/testing/fake_clock.h"
#include "mu/insert/inserter.h"

namespace mu::insert::testing {

struct FakeDesktop {
  // What happened, in order: "probe", "save", "set_text", "release_modifiers",
  // "keys 4/4", "sleep 250", "restore", "end_typing".
  std::vector<std::string> journal;

  std::optional<FocusInfo> focus = FocusInfo{};
  std::expected<SavedClipboard, std::string> saved = SavedClipboard{};
  std::optional<std::string> set_text_error;
  std::optional<std::string> restore_error;
  bool still_owner = true;  // what restore finds

  std::optional<std::string> clipboard_text;  // the text set_text put there
  std::optional<SavedClipboard> restored;     // what restore was given

  // How many events each send accepts in turn (all when the list runs out).
  std::vector<std::size_t> accept;
  std::vector<KeyStroke> keys;  // every accepted event
  std::vector<std::vector<KeyStroke>> batches;  // every send, as given

  // Modifier keys are held until this much fake time has gone by, or until
  // released, which is when (counted from `started`).
  std::chrono::milliseconds modifiers_held_for{0};
  std::optional<std::chrono::milliseconds> modifiers_released_at;

  std::shared_ptr<core::testing::FakeClock> clock = std::make_shared<core::testing::FakeClock>();
  core::Instant started = clock->now();
  std::vector<std::chrono::milliseconds> sleeps;

  InserterPlatform platform();
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(FakeDesktop& d) : d_(d) {}
  std::expected<SavedClipboard, std::string> save() override {
    d_.journal.push_back("save");
    return d_.saved;
  }
  std::expected<void, std::string> set_text(std::string_view text) override {
    d_.journal.push_back("set_text");
    if (d_.set_text_error) return std::unexpected(*d_.set_text_error);
    d_.clipboard_text = std::string(text);
    return {};
  }
  std::expected<bool, std::string> restore(const SavedClipboard& saved) override {
    d_.journal.push_back("restore");
    if (d_.restore_error) return std::unexpected(*d_.restore_error);
    if (!d_.still_owner) return false;
    d_.restored = saved;
    return true;
  }

 private:
  FakeDesktop& d_;
};

class FakeKeyboard final : public Keyboard {
 public:
  explicit FakeKeyboard(FakeDesktop& d) : d_(d) {}
  std::size_t send(std::span<const KeyStroke> events) override {
    std::size_t n = events.size();
    if (next_ < d_.accept.size()) n = std::min(n, d_.accept[next_]);
    ++next_;
    d_.batches.emplace_back(events.begin(), events.end());
    d_.keys.insert(d_.keys.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
    d_.journal.push_back("keys " + std::to_string(n) + "/" + std::to_string(events.size()));
    return n;
  }
  void end_typing() override { d_.journal.push_back("end_typing"); }

 private:
  FakeDesktop& d_;
  std::size_t next_ = 0;
};

class FakeModifiers final : public ModifierState {
 public:
  explicit FakeModifiers(FakeDesktop& d) : d_(d) {}
  bool any_held() override { return !d_.modifiers_released_at && elapsed() < d_.modifiers_held_for; }
  void release_held() override {
    d_.journal.push_back("release_modifiers");
    if (any_held()) d_.modifiers_released_at = elapsed();
  }

 private:
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock->now() - d_.started);
  }
  FakeDesktop& d_;
};

class FakeFocusProbe final : public FocusProbe {
 public:
  explicit FakeFocusProbe(FakeDesktop& d) : d_(d) {}
  std::optional<FocusInfo> probe(std::chrono::milliseconds) override {
    d_.journal.push_back("probe");
    return d_.focus;
  }

 private:
  FakeDesktop& d_;
};

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeDesktop& d) : d_(d) {}
  void sleep(std::chrono::milliseconds duration) override {
    d_.sleeps.push_back(duration);
    // Short sleeps (the modifier polls, the typing gaps) stay out of the journal.
    if (duration.count() > 10) d_.journal.push_back("sleep " + std::to_string(duration.count()));
    d_.clock->advance(duration);
  }

 private:
  FakeDesktop& d_;
};

inline InserterPlatform FakeDesktop::platform() {
  InserterPlatform p;
  p.clipboard = std::make_unique<FakeClipboard>(*this);
  p.keyboard = std::make_unique<FakeKeyboard>(*this);
  p.modifiers = std::make_unique<FakeModifiers>(*this);
  p.focus = std::make_unique<FakeFocusProbe>(*this);
  p.clock = clock;
  p.sleeper = std::make_unique<FakeSleeper>(*this);
  return p;
}

}  // namespace mu::insert::testing
