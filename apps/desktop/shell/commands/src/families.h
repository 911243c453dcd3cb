#pragma once
// The bodies of the data commands (dictionary, snippets, history, notes,
// meetings, online service and privacy) over the state and arguments already
// read. Each gives the reply's JSON value or the error text.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "mu/core/records.h"
#include "mu/store/rows.h"
#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/commands/documents.h"

namespace murmel::commands {

using Json = nlohmann::ordered_json;
using Outcome = std::expected<Json, std::string>;

// Row limits of the history and receipt lists.
inline constexpr std::uint64_t kDefaultListLimit = 200;
inline constexpr std::uint64_t kMaxListLimit = 1000;
std::uint64_t list_limit(std::optional<std::uint64_t> limit);

// Blank: nothing left after Unicode white space is removed at both ends.
bool is_blank(std::string_view text);

// JSON forms, keys in the order the pages expect.
Json to_json(const mu::core::DictionaryEntry& entry);
Json to_json(const mu::core::Snippet& snippet);
Json to_json(const mu::store::HistoryEntry& entry);
Json to_json(const mu::store::Note& note);
Json to_json(const mu::store::NoteVersion& version);
Json to_json(const mu::store::MeetingRecord& meeting);
Json to_json(const mu::store::MeetingSegment& segment);
Json to_json(const mu::store::MeetingDetail& detail);
Json to_json(const mu::store::Receipt& receipt);

template <class T>
Json json_list(const std::vector<T>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(to_json(row));
  return list;
}

// A store result as a reply: its JSON form, or the error's display text.
template <class T>
Outcome reply_with(const mu::core::Result<T>& result) {
  if (!result) return std::unexpected(mu::core::error_text(result.error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else if constexpr (requires { json_list(*result); }) {
    return json_list(*result);
  } else {
    return to_json(*result);
  }
}

// A search text: none when absent or blank, else as received.
std::optional<std::string_view> search_filter(const std::optional<std::string>& query);

// Dictionary, snippets and history.
std::expected<void, mu::core::CoreError> reload_text_rules(AppState& state);
Outcome get_dictionary_body(AppState& state);
Outcome upsert_dictionary_body(AppState& state, const mu::core::DictionaryEntry& entry);
Outcome remove_dictionary_body(AppState& state, std::string_view heard);
Outcome get_snippets_body(AppState& state);
Outcome upsert_snippet_body(AppState& state, const mu::core::Snippet& snippet);
Outcome remove_snippet_body(AppState& state, std::string_view trigger);
Outcome get_history_body(AppState& state, const std::optional<std::string>& query,
                         std::optional<std::uint64_t> limit);
Outcome delete_history_body(AppState& state, std::int64_t id);
Outcome clear_history_body(AppState& state);

// Notes.
Outcome list_notes_body(AppState& state, const std::optional<std::string>& query);
Outcome create_note_body(AppState& state, const std::optional<std::string>& title,
                         const std::optional<std::string>& body);
Outcome update_note_body(AppState& state, std::int64_t id, std::string_view title, std::string_view body);
Outcome delete_note_body(AppState& state, std::int64_t id);
Outcome note_versions_body(AppState& state, std::int64_t id);
Outcome restore_note_version_body(AppState& state, std::int64_t version_id);

}  // namespace murmel::commands
