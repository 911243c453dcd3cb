#pragma once
// Spoken phrases for the roads: synthesised by espeak-ng, turned by sox into
// the raw 16 kHz mono 16-bit samples the virtual microphone's feed sink takes,
// and played into a sink of the private sound server in real time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "mu/hotkey/testing/x_keyboard.h"

namespace murmel::roads {

struct Phrase {
  std::filesystem::path raw;  // s16le, 16,000 Hz, mono
  std::filesystem::path wav;  // the same samples with a header
  std::chrono::milliseconds length{0};
};

// Speaks `text` into files under `dir` named after `name`. When `pad_to` is
// longer than the speech, silence follows it up to that length.
std::expected<Phrase, std::string> make_phrase(const std::filesystem::path& dir, const std::string& name,
                                               const std::string& text,
                                               std::chrono::milliseconds pad_to = std::chrono::milliseconds(0));

// The phrase's samples as the program hears them: floats in [-1, 1].
std::vector<float> phrase_samples(const Phrase& phrase);

// Plays the phrase into `sink` (pacat, in real time, like a microphone
// hears a speaker); the player's process id, or the failure.
std::expected<pid_t, std::string> play_into(const std::string& sink, const Phrase& phrase);
// Waits for a player started by play_into; whether it ended cleanly by the deadline.
bool wait_player(pid_t pid, std::chrono::milliseconds wait);

// The keys of the default dictation shortcut, Ctrl+Win, as X keysyms.
inline constexpr std::uint32_t kControlL = 0xffe3;
inline constexpr std::uint32_t kSuperL = 0xffeb;

struct HeldDictation {
  // Taken as the keys went down, and just before they went up: whatever the
  // program does on the release comes after `released`.
  std::chrono::steady_clock::time_point pressed, released;
};
// Holds the default shortcut through the user's keyboard while the phrase
// plays into `sink`, and `tail` after it, as a speaker lets go.
std::expected<HeldDictation, std::string> hold_and_speak(
    mu::hotkey::testing::UserKeyboard& keyboard, const std::string& sink, const Phrase& phrase,
    std::chrono::milliseconds tail = std::chrono::milliseconds(300));

// A recording client whose executable is a copy of pacat named `exe_name`
// (so /proc/PID/exe names it), recording from `source` into nothing.
class NamedRecorder {
 public:
  static std::expected<NamedRecorder, std::string> start(const std::filesystem::path& dir, const std::string& exe_name,
                                                         const std::string& source);
  NamedRecorder(NamedRecorder&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  NamedRecorder& operator=(NamedRecorder&&) = delete;
  ~NamedRecorder();
  pid_t pid() const { return pid_; }
  void stop();

 private:
  explicit NamedRecorder(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace murmel::roads
