#include <algorithm>

#include "families.h"
#include "mu/core/unicode.h"

namespace murmel::commands {
namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::uint64_t list_limit(std::optional<std::uint64_t> limit) {
  return limit ? std::min(*limit, kMaxListLimit) : kDefaultListLimit;
}

bool is_blank(std::string_view text) { return mu::core::trim_whitespace(text).empty(); }

Json to_json(const mu::core::DictionaryEntry& entry) {
  Json j;
  j["heard"] = entry.heard;
  j["written"] = entry.written;
  return j;
}

Json to_json(const mu::core::Snippet& snippet) {
  Json j;
  j["trigger"] = snippet.trigger;
  j["body"] = snippet.body;
  return j;
}

Json to_json(const mu::store::HistoryEntry& entry) {
  Json j;
  j["id"] = entry.id;
  j["created_at"] = entry.created_at;
  j["text"] = entry.text;
  j["speech_ms"] = entry.speech_ms;
  j["model_id"] = entry.model_id;
  return j;
}

Json to_json(const mu::store::Note& note) {
  Json j;
  j["id"] = note.id;
  j["title"] = note.title;
  j["body"] = note.body;
  j["created_at"] = note.created_at;
  j["updated_at"] = note.updated_at;
  return j;
}

Json to_json(const mu::store::NoteVersion& version) {
  Json j;
  j["id"] = version.id;
  j["note_id"] = version.note_id;
  j["body"] = version.body;
  j["created_at"] = version.created_at;
  return j;
}

Json to_json(const mu::store::MeetingRecord& meeting) {
  Json j;
  j["id"] = meeting.id;
  j["title"] = meeting.title;
  j["started_at"] = meeting.started_at;
  j["duration_ms"] = meeting.duration_ms;
  j["status"] = mu::store::stored_text(meeting.status);
  j["summary"] = text_or_null(meeting.summary);
  j["action_items"] = meeting.action_items;
  j["segments"] = meeting.segments;
  return j;
}

Json to_json(const mu::store::MeetingSegment& segment) {
  Json j;
  j["start_ms"] = segment.start_ms;
  j["speaker"] = text_or_null(segment.speaker);
  j["text"] = segment.text;
  return j;
}

Json to_json(const mu::store::MeetingDetail& detail) {
  Json j;
  j["meeting"] = to_json(detail.meeting);
  j["segments"] = Json::array();
  for (const auto& segment : detail.segments) j["segments"].push_back(to_json(segment));
  return j;
}

Json to_json(const mu::store::Receipt& receipt) {
  Json j;
  j["id"] = receipt.id;
  j["created_at"] = receipt.created_at;
  j["kind"] = mu::store::stored_text(receipt.kind);
  j["destination"] = receipt.destination;
  j["bytes"] = receipt.bytes;
  j["details"] = receipt.details;
  j["ok"] = receipt.ok;
  return j;
}

}  // namespace murmel::commands
