#pragma once
// The local store: one SQLite database file holding the settings document, the
// dictionary, the snippets, the dictation history, notes with their versions,
// meetings with their segments and the privacy receipts.
//
// Every operation takes the handle's one lock for all of its statements, so
// operations are atomic with respect to each other and the handle may be used
// from any thread. Failures are CoreError::Store carrying the database's own
// message, with no prefix; the store's own messages are "note <id> does not
// exist" and "meeting <id> does not exist".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/error.h"
#include "mu/core/records.h"
#include "mu/core/settings.h"
#include "mu/core/types.h"
#include "mu/store/rows.h"

namespace mu::store {

namespace detail {
class Connection;
}

using core::Result;

// The schema version that open_store brings a database to.
inline constexpr std::int32_t kSchemaVersion = 4;
// Versions kept per note; receipts kept in all.
inline constexpr std::int64_t kMaxNoteVersions = 50;
inline constexpr std::int64_t kMaxReceipts = 2000;
// The settings row, and the row that keeps a stored document the settings
// reader refused until the user deals with it (a save replaces only the first).
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kUnreadableSettingsKey = "settings.unreadable";

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Settings. The defaults when no document is stored. A stored document the
  // reader refuses also gives the defaults, with a warning; its text is first
  // copied to the row kUnreadableSettingsKey so that the next save cannot lose it.
  Result<core::Settings> load_settings();
  // Stores serialize_settings(settings) as the one settings document.
  Result<void> save_settings(const core::Settings& settings);

  // Dictionary and snippets, in the order their keys were first added. Keys are
  // trimmed and compare without regard to the case of ASCII letters: an upsert of
  // an existing key replaces only the second text and keeps the row's place.
  Result<std::vector<core::DictionaryEntry>> list_dictionary();
  Result<void> upsert_dictionary(const core::DictionaryEntry& entry);
  // True when an entry was deleted.
  Result<bool> remove_dictionary(std::string_view heard);
  Result<std::vector<core::Snippet>> list_snippets();
  Result<void> upsert_snippet(const core::Snippet& snippet);
  Result<bool> remove_snippet(std::string_view trigger);

  // History.
  Result<void> add_history(const core::HistoryRecord& record);
  // Entries whose text contains the query literally (ASCII letters without
  // regard to case; every entry when the query is absent or empty), newest
  // first, at most `limit`.
  Result<std::vector<HistoryEntry>> search_history(std::optional<std::string_view> query, std::uint64_t limit);
  // Deleting an id that does not exist is no error.
  Result<void> delete_history(std::int64_t id);
  Result<void> clear_history();
  // The HistorySink operation: add_history, with a failure logged and dropped.
  void record_dictation(core::HistoryRecord record);

  // Empties every table, one table after the other (not one transaction: a
  // failure leaves the tables before it emptied), with secure deletion, then
  // rebuilds the file and empties the write-ahead log.
  Result<void> wipe_all();

  // Notes. Titles are trimmed; bodies are stored as given.
  Result<Note> create_note(std::string_view title, std::string_view body);
  Result<Note> get_note(std::int64_t id);
  // Notes whose title or body contains the text literally (all when it is absent
  // or empty), the most recently updated first, then the highest id.
  Result<std::vector<Note>> list_notes(std::optional<std::string_view> search);
  // Replaces title and body and sets updated_at, all or nothing. A non-empty
  // body that changes is kept as a version; a note keeps its 50 newest versions.
  Result<Note> update_note(std::int64_t id, std::string_view title, std::string_view body);
  // Deletes the note with its versions; a missing note is no error.
  Result<void> delete_note(std::int64_t id);
  // Newest first.
  Result<std::vector<NoteVersion>> note_versions(std::int64_t note_id);
  // Gives the version's note that version's body through update_note; the
  // version stays listed. A missing version fails with "Query returned no rows".
  Result<Note> restore_note_version(std::int64_t version_id);

  // Meetings. Titles and new speaker names are trimmed.
  Result<std::int64_t> start_meeting(std::string_view title);
  // A segment of a meeting that does not exist is refused.
  Result<void> add_segment(std::int64_t meeting_id, std::uint64_t start_ms, std::optional<std::string_view> speaker,
                           std::string_view text);
  // Marks the meeting done with its length; a missing meeting is no error.
  Result<void> finish_meeting(std::int64_t meeting_id, std::uint64_t duration_ms);
  // Marks every meeting still recording as done, with the start of its last
  // segment (0 without segments) as its duration. For start-up.
  Result<void> close_interrupted_meetings();
  Result<MeetingRecord> get_meeting(std::int64_t meeting_id);
  // The latest start first, then the highest id.
  Result<std::vector<MeetingRecord>> list_meetings();
  // By start, then in insertion order; empty for a missing meeting.
  Result<std::vector<MeetingSegment>> meeting_segments(std::int64_t meeting_id);
  // A missing meeting is no error.
  Result<void> rename_meeting(std::int64_t meeting_id, std::string_view title);
  // Relabels the meeting's segments whose speaker equals old_name exactly.
  Result<void> rename_speaker(std::int64_t meeting_id, std::string_view old_name, std::string_view new_name);
  // Replaces the meeting's summary and action items; a missing meeting fails.
  Result<void> set_meeting_notes(std::int64_t meeting_id, std::string_view summary,
                                 const std::vector<std::string>& action_items);
  // Deletes the meeting with its segments; a missing meeting is no error.
  Result<void> delete_meeting(std::int64_t meeting_id);

  // The MeetingSink operations. open_meeting is start_meeting; the other two
  // log a failure and drop it, so that the recording goes on.
  Result<std::int64_t> open_meeting(std::string_view title);
  void append_segment(std::int64_t meeting_id, std::uint64_t start_ms, std::optional<std::string> speaker,
                      std::string text);
  void close_meeting(std::int64_t meeting_id, std::uint64_t duration_ms);

  // Privacy receipts. add_receipt stores the receipt and then keeps only the
  // newest 2000; when that pruning fails the receipt stays and the failure is
  // returned.
  Result<void> add_receipt(const NewReceipt& receipt);
  Result<std::uint64_t> count_receipts();
  // Newest first, at most `limit`.
  Result<std::vector<Receipt>> list_receipts(std::uint64_t limit);
  Result<void> clear_receipts();

 private:
  friend Result<std::unique_ptr<Database>> open_store(const std::filesystem::path& path);
  explicit Database(std::unique_ptr<detail::Connection> connection);

  Result<void> update_note_locked(std::int64_t id, std::string_view title, std::string_view body);

  std::mutex lock_;
  std::unique_ptr<detail::Connection> connection_;  // used only while lock_ is held
};

// Opens the database file (creating it and its folder when missing) in
// write-ahead mode with foreign keys on, and applies the missing migrations up
// to kSchemaVersion, each in its own transaction. A database of a newer version
// is used as it is. The path may also be an SQLite "file:" URI. The caller
// shares the handle through a shared pointer.
Result<std::unique_ptr<Database>> open_store(const std::filesystem::path& path);

}  // namespace mu::store
