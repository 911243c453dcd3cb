#pragma once
// The one error type of the engine and of every component the engine calls.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mu::core {

struct CoreError {
  // The order is part of the contract: it is the variant's tag.
  enum class Kind : std::uint8_t { Audio, Model, Transcription, Insert, Hotkey, Store, Config, Stopped };

  Kind kind = Kind::Stopped;
  std::string message;  // empty for Stopped

  static CoreError audio(std::string m) { return {Kind::Audio, std::move(m)}; }
  static CoreError model(std::string m) { return {Kind::Model, std::move(m)}; }
  static CoreError transcription(std::string m) { return {Kind::Transcription, std::move(m)}; }
  static CoreError insert(std::string m) { return {Kind::Insert, std::move(m)}; }
  static CoreError hotkey(std::string m) { return {Kind::Hotkey, std::move(m)}; }
  static CoreError store(std::string m) { return {Kind::Store, std::move(m)}; }
  static CoreError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static CoreError stopped() { return {Kind::Stopped, {}}; }

  // What users see: "microphone problem: <message>", ..., or
  // "dictation engine is not running" for Stopped.
  std::string display() const;
  // For log records only: Audio("quoted \"message\""), or Stopped.
  std::string debug() const;

  bool operator==(const CoreError&) const = default;
};

// The name of the alternative: "Audio", "Model", ..., "Stopped".
std::string_view kind_name(CoreError::Kind kind);

// The display text of an error; the shell's form for command replies and events.
inline std::string error_text(const CoreError& error) { return error.display(); }

template <class T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

}  // namespace mu::core
