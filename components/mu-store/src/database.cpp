#include "mu/store/database.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "connection.h"
#include "mu/core/log.h"
#include "mu/core/unicode.h"
#include "rows.h"
#include "schema.h"
#include "sql_util.h"

namespace mu::store {

using core::CoreError;
using core::fail;
using detail::done;

namespace {

constexpr std::string_view kLoadSettings = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kSaveSettings =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kListDictionary = "SELECT heard, written FROM dictionary ORDER BY id";
// Updating on conflict leaves the row's id alone, so a changed entry keeps its place in the list;
// a delete and insert would move it to the end.
constexpr std::string_view kUpsertDictionary =
    "INSERT INTO dictionary (heard, written) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(heard) DO UPDATE SET written = excluded.written";
constexpr std::string_view kRemoveDictionary = "DELETE FROM dictionary WHERE heard = ?1";
constexpr std::string_view kListSnippets = "SELECT trigger, body FROM snippets ORDER BY id";
constexpr std::string_view kUpsertSnippet =
    "INSERT INTO snippets (trigger, body) VALUES (?1, ?2)\n"
    "                 ON CONFLICT(trigger) DO UPDATE SET body = excluded.body";
constexpr std::string_view kRemoveSnippet = "DELETE FROM snippets WHERE trigger = ?1";
constexpr std::string_view kAddHistory = "INSERT INTO history (text, speech_ms, model_id) VALUES (?1, ?2, ?3)";
// Highest id first, so the limit cuts off the oldest rows. ESCAPE lets the pattern hold a literal
// % or _ behind a backslash.
constexpr std::string_view kSearchHistory =
    "SELECT id, created_at, text, speech_ms, model_id FROM history\n"
    "                 WHERE text LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT ?2";
constexpr std::string_view kDeleteHistory = "DELETE FROM history WHERE id = ?1";
constexpr std::string_view kClearHistory = "DELETE FROM history";
// A C string, not a string_view, because exec_batch takes one and runs all the statements in it.
constexpr const char* kWipeAll =
    "DELETE FROM history; DELETE FROM dictionary; DELETE FROM snippets; DELETE FROM settings;\n"
    "                 DELETE FROM notes; DELETE FROM meetings; DELETE FROM receipts;";

// Pins the exact text, indentation included: an edit to one of these statements fails the build
// until its number is changed too.
static_assert(kSaveSettings.size() == 120);
static_assert(kUpsertDictionary.size() == 132);
static_assert(kUpsertSnippet.size() == 125);
static_assert(kSearchHistory.size() == 134);
static_assert(std::string_view(kWipeAll).size() == 168);

constexpr std::string_view kLogTarget = "mu_store";

// One migration in its own transaction; the version is set inside it.
Result<void> apply_migration(detail::Connection& connection, std::size_t number) {
  // A failure from here on can return with the transaction still open; open_store does the
  // rollback.
  if (auto begun = connection.run(detail::kBegin); !begun) return fail(begun.error());
  // Numbers count from 1 and the array from 0: migration 1 is kMigrations[0]. The text goes on as
  // a C string, so it must end in a null character.
  if (auto applied = connection.exec_batch(detail::kMigrations[number - 1].data()); !applied) return applied;
  // The version is a number of ours, never input.
  const std::string set_version = fmt::format("PRAGMA user_version={}", number);
  // Schema and version commit together: if the process dies before the commit, both are still the
  // old ones and the next open runs this migration again.
  if (auto set = connection.exec_batch(set_version.c_str()); !set) return set;
  return done(connection.run(detail::kCommit));
}

// The dictionary and the snippets: tables of a trimmed key, unique without
// regard to ASCII case, and a text, listed in the order keys were first added.
template <class Row>
Result<std::vector<Row>> list_keyed(std::mutex& lock, detail::Connection& connection, std::string_view sql) {
  std::lock_guard guard(lock);
  // The first selected column becomes the first member of Row and the second the second, so the
  // SELECT must name them in that order.
  return detail::map(connection.query_all(sql, {}, detail::pair_from_row), [](auto& pairs) {
    std::vector<Row> rows;
    rows.reserve(pairs.size());
    for (auto& [first, second] : pairs) rows.push_back(Row{std::move(first), std::move(second)});
    return rows;
  });
}

// Only the key is trimmed; the value is stored as given. " btw " and "btw" therefore reach the
// same row, and the second write replaces the first one's text.
Result<void> upsert_keyed(std::mutex& lock, detail::Connection& connection, std::string_view sql,
                          std::string_view key, std::string_view value) {
  const std::string trimmed = core::trim_whitespace(key);
  std::lock_guard guard(lock);
  return done(connection.run(sql, {trimmed, value}));
}

// True when a row went.
Result<bool> remove_keyed(std::mutex& lock, detail::Connection& connection, std::string_view sql,
                          std::string_view key) {
  // Trimmed just as upsert_keyed does it, or a key given with spaces around it would miss its row.
  const std::string trimmed = core::trim_whitespace(key);
  std::lock_guard guard(lock);
  // No matching row is a success holding false; only a failed statement is a failure.
  return detail::map(connection.run(sql, {trimmed}), [](std::int64_t changed) { return changed > 0; });
}

}  // namespace

Result<std::unique_ptr<Database>> open_store(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // A "file:" URI names its file itself; its text is no folder path.
  if (!name.starts_with("file:") && path.has_parent_path()) {
    // The error_code form reports a failure instead of throwing, and a folder that already exists
    // is no error.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail(CoreError::store(error.message()));
  }
  auto opened = detail::Connection::open(name);
  if (!opened) return fail(opened.error());
  detail::Connection& connection = **opened;

  // These come before the migrations because SQLite cannot switch to WAL, and ignores
  // foreign_keys, inside a transaction. foreign_keys and synchronous belong to the connection, not
  // the file, so they are set at each open.
  for (const char* pragma : {"PRAGMA journal_mode='WAL'", "PRAGMA synchronous='NORMAL'", "PRAGMA foreign_keys='ON'"}) {
    if (auto set = connection.exec_batch(pragma); !set) return fail(set.error());
  }
  auto version = connection.query_one("PRAGMA user_version", {}, detail::integer_from_row);
  if (!version) return fail(version.error());
  // A new file has version 0 and gets all migrations. With five migrations, a file at version 2
  // runs 3, 4 and 5; one at version 7 runs none and is opened as it is.
  const std::int64_t from = std::max<std::int64_t>(version->value_or(0), 0);
  for (auto number = static_cast<std::size_t>(from) + 1; number <= detail::kMigrations.size(); ++number) {
    if (auto applied = apply_migration(connection, number); !applied) {
      // Undoes the failed migration only. Those before it are committed, so the next open goes on
      // from the last one that worked.
      detail::roll_back(connection);
      return fail(applied.error());
    }
  }
  return std::unique_ptr<Database>(new Database(std::move(*opened)));
}

Database::Database(std::unique_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
// Defined here, where connection.h makes Connection a complete type, as unique_ptr needs in order
// to delete it.
Database::~Database() = default;

// Fails only when the query fails. No stored row gives the defaults, and so does a document that
// cannot be read, after a copy of it is put aside.
Result<core::Settings> Database::load_settings() {
  std::optional<std::string> text;
  {
    // The lock ends with this block: parsing needs no connection, and keeping an unreadable
    // document takes the lock again.
    std::lock_guard lock(lock_);
    auto row = connection_->query_one(kLoadSettings, {kSettingsKey}, detail::text_from_row);
    if (!row) return fail(row.error());
    text = std::move(*row);
  }
  if (!text) return core::Settings::defaults();
  auto settings = core::Settings::deserialize(*text);
  if (settings) return std::move(*settings);

  // The document may come from a newer version or have been edited by hand:
  // keep it where the next save cannot overwrite it.
  Result<std::int64_t> kept = [&] {
    std::lock_guard lock(lock_);
    // The same upsert under another key, so there is one such copy at a time and a later
    // unreadable document replaces it.
    return connection_->run(kSaveSettings, {kUnreadableSettingsKey, *text});
  }();
  if (kept) {
    core::log::warn(kLogTarget, "stored settings unreadable, using defaults",
                    {{"error", settings.error()},
                     {"kept_in", fmt::format("settings row \"{}\"", kUnreadableSettingsKey)}});
  } else {
    // Failing to keep the copy is logged and not returned; the caller still gets usable settings.
    core::log::warn(kLogTarget, "stored settings unreadable, using defaults", {{"error", settings.error()}});
    core::log::warn(kLogTarget, "could not keep the unreadable settings", {{"error", kept.error().display()}});
  }
  return core::Settings::defaults();
}

Result<void> Database::save_settings(const core::Settings& settings) {
  // Built before the lock is taken, so other threads wait for the write alone.
  const std::string document = core::serialize_settings(settings);
  std::lock_guard lock(lock_);
  return done(connection_->run(kSaveSettings, {kSettingsKey, document}));
}

Result<std::vector<core::DictionaryEntry>> Database::list_dictionary() {
  return list_keyed<core::DictionaryEntry>(lock_, *connection_, kListDictionary);
}

Result<void> Database::upsert_dictionary(const core::DictionaryEntry& entry) {
  return upsert_keyed(lock_, *connection_, kUpsertDictionary, entry.heard, entry.written);
}

Result<bool> Database::remove_dictionary(std::string_view heard) {
  return remove_keyed(lock_, *connection_, kRemoveDictionary, heard);
}

Result<std::vector<core::Snippet>> Database::list_snippets() {
  return list_keyed<core::Snippet>(lock_, *connection_, kListSnippets);
}

Result<void> Database::upsert_snippet(const core::Snippet& snippet) {
  return upsert_keyed(lock_, *connection_, kUpsertSnippet, snippet.trigger, snippet.body);
}

Result<bool> Database::remove_snippet(std::string_view trigger) {
  return remove_keyed(lock_, *connection_, kRemoveSnippet, trigger);
}

Result<void> Database::add_history(const core::HistoryRecord& record) {
  std::lock_guard lock(lock_);
  return done(connection_->run(kAddHistory, {record.text, record.speech_ms, record.model_id}));
}

Result<std::vector<HistoryEntry>> Database::search_history(std::optional<std::string_view> query,
                                                           std::uint64_t limit) {
  const std::string pattern = detail::like_pattern(query);
  std::lock_guard lock(lock_);
  // A limit above the signed 64-bit range is bound as its largest value, since a negative LIMIT
  // would mean no limit to SQLite; 0 gives no rows.
  return connection_->query_all(kSearchHistory, {pattern, limit}, detail::history_from_row);
}

Result<void> Database::delete_history(std::int64_t id) {
  std::lock_guard lock(lock_);
  // The count of changed rows is dropped, so an id that does not exist is a success.
  return done(connection_->run(kDeleteHistory, {id}));
}

Result<void> Database::clear_history() {
  std::lock_guard lock(lock_);
  return done(connection_->run(kClearHistory));
}

// Returns nothing to the caller: a failed write ends as a warning in the log.
void Database::record_dictation(core::HistoryRecord record) {
  if (auto added = add_history(record); !added) {
    core::log::warn(kLogTarget, "could not write history", {{"error", added.error().display()}});
  }
}

Result<void> Database::wipe_all() {
  std::lock_guard lock(lock_);
  // Deleted rows would otherwise stay readable in free pages of the file and
  // in the write-ahead log until they happen to be reused.
  if (auto on = connection_->exec_batch("PRAGMA secure_delete=ON"); !on) return on;
  auto wiped = connection_->exec_batch(kWipeAll);
  // VACUUM rebuilds the file without its free pages, and the checkpoint moves the log into it and
  // cuts the log to zero length. VACUUM cannot run inside a transaction, so none is opened around
  // these steps.
  if (wiped) wiped = connection_->exec_batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
  (void)connection_->exec_batch("PRAGMA secure_delete=OFF");
  // The result is that of the deletes and the clean-up; a failure to switch secure_delete off
  // again is not reported.
  return wiped;
}

}  // namespace mu::store
