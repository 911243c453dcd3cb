#pragma once
// Row readers: one result row, by column position in the order the statement
// selects, to one row type. Their special rules are the only places where a
// stored value is corrected rather than refused.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "connection.h"
#include "mu/core/records.h"
#include "mu/store/rows.h"

namespace mu::store::detail {

// Column types for columns().
using Text = std::string;
using OptionalText = std::optional<std::string>;
using Integer = std::int64_t;

template <class T>
Result<T> column(const Row& row, int index) {
  if constexpr (std::is_same_v<T, Integer>) {
    return row.integer(index);
  } else if constexpr (std::is_same_v<T, Text>) {
    return row.text(index);
  } else {
    static_assert(std::is_same_v<T, OptionalText>);
    return row.optional_text(index);
  }
}

template <class... T, std::size_t... I>
Result<std::tuple<T...>> columns(const Row& row, std::index_sequence<I...>) {
  std::tuple<Result<T>...> values{column<T>(row, static_cast<int>(I))...};
  std::optional<CoreError> error;
  ((error = error ? error : (std::get<I>(values) ? std::nullopt : std::optional(std::get<I>(values).error()))), ...);
  if (error) return fail(std::move(*error));
  return std::tuple<T...>{std::move(*std::get<I>(values))...};
}

// Columns 0, 1, ... of the row as the given types; the first failure in column order.
template <class... T>
Result<std::tuple<T...>> columns(const Row& row) {
  return columns<T...>(row, std::index_sequence_for<T...>{});
}

// id, title, body, created_at, updated_at
Result<Note> note_from_row(const Row& row);
// id, note_id, body, created_at
Result<NoteVersion> version_from_row(const Row& row);
// Two text columns.
Result<std::pair<std::string, std::string>> pair_from_row(const Row& row);
// id, created_at, text, speech_ms (negative reads as 0), model_id
Result<HistoryEntry> history_from_row(const Row& row);
// id, title, started_at, duration_ms, status, summary, action_items, segment
// count: negative numbers read as 0; a status other than exactly "recording" is
// Done; NULL summary is absent; unreadable action items are none.
Result<MeetingRecord> meeting_from_row(const Row& row);
// start_ms (negative reads as 0), speaker (NULL is absent), text
Result<MeetingSegment> segment_from_row(const Row& row);
// id, created_at, kind (other than exactly "speech" is Text), destination,
// bytes (negative reads as 0), details (unreadable is none), ok (any non-zero)
Result<Receipt> receipt_from_row(const Row& row);
// The first column as an integer, or as text.
Result<std::int64_t> integer_from_row(const Row& row);
Result<std::string> text_from_row(const Row& row);

// A JSON array whose elements are all strings, with nothing but JSON white
// space around it; anything else reads as an empty list.
std::vector<std::string> read_json_list(std::string_view text);
// A compact JSON array of strings; ill-formed UTF-8 is written as U+FFFD.
std::string write_json_list(const std::vector<std::string>& items);

}  // namespace mu::store::detail
