/*
 * Pins the JSON text of core events and the debug names of states and hotkey events. Each JSON row
 * pairs an event with its complete text, and the comparison is by characters, so key order,
 * spacing and number format are part of the contract.
 */
#include "mu/core/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace mu::core {
namespace {

TEST(CoreEventJson, EveryAlternative) {
  struct Row {
    CoreEvent event;
    const char* json;
  };
  // The numbers show the format: a whole float keeps its ".0", 0.1f prints as 0.1 rather than its
  // longer double expansion, and NaN becomes null because JSON has no such number. The largest
  // 64-bit latency must appear with all its digits, so it cannot pass through a double. Quotes,
  // tabs and control characters are escaped, while é stays as it is.
  const Row rows[] = {
      {event::State{SessionState::Idle}, R"({"type":"state","state":"idle"})"},
      {event::State{SessionState::Transcribing}, R"({"type":"state","state":"transcribing"})"},
      {event::State{SessionState::Meeting}, R"({"type":"state","state":"meeting"})"},
      {event::Level{0.0f}, R"({"type":"level","level":0.0})"},
      {event::Level{1.0f}, R"({"type":"level","level":1.0})"},
      {event::Level{0.1f}, R"({"type":"level","level":0.1})"},
      {event::Level{1e-7f}, R"({"type":"level","level":1e-07})"},
      {event::Level{std::numeric_limits<float>::quiet_NaN()}, R"({"type":"level","level":null})"},
      {event::Done{12, InsertOutcome::pasted(), 340},
       R"({"type":"done","chars":12,"outcome":{"kind":"pasted"},"latency_ms":340})"},
      {event::Done{1, InsertOutcome::clipboard_only(), 0},
       R"({"type":"done","chars":1,"outcome":{"kind":"clipboard_only"},"latency_ms":0})"},
      {event::Done{0, InsertOutcome::blocked("password \"field\""), std::numeric_limits<std::uint64_t>::max()},
       R"({"type":"done","chars":0,"outcome":{"kind":"blocked","detail":"password \"field\""},)"
       R"("latency_ms":18446744073709551615})"},
      {event::MeetingProgress{-3, 2, 1000},
       R"({"type":"meeting_progress","meeting_id":-3,"segments":2,"elapsed_ms":1000})"},
      {event::MeetingEnded{7, 0, 5}, R"({"type":"meeting_ended","meeting_id":7,"segments":0,"duration_ms":5})"},
      {event::NoSpeech{}, R"({"type":"no_speech"})"},
      {event::Error{"a\tb\x01 é"}, "{\"type\":\"error\",\"message\":\"a\\tb\\u0001 é\"}"},
  };
  for (const Row& row : rows) EXPECT_EQ(core_event_json(row.event), row.json);
}

TEST(DebugNames, StatesAndHotkeyEvents) {
  EXPECT_EQ(debug_name(SessionState::Idle), "Idle");
  EXPECT_EQ(debug_name(SessionState::Inserting), "Inserting");
  EXPECT_EQ(debug_name(HotkeyEvent::Cancel), "Cancel");
}

}  // namespace
}  // namespace mu::core
