/*
 * Turns session states, insertion outcomes and events into text, in two forms. core_event_json
 * builds one JSON object per event, choosing the layout by the event's type and leaning on small
 * helpers for strings, floats and enum names. The debug functions give capitalised names instead,
 * for logs and similar output.
 */
#include "mu/core/types.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mu/core/debug_escape.h"

namespace mu::core {
namespace {

// Merges several lambdas into one callable, from whose overloads std::visit picks by the type the
// variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A JSON string: quote, backslash and control characters escaped, the rest as UTF-8.
std::string json_string(std::string_view text) {
  // With the replace handler, malformed UTF-8 becomes U+FFFD; the default handler would throw. The
  // false argument leaves non-ASCII characters unescaped.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shortest text that reads back as the same float, always with a fraction
// or an exponent; null when not finite.
std::string json_float(float value) {
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  // 1.0f formats as "1" and becomes "1.0", while "0.25" and "1e+20" already carry a mark and stay
  // as they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string_view outcome_kind(InsertOutcome::Kind kind) {
  switch (kind) {
    case InsertOutcome::Kind::Pasted: return "pasted";
    case InsertOutcome::Kind::Typed: return "typed";
    case InsertOutcome::Kind::ClipboardOnly: return "clipboard_only";
    case InsertOutcome::Kind::Blocked: return "blocked";
  }
  // Reached only when kind holds a value outside the enum; with no default case, compilers can
  // warn about an enumerator left out above.
  return "pasted";
}

std::string_view state_text(SessionState state) {
  switch (state) {
    case SessionState::Idle: return "idle";
    case SessionState::Recording: return "recording";
    case SessionState::Transcribing: return "transcribing";
    case SessionState::Inserting: return "inserting";
    case SessionState::Meeting: return "meeting";
  }
  return "idle";
}

}  // namespace

std::string_view debug_name(SessionState state) {
  switch (state) {
    case SessionState::Idle: return "Idle";
    case SessionState::Recording: return "Recording";
    case SessionState::Transcribing: return "Transcribing";
    case SessionState::Inserting: return "Inserting";
    case SessionState::Meeting: return "Meeting";
  }
  return "Idle";
}

std::string_view debug_name(HotkeyEvent event) {
  switch (event) {
    case HotkeyEvent::Pressed: return "Pressed";
    case HotkeyEvent::Released: return "Released";
    case HotkeyEvent::Cancel: return "Cancel";
  }
  return "Pressed";
}

std::string InsertOutcome::debug() const {
  switch (kind) {
    case Kind::Pasted: return "Pasted";
    case Kind::Typed: return "Typed";
    case Kind::ClipboardOnly: return "ClipboardOnly";
    case Kind::Blocked: return "Blocked(" + debug_quote(detail) + ")";
  }
  return "Pasted";
}

// Keeps only the display text, so a listener can tell errors apart only by their message.
CoreEvent error_event(CoreError error) { return event::Error{error.display()}; }

std::string core_event_json(const CoreEvent& ev) {
  // Doubled braces in the fmt patterns print as single ones. There is no catch-all handler, so a
  // new event type fails to compile until it gets a layout here.
  return std::visit(
      Overloaded{
          [](const event::State& e) { return fmt::format(R"({{"type":"state","state":"{}"}})", state_text(e.state)); },
          [](const event::Level& e) { return fmt::format(R"({{"type":"level","level":{}}})", json_float(e.level)); },
          [](const event::Done& e) {
            // The object stays open here, as {"kind":"blocked" for instance, so that a detail can
            // be added before the closing brace.
            std::string outcome = fmt::format(R"({{"kind":"{}")", outcome_kind(e.outcome.kind));
            if (e.outcome.kind == InsertOutcome::Kind::Blocked) {
              outcome += R"(,"detail":)" + json_string(e.outcome.detail);
            }
            outcome += '}';
            return fmt::format(R"({{"type":"done","chars":{},"outcome":{},"latency_ms":{}}})", e.chars, outcome,
                               e.latency_ms);
          },
          [](const event::MeetingProgress& e) {
            return fmt::format(R"({{"type":"meeting_progress","meeting_id":{},"segments":{},"elapsed_ms":{}}})",
                               e.meeting_id, e.segments, e.elapsed_ms);
          },
          [](const event::MeetingEnded& e) {
            return fmt::format(R"({{"type":"meeting_ended","meeting_id":{},"segments":{},"duration_ms":{}}})",
                               e.meeting_id, e.segments, e.duration_ms);
          },
          [](const event::NoSpeech&) { return std::string(R"({"type":"no_speech"})"); },
          [](const event::Error& e) { return R"({"type":"error","message":)" + json_string(e.message) + "}"; },
      },
      ev);
}

}  // namespace mu::core
