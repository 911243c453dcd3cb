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

#include "mu/core/records.h"
#include "mu/store/rows.h"
#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/commands/dispatch.h"
#include "murmel/commands/documents.h"

namespace murmel::commands {

// Row limits of the history and receipt lists.
inline constexpr std::uint64_t kDefaultListLimit = 200;
inline constexpr std::uint64_t kMaxListLimit = 1000;
std::uint64_t list_limit(std::optional<std::uint64_t> limit);

// Blank: nothing left after Unicode white space is removed at both ends.
bool is_blank(std::string_view text);

// JSON forms, keys in the order the pages expect.
Json to_json(const mu::core::DictionaryEntry& entry);
Json to_json(const mu::core::Snippet& snippet);
Json to_json(const mu::store::Note& note);
Json to_json(const mu::store::NoteVersion& version);
Json to_json(const mu::store::MeetingRecord& meeting);
Json to_json(const mu::store::MeetingSegment& segment);
Json to_json(const mu::store::MeetingDetail& detail);
Json to_json(const mu::store::Receipt& receipt);
// The same forms straight as reply text.
std::string json_text(const std::vector<mu::store::HistoryEntry>& rows);
std::string json_text(const mu::store::MeetingDetail& detail);

// An empty object or array with room for `n` members.
Json object_of(std::size_t fields);
Json array_of(std::size_t items);

template <class T>
Json json_list(const std::vector<T>& rows) {
  Json list = array_of(rows.size());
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
// The "entry" and "snippet" records: {heard, written} and {trigger, body}.
std::expected<mu::core::DictionaryEntry, std::string> read_dictionary_entry(const nlohmann::json& value);
std::expected<mu::core::Snippet, std::string> read_snippet(const nlohmann::json& value);
std::expected<void, mu::core::CoreError> reload_text_rules(AppState& state);
Outcome get_dictionary_body(AppState& state);
Outcome upsert_dictionary_body(AppState& state, const mu::core::DictionaryEntry& entry);
Outcome remove_dictionary_body(AppState& state, std::string_view heard);
Outcome get_snippets_body(AppState& state);
Outcome upsert_snippet_body(AppState& state, const mu::core::Snippet& snippet);
Outcome remove_snippet_body(AppState& state, std::string_view trigger);
TextOutcome get_history_body(AppState& state, const std::optional<std::string>& query,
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

// The table's bodies: each reads its arguments, then runs the body above or
// its own.
Outcome get_dictionary(Call& call);
Outcome upsert_dictionary(Call& call);
Outcome remove_dictionary(Call& call);
Outcome get_snippets(Call& call);
Outcome upsert_snippet(Call& call);
Outcome remove_snippet(Call& call);
TextOutcome get_history(Call& call);
Outcome delete_history(Call& call);
Outcome clear_history(Call& call);
Outcome list_notes(Call& call);
Outcome create_note(Call& call);
Outcome update_note(Call& call);
Outcome delete_note(Call& call);
Outcome note_versions(Call& call);
Outcome restore_note_version(Call& call);

// Meetings.
// Characters of a title kept in an export name; then bytes, so that
// "{stem} (1000).md" fits a file name.
inline constexpr std::size_t kStemCharacters = 80;
inline constexpr std::size_t kStemBytes = 255 - std::string_view(" (1000).md").size();
inline constexpr int kMaxExportNumber = 1000;
std::string export_file_stem(std::string_view title, std::int64_t id);
std::expected<mu::store::MeetingDetail, std::string> load_meeting_with_segments(AppState& state, std::int64_t id);
// Writes "{stem}.md", else the first free "{stem} (n).md" up to 1000, each
// created exclusively; the path written.
std::expected<std::string, std::string> write_export(const std::filesystem::path& folder, const std::string& stem,
                                                     std::string_view text);
// "file://" and the path, percent-encoded.
std::string file_uri(std::string_view path);
Outcome meeting_start(Call& call);
Outcome meeting_stop(Call& call);
Outcome list_meetings(Call& call);
TextOutcome get_meeting(Call& call);
Outcome rename_meeting(Call& call);
Outcome rename_speaker(Call& call);
Outcome delete_meeting(Call& call);
Outcome summarize_meeting(Call& call);
Outcome meeting_markdown_text(Call& call);
Outcome export_meeting(Call& call);
Outcome reveal_path(Call& call);

// Online service and privacy.
Outcome cloud_status(Call& call);
Outcome set_cloud_key(Call& call);
Outcome clear_cloud_key(Call& call);
Outcome test_cloud_connection(Call& call);
Outcome list_receipts(Call& call);
Outcome clear_receipts(Call& call);
Outcome wipe_all_data(Call& call);

}  // namespace murmel::commands
