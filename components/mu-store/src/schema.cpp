/*
 * Holds the SQL that builds the database schema, one text for each version step, and publishes the
 * texts in order through kMigrations. Later steps rely on earlier ones: the fourth alters a table
 * that the second creates, so the order of the array is part of the schema. The column defaults
 * and NULL rules here go together with the row readers, which expect the same types.
 */
#include "schema.h"

namespace mu::store::detail {
namespace {

// Each text runs as one batch; its layout is kept byte for byte.
constexpr std::string_view kMigration1 =
    "CREATE TABLE settings (\n"
    "        key   TEXT PRIMARY KEY,\n"
    "        value TEXT NOT NULL\n"
    "     );\n"
    "     CREATE TABLE dictionary (\n"
    "        id         INTEGER PRIMARY KEY,\n"
    "        heard      TEXT NOT NULL UNIQUE COLLATE NOCASE,\n"
    "        written    TEXT NOT NULL,\n"
    "        created_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    "     );\n"
    "     CREATE TABLE snippets (\n"
    "        id         INTEGER PRIMARY KEY,\n"
    "        trigger    TEXT NOT NULL UNIQUE COLLATE NOCASE,\n"
    "        body       TEXT NOT NULL,\n"
    "        created_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    "     );\n"
    "     CREATE TABLE history (\n"
    "        id         INTEGER PRIMARY KEY,\n"
    "        created_at INTEGER NOT NULL DEFAULT (unixepoch()),\n"
    "        text       TEXT NOT NULL,\n"
    "        speech_ms  INTEGER NOT NULL,\n"
    "        model_id   TEXT NOT NULL\n"
    "     );\n"
    "     CREATE INDEX history_created_at ON history (created_at DESC);";

// The defaults are values the readers understand: 'recording' is the exact word meeting_from_row
// compares with, and '[]' reads as an empty list. Only summary may be NULL, hence its optional
// type there. SQLite obeys ON DELETE CASCADE only on connections that have foreign keys switched
// on.
constexpr std::string_view kMigration2 =
    "CREATE TABLE notes (\n"
    "        id         INTEGER PRIMARY KEY,\n"
    "        title      TEXT NOT NULL DEFAULT '',\n"
    "        body       TEXT NOT NULL DEFAULT '',\n"
    "        created_at INTEGER NOT NULL DEFAULT (unixepoch()),\n"
    "        updated_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    "     );\n"
    "     CREATE INDEX notes_updated_at ON notes (updated_at DESC);\n"
    "     CREATE TABLE note_versions (\n"
    "        id         INTEGER PRIMARY KEY,\n"
    "        note_id    INTEGER NOT NULL REFERENCES notes (id) ON DELETE CASCADE,\n"
    "        body       TEXT NOT NULL,\n"
    "        created_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    "     );\n"
    "     CREATE INDEX note_versions_note ON note_versions (note_id, id DESC);\n"
    "     CREATE TABLE meetings (\n"
    "        id           INTEGER PRIMARY KEY,\n"
    "        title        TEXT NOT NULL,\n"
    "        started_at   INTEGER NOT NULL DEFAULT (unixepoch()),\n"
    "        duration_ms  INTEGER NOT NULL DEFAULT 0,\n"
    "        status       TEXT NOT NULL DEFAULT 'recording',\n"
    "        summary      TEXT,\n"
    "        action_items TEXT NOT NULL DEFAULT '[]'\n"
    "     );\n"
    "     CREATE INDEX meetings_started_at ON meetings (started_at DESC);\n"
    "     CREATE TABLE meeting_segments (\n"
    "        id         INTEGER PRIMARY KEY,\n"
    "        meeting_id INTEGER NOT NULL REFERENCES meetings (id) ON DELETE CASCADE,\n"
    "        start_ms   INTEGER NOT NULL,\n"
    "        text       TEXT NOT NULL\n"
    "     );\n"
    "     CREATE INDEX meeting_segments_meeting ON meeting_segments (meeting_id, start_ms);";

// ok is an integer because SQLite has no boolean storage class; receipt_from_row turns it back
// into a bool.
constexpr std::string_view kMigration3 =
    "CREATE TABLE receipts (\n"
    "        id          INTEGER PRIMARY KEY,\n"
    "        created_at  INTEGER NOT NULL DEFAULT (unixepoch()),\n"
    "        kind        TEXT NOT NULL,\n"
    "        destination TEXT NOT NULL,\n"
    "        bytes       INTEGER NOT NULL,\n"
    "        details     TEXT NOT NULL DEFAULT '[]',\n"
    "        ok          INTEGER NOT NULL DEFAULT 1\n"
    "     );\n"
    "     CREATE INDEX receipts_created_at ON receipts (created_at DESC);";

// The column has no NOT NULL and no default, so segments stored before this step get NULL and read
// as having no speaker.
constexpr std::string_view kMigration4 = "ALTER TABLE meeting_segments ADD COLUMN speaker TEXT;";

// These lengths stop the build when an edit changes the size of a text; an edit that keeps the
// size still passes. An escaped line break counts as one byte, and the closing NUL isn't counted.
static_assert(kMigration1.size() == 849);
static_assert(kMigration2.size() == 1410);
static_assert(kMigration3.size() == 404);
static_assert(kMigration4.size() == 53);

}  // namespace

// Element i leads from version i to i + 1, so a database at version 2 still needs elements 2 and
// 3.
const std::array<std::string_view, 4> kMigrations = {kMigration1, kMigration2, kMigration3, kMigration4};

}  // namespace mu::store::detail
