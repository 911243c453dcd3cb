/*
 * Turns one query result row into a typed record, or into the error of the first column that can't
 * be read. The record readers ask columns() for the expected types by position, so their type
 * lists must match the column order of the SELECT that feeds them; map() then builds the record
 * from the resulting tuple. Single-value queries use the two readers that look at column 0 alone.
 * The JSON helpers let a list of strings live in one text column, and the meeting and receipt
 * readers depend on the reading half.
 */
#include "rows.h"

#include <nlohmann/json.hpp>

namespace mu::store::detail {

Result<Note> note_from_row(const Row& row) {
  return map(columns<Integer, Text, Text, Integer, Integer>(row), [](auto&& c) {
    // The names refer to the tuple's own elements, so the moves below take the strings out of the
    // tuple instead of copying them.
    auto& [id, title, body, created_at, updated_at] = c;
    return Note{id, std::move(title), std::move(body), created_at, updated_at};
  });
}

Result<NoteVersion> version_from_row(const Row& row) {
  return map(columns<Integer, Integer, Text, Integer>(row), [](auto&& c) {
    auto& [id, note_id, body, created_at] = c;
    return NoteVersion{id, note_id, std::move(body), created_at};
  });
}

Result<std::pair<std::string, std::string>> pair_from_row(const Row& row) {
  return map(columns<Text, Text>(row), [](auto&& c) {
    auto& [first, second] = c;
    return std::pair(std::move(first), std::move(second));
  });
}

Result<HistoryEntry> history_from_row(const Row& row) {
  return map(columns<Integer, Integer, Text, Integer, Text>(row), [](auto&& c) {
    auto& [id, created_at, text, speech_ms, model_id] = c;
    // The column is a signed integer while the field has no sign, so a stored -5 becomes 0 instead
    // of wrapping to a huge duration.
    return HistoryEntry{id, created_at, std::move(text), non_negative(speech_ms), std::move(model_id)};
  });
}

Result<MeetingRecord> meeting_from_row(const Row& row) {
  return map(columns<Integer, Text, Integer, Integer, Text, OptionalText, Text, Integer>(row), [](auto&& c) {
    auto& [id, title, started_at, duration_ms, status, summary, action_items, segments] = c;
    return MeetingRecord{id,
                         std::move(title),
                         started_at,
                         non_negative(duration_ms),
                         status == "recording" ? MeetingStatus::Recording : MeetingStatus::Done,
                         std::move(summary),
                         read_json_list(action_items),
                         non_negative(segments)};
  });
}

Result<MeetingSegment> segment_from_row(const Row& row) {
  return map(columns<Integer, OptionalText, Text>(row), [](auto&& c) {
    auto& [start_ms, speaker, text] = c;
    return MeetingSegment{non_negative(start_ms), std::move(speaker), std::move(text)};
  });
}

Result<Receipt> receipt_from_row(const Row& row) {
  return map(columns<Integer, Integer, Text, Text, Integer, Text, Integer>(row), [](auto&& c) {
    auto& [id, created_at, kind, destination, bytes, details, ok] = c;
    return Receipt{id,
                   created_at,
                   kind == "speech" ? ReceiptKind::Speech : ReceiptKind::Text,
                   std::move(destination),
                   non_negative(bytes),
                   read_json_list(details),
                   ok != 0};
  });
}

Result<std::int64_t> integer_from_row(const Row& row) { return row.integer(0); }
Result<std::string> text_from_row(const Row& row) { return row.text(0); }

std::vector<std::string> read_json_list(std::string_view text) {
  // The parser skips a leading byte-order mark and stops at a NUL byte, taking
  // what follows for the end of the text; either is a character outside the array.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return {};
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> items;
  // With exceptions off, malformed text parses to a discarded value, which is no array either, so
  // bad syntax and a valid non-array such as {} both end here.
  if (!value.is_array()) return items;
  items.reserve(value.size());
  for (const auto& element : value) {
    // One wrong element drops the whole list: ["a", 1] gives an empty list, not just "a".
    if (!element.is_string()) return {};
    items.push_back(element.get<std::string>());
  }
  return items;
}

std::string write_json_list(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [], where a default json value
  // would be written as null.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(item);
  // The library's default handler throws on ill-formed UTF-8; replacing keeps such text from
  // failing the write.
  return array.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mu::store::detail
