/*
 * Stores notes together with a limited number of earlier bodies for each. An update runs as one
 * transaction that saves the old body, prunes the oldest saved ones and writes the new text;
 * update_note holds the lock around it and rolls back on failure. Restoring a version is an
 * ordinary update with the old body, so it goes through the same steps. Titles are trimmed on the
 * way in, bodies are kept as given.
 */
#include <fmt/format.h>

#include "connection.h"
#include "mu/core/unicode.h"
#include "mu/store/database.h"
#include "rows.h"
#include "sql_util.h"

namespace mu::store {

using core::CoreError;
using core::fail;
using detail::done;

namespace {

constexpr std::string_view kReadNote = "SELECT id, title, body, created_at, updated_at FROM notes WHERE id = ?1";
constexpr std::string_view kCreateNote = "INSERT INTO notes (title, body) VALUES (?1, ?2)";
constexpr std::string_view kDeleteNote = "DELETE FROM notes WHERE id = ?1";
constexpr std::string_view kReadBody = "SELECT body FROM notes WHERE id = ?1";
constexpr std::string_view kKeepVersion = "INSERT INTO note_versions (note_id, body) VALUES (?1, ?2)";
// Keeps the newest ?2 versions of one note: with a limit of 3 and ids 4, 7, 9 and 12, row 4 goes.
// The inner query filters by note as well, or versions of other notes would use up the limit.
constexpr std::string_view kPruneVersions =
    "DELETE FROM note_versions WHERE note_id = ?1 AND id NOT IN\n"
    "                     (SELECT id FROM note_versions WHERE note_id = ?1 ORDER BY id DESC LIMIT ?2)";
// SQLite's clock sets updated_at, which moves the note to the front of the list.
constexpr std::string_view kWriteNote =
    "UPDATE notes SET title = ?2, body = ?3, updated_at = unixepoch() WHERE id = ?1";
constexpr std::string_view kNoteVersions =
    "SELECT id, note_id, body, created_at FROM note_versions\n"
    "                 WHERE note_id = ?1 ORDER BY id DESC";
// A version holds a body but no title, so the join fetches the note's present title.
constexpr std::string_view kReadVersion =
    "SELECT v.note_id, v.body, n.title FROM note_versions v\n"
    "                 JOIN notes n ON n.id = v.note_id WHERE v.id = ?1";
// The one bound pattern serves both the title and the body.
constexpr std::string_view kListNotes =
    "SELECT id, title, body, created_at, updated_at FROM notes\n"
    "                 WHERE title LIKE ?1 ESCAPE '\\' OR body LIKE ?1 ESCAPE '\\'\n"
    "                 ORDER BY updated_at DESC, id DESC";

// Holds the longer texts to their exact length, so that an accidental edit does not compile.
static_assert(kPruneVersions.size() == 155);
static_assert(kNoteVersions.size() == 108);
static_assert(kReadVersion.size() == 120);
static_assert(kListNotes.size() == 183);

CoreError missing_note(std::int64_t id) { return CoreError::store(fmt::format("note {} does not exist", id)); }

// The note with this id, or none; the caller holds the store's lock.
Result<std::optional<Note>> read_note(detail::Connection& connection, std::int64_t id) {
  return connection.query_one(kReadNote, {id}, detail::note_from_row);
}

// What a restore needs: the note to write to, the old body and the title to keep.
struct VersionSource {
  std::int64_t note_id = 0;
  std::string body;
  std::string title;
};

Result<VersionSource> version_source_from_row(const detail::Row& row) {
  // The columns are taken by position, so their order must follow kReadVersion: note id, body,
  // title.
  return detail::map(detail::columns<detail::Integer, detail::Text, detail::Text>(row), [](auto&& c) {
    auto& [note_id, body, title] = c;
    return VersionSource{note_id, std::move(body), std::move(title)};
  });
}

}  // namespace

Result<Note> Database::create_note(std::string_view title, std::string_view body) {
  const std::string trimmed = core::trim_whitespace(title);
  std::lock_guard lock(lock_);
  if (auto created = connection_->run(kCreateNote, {trimmed, body}); !created) return fail(created.error());
  // Reads the row back to return the id and times as stored. The lock is still held, so
  // last_insert_rowid is that of this insert.
  auto note = read_note(*connection_, connection_->last_insert_rowid());
  if (!note) return fail(note.error());
  if (!*note) return fail(CoreError::store("Query returned no rows"));
  return std::move(**note);
}

Result<Note> Database::get_note(std::int64_t id) {
  std::lock_guard lock(lock_);
  auto note = read_note(*connection_, id);
  if (!note) return fail(note.error());
  if (!*note) return fail(missing_note(id));
  return std::move(**note);
}

Result<std::vector<Note>> Database::list_notes(std::optional<std::string_view> search) {
  const std::string pattern = detail::like_pattern(search);
  std::lock_guard lock(lock_);
  return connection_->query_all(kListNotes, {pattern}, detail::note_from_row);
}

// The caller must hold the lock and roll back on failure, since an early return can leave the
// transaction open.
Result<void> Database::update_note_locked(std::int64_t id, std::string_view title, std::string_view body) {
  if (auto begun = connection_->run(detail::kBegin); !begun) return fail(begun.error());
  // Read inside the transaction, so the body kept as a version is the one this update overwrites.
  auto current = connection_->query_one(kReadBody, {id}, detail::text_from_row);
  if (!current) return fail(current.error());
  if (!*current) return fail(missing_note(id));
  const std::string& old_body = **current;
  // A change of title alone saves no version, and neither does the first text in an empty note: ""
  // to "a" keeps nothing, "a" to "b" keeps "a".
  if (old_body != body && !old_body.empty()) {
    if (auto kept = connection_->run(kKeepVersion, {id, old_body}); !kept) return fail(kept.error());
    // Pruned after the insert, so the version just added counts towards the limit.
    if (auto pruned = connection_->run(kPruneVersions, {id, kMaxNoteVersions}); !pruned) return fail(pruned.error());
  }
  const std::string trimmed = core::trim_whitespace(title);
  if (auto written = connection_->run(kWriteNote, {id, trimmed, body}); !written) return fail(written.error());
  return done(connection_->run(detail::kCommit));
}

Result<Note> Database::update_note(std::int64_t id, std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(lock_);
    if (auto updated = update_note_locked(id, title, body); !updated) {
      // Also takes back a version already saved, and keeps later statements from running inside
      // the abandoned transaction.
      detail::roll_back(*connection_);
      return fail(updated.error());
    }
  }
  // Called after the lock is released, because get_note takes it itself.
  return get_note(id);
}

Result<void> Database::delete_note(std::int64_t id) {
  std::lock_guard lock(lock_);
  return done(connection_->run(kDeleteNote, {id}));
}

Result<std::vector<NoteVersion>> Database::note_versions(std::int64_t note_id) {
  std::lock_guard lock(lock_);
  return connection_->query_all(kNoteVersions, {note_id}, detail::version_from_row);
}

Result<Note> Database::restore_note_version(std::int64_t version_id) {
  // The version is copied out and the lock released before update_note locks again.
  Result<std::optional<VersionSource>> source = [&] {
    std::lock_guard lock(lock_);
    return connection_->query_one(kReadVersion, {version_id}, version_source_from_row);
  }();
  if (!source) return fail(source.error());
  if (!*source) return fail(CoreError::store("Query returned no rows"));
  // The present body is saved as a version first, so a restore can itself be undone. That save may
  // prune the very version being restored, but its text is already held in source.
  return update_note((*source)->note_id, (*source)->title, (*source)->body);
}

}  // namespace mu::store
