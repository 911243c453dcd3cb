/*
 * Turns a CoreError into text in two forms. The display form puts a phrase chosen by the error's
 * kind before the message, while the debug form shows the kind's name and the quoted message.
 * Stopped is the exception in both: its message is left out.
 */
#include "mu/core/error.h"

#include "mu/core/debug_escape.h"

namespace mu::core {
namespace {

// Each prefix for a kind with a message ends in ": ", so display() can append the message
// directly.
std::string_view prefix(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::Audio: return "microphone problem: ";
    case CoreError::Kind::Model: return "speech model unavailable: ";
    case CoreError::Kind::Transcription: return "transcription failed: ";
    case CoreError::Kind::Insert: return "could not insert text: ";
    case CoreError::Kind::Hotkey: return "hotkey problem: ";
    case CoreError::Kind::Store: return "storage problem: ";
    case CoreError::Kind::Config: return "invalid setting: ";
    case CoreError::Kind::Stopped: return "";
  }
  return "";
}

}  // namespace

std::string_view kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::Audio: return "Audio";
    case CoreError::Kind::Model: return "Model";
    case CoreError::Kind::Transcription: return "Transcription";
    case CoreError::Kind::Insert: return "Insert";
    case CoreError::Kind::Hotkey: return "Hotkey";
    case CoreError::Kind::Store: return "Store";
    case CoreError::Kind::Config: return "Config";
    case CoreError::Kind::Stopped: return "Stopped";
  }
  // Reached only by a value outside the enumeration.
  return "Stopped";
}

std::string CoreError::display() const {
  if (kind == Kind::Stopped) return "dictation engine is not running";
  std::string out(prefix(kind));
  out += message;
  return out;
}

// An Audio error with the message "no device" gives Audio("no device"), and Stopped gives just its
// name.
std::string CoreError::debug() const {
  std::string out(kind_name(kind));
  if (kind == Kind::Stopped) return out;
  out += '(';
  out += debug_quote(message);
  out += ')';
  return out;
}

}  // namespace mu::core
