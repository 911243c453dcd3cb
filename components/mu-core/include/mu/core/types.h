#pragma once
// The engine's vocabulary: session states, hotkey events, insertion outcomes,
// the events the worker reports, the commands it takes and the records passed
// through its ports.
//
// Audio in the engine is mono, 16,000 samples per second, 32-bit float samples
// nominally in [-1, 1]; positions are unsigned 64-bit sample indices (16 per ms).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mu/core/channel.h"
#include "mu/core/error.h"
#include "mu/core/settings.h"

namespace mu::core {

inline constexpr std::uint32_t kSampleRate = 16'000;
inline constexpr std::uint64_t kSamplesPerMs = 16;

enum class SessionState : std::uint8_t { Idle, Recording, Transcribing, Inserting, Meeting };
// "Idle", "Recording", "Transcribing", "Inserting", "Meeting".
std::string_view debug_name(SessionState state);

enum class HotkeyEvent : std::uint8_t { Pressed, Released, Cancel };
// "Pressed", "Released", "Cancel".
std::string_view debug_name(HotkeyEvent event);

struct InsertOutcome {
  enum class Kind : std::uint8_t { Pasted, Typed, ClipboardOnly, Blocked };

  Kind kind = Kind::Pasted;
  std::string detail;  // only for Blocked: why the insertion was refused

  static InsertOutcome pasted() { return {Kind::Pasted, {}}; }
  static InsertOutcome typed() { return {Kind::Typed, {}}; }
  static InsertOutcome clipboard_only() { return {Kind::ClipboardOnly, {}}; }
  static InsertOutcome blocked(std::string detail) { return {Kind::Blocked, std::move(detail)}; }

  // "Pasted", "Typed", "ClipboardOnly", or Blocked("<detail>").
  std::string debug() const;
  bool operator==(const InsertOutcome&) const = default;
};

namespace event {
struct State {
  SessionState state;
  bool operator==(const State&) const = default;
};
struct Level {
  float level;  // [0, 1]
  bool operator==(const Level&) const = default;
};
struct Done {
  std::uint64_t chars;       // scalar values handed to the inserter
  InsertOutcome outcome;
  std::uint64_t latency_ms;  // from the start of finishing to the history hand-over
  bool operator==(const Done&) const = default;
};
struct MeetingProgress {
  std::int64_t meeting_id;
  std::uint64_t segments;
  std::uint64_t elapsed_ms;
  bool operator==(const MeetingProgress&) const = default;
};
struct MeetingEnded {
  std::int64_t meeting_id;
  std::uint64_t segments;
  std::uint64_t duration_ms;
  bool operator==(const MeetingEnded&) const = default;
};
struct NoSpeech {
  bool operator==(const NoSpeech&) const = default;
};
struct Error {
  std::string message;  // a CoreError's display form
  bool operator==(const Error&) const = default;
};
}  // namespace event

using CoreEvent = std::variant<event::State, event::Level, event::Done, event::MeetingProgress,
                               event::MeetingEnded, event::NoSpeech, event::Error>;

// The Error event of an error, whose message is the error's display form.
CoreEvent error_event(CoreError error);

// The user interface's form of an event: one compact JSON object whose first
// member is "type" ("state", "level", "done", "meeting_progress",
// "meeting_ended", "no_speech", "error").
std::string core_event_json(const CoreEvent& event);

namespace command {
struct HotkeyInput {
  HotkeyEvent event;
};
struct UpdateSettings {
  Settings settings;
};
struct ReloadModel {};
struct StartMeeting {
  std::string title;
  Sender<Result<std::int64_t>> reply;  // one slot: the new meeting's id or the error
};
struct StopMeeting {};
struct Shutdown {};
}  // namespace command

using WorkerCommand = std::variant<command::HotkeyInput, command::UpdateSettings, command::ReloadModel,
                                   command::StartMeeting, command::StopMeeting, command::Shutdown>;

struct ModelRequest {
  std::string model_id;                 // catalogue id of the speech model
  std::optional<std::string> language;  // a language code, or none
  bool operator==(const ModelRequest&) const = default;
};

struct Transcript {
  std::string text;                     // untrimmed
  std::optional<std::string> language;  // what the recogniser detected
  bool operator==(const Transcript&) const = default;
};

struct CleanRequest {
  std::optional<std::string> language;
  CleanupOptions cleanup;
  bool operator==(const CleanRequest&) const = default;
};

struct HistoryRecord {
  std::string text;      // the inserted text without trailing white space
  std::string model_id;  // the settings' model_id at the time
  std::uint64_t speech_ms = 0;
  bool operator==(const HistoryRecord&) const = default;
};

// Sample indices into the segmented buffer; end exclusive, start < end.
struct SpeechSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SpeechSpan&) const = default;
};

}  // namespace mu::core
