// Opening the store: folders, pragmas, the schema, migrations and the files
// that cannot be opened; wiping; and use from several threads.

#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mu/core/testing/log_capture.h"
#include "mu/store/database.h"
#include "store_fixture.h"

namespace mu::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Leaves out SQLite's own objects, such as the automatic indexes behind the UNIQUE columns, so
// that the tests list only what the migrations create by name. Sorting by name lets callers
// compare in a fixed order.
std::vector<std::string> names(RawDb& raw, const std::string& type) {
  return raw.texts("SELECT name FROM sqlite_schema WHERE type = '" + type +
                   "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// Joins the column names in table order; the inner query sorts by cid before group_concat puts
// them together.
std::string columns_of(RawDb& raw, const std::string& table) {
  return raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('" + table +
                  "') ORDER BY cid)");
}

// Takes a current database back to version 2 as migrations 1 and 2 left it.
void make_version_2(const std::filesystem::path& file) {
  // The handle is a temporary and is gone after this statement, so the store is closed before the
  // raw connection changes the file.
  ASSERT_TRUE(open_store(file).has_value());
  RawDb raw(file);
  // Reverses migrations 4 and 3. Dropping the table drops its index with it, and the version must
  // go back too, or the next open would find nothing to do.
  raw.exec("DROP TABLE receipts; ALTER TABLE meeting_segments DROP COLUMN speaker; PRAGMA user_version = 2;");
}

// Starts from two folder levels that don't exist, so opening has to create them. The expected
// lists below must be extended whenever a migration adds a table, an index or a column.
TEST(OpenStore, NewFileInMissingFolderGetsTheWholeSchema) {
  TempDir dir;
  const auto file = dir.path() / "a" / "b" / "murmel.db";
  auto db = open_store(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;

  RawDb raw(file);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  // The log file is there because the store is still open; SQLite normally removes it when the
  // last connection closes.
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_THAT(names(raw, "table"), ElementsAre("dictionary", "history", "meeting_segments", "meetings",
                                               "note_versions", "notes", "receipts", "settings", "snippets"));
  EXPECT_THAT(names(raw, "index"),
              UnorderedElementsAre("history_created_at", "notes_updated_at", "note_versions_note",
                                   "meetings_started_at", "meeting_segments_meeting", "receipts_created_at"));
  EXPECT_EQ(columns_of(raw, "settings"), "key,value");
  EXPECT_EQ(columns_of(raw, "dictionary"), "id,heard,written,created_at");
  EXPECT_EQ(columns_of(raw, "snippets"), "id,trigger,body,created_at");
  EXPECT_EQ(columns_of(raw, "history"), "id,created_at,text,speech_ms,model_id");
  EXPECT_EQ(columns_of(raw, "notes"), "id,title,body,created_at,updated_at");
  EXPECT_EQ(columns_of(raw, "note_versions"), "id,note_id,body,created_at");
  EXPECT_EQ(columns_of(raw, "meetings"), "id,title,started_at,duration_ms,status,summary,action_items");
  // speaker comes last because ALTER TABLE appends columns, so a query for segment_from_row has to
  // name its columns in the reader's order and can't rely on the table's.
  EXPECT_EQ(columns_of(raw, "meeting_segments"), "id,meeting_id,start_ms,text,speaker");
  EXPECT_EQ(columns_of(raw, "receipts"), "id,created_at,kind,destination,bytes,details,ok");
}

TEST(OpenStore, AppliesOnlyTheMissingMigrations) {
  // Running an applied migration again would fail on its existing tables, so a
  // successful open shows that only the missing ones ran.
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  make_version_2(file);
  {
    // The inner scope closes both connections, so the open after it starts from the file alone,
    // now at version 4 with no migration left to run.
    auto db = open_store(file);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    RawDb raw(file);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
    EXPECT_EQ(columns_of(raw, "receipts"), "id,created_at,kind,destination,bytes,details,ok");
    EXPECT_EQ(columns_of(raw, "meeting_segments"), "id,meeting_id,start_ms,text,speaker");
  }
  auto again = open_store(file);
  ASSERT_TRUE(again.has_value()) << again.error().message;
}

// user_version is a signed number that other programs can set. A value below zero must start at
// the first migration and not be used as an index.
TEST(OpenStore, NegativeVersionCountsAsZero) {
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  RawDb(file).exec("PRAGMA user_version = -1");
  ASSERT_TRUE(open_store(file).has_value());
  EXPECT_EQ(RawDb(file).integer("PRAGMA user_version"), 4);
}

// Version 9 is above what the migrations reach. Opening succeeds without changing the version or
// adding tables, so a file with a newer schema isn't damaged.
TEST(OpenStore, NewerVersionIsLeftAsItIs) {
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  RawDb(file).exec("CREATE TABLE future (x); INSERT INTO future VALUES (7); PRAGMA user_version = 9;");
  auto db = open_store(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  RawDb raw(file);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 9);
  EXPECT_THAT(names(raw, "table"), ElementsAre("future"));
  EXPECT_EQ(raw.integer("SELECT x FROM future"), 7);
  // Operations simply meet the schema they find.
  EXPECT_EQ(error_of((*db)->list_dictionary()), "no such table: dictionary");
}

// One way to make a migration fail on a version-2 database, the state expected after the failure,
// and the SQL that clears the way for a second try.
struct MigrationClash {
  const char* name;
  const char* clash;             // raw SQL run on a version-2 database
  const char* undo;              // raw SQL that removes the clash again
  std::string message;           // SQLite's message for the failing statement
  std::int64_t version_after;    // the last migration that committed
  bool receipts_after;           // whether migration 3's table is there

  // GoogleTest prints parameters in its output; without this it would fall back to dumping the
  // bytes of the struct.
  friend void PrintTo(const MigrationClash& c, std::ostream* out) { *out << c.name; }
};

class FailingMigration : public ::testing::TestWithParam<MigrationClash> {};

// Shows that each migration commits by itself: the failing one leaves no trace, while those before
// it stay. With the column case, migration 3 commits and the version reads 3; once the clash is
// removed, the next open has only migration 4 left.
TEST_P(FailingMigration, RollsBackAndResumesOnTheNextOpen) {
  const MigrationClash& c = GetParam();
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  make_version_2(file);
  RawDb(file).exec(c.clash);

  auto db = open_store(file);
  ASSERT_FALSE(db.has_value());
  // The error is SQLite's own message for the failing statement, not one from the rollback that
  // follows.
  EXPECT_EQ(db.error(), core::CoreError::store(c.message));
  {
    RawDb raw(file);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), c.version_after);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'receipts'"), c.receipts_after ? 1 : 0);
    // Removes only the clash. Version and tables stay as the failed open left them, so the next
    // open really resumes.
    raw.exec(c.undo);
  }
  auto resumed = open_store(file);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
  EXPECT_EQ(RawDb(file).integer("PRAGMA user_version"), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Clashes, FailingMigration,
    ::testing::Values(
        // Migration 3's table is created, then its index clashes: the table goes too.
        MigrationClash{"index", "CREATE INDEX receipts_created_at ON history (id)", "DROP INDEX receipts_created_at",
                       "index receipts_created_at already exists", 2, false},
        // Migration 3 commits, migration 4 fails.
        MigrationClash{"column", "ALTER TABLE meeting_segments ADD COLUMN speaker TEXT",
                       "ALTER TABLE meeting_segments DROP COLUMN speaker", "duplicate column name: speaker", 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenStore, FileThatIsNotADatabase) {
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  // The file is long enough for a database header but doesn't begin with SQLite's signature.
  std::ofstream(file) << std::string(4096, 'x');
  auto db = open_store(file);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), core::CoreError::store("file is not a database"));
}

TEST(OpenStore, FolderThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating the parent folder fails. The
  // expected text is the system's message for that error on POSIX systems.
  std::ofstream(dir.path() / "plain-file") << "x";
  auto db = open_store(dir.path() / "plain-file" / "murmel.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), core::CoreError::store("Not a directory"));
}

TEST(OpenStore, PathWithNulIsRefused) {
  // The length is given because the literal alone would end at the NUL: six letters, the NUL and
  // three more characters make 10. SQLite takes file names as C strings, so without the refusal a
  // different file, "murmel", would be opened.
  auto db = open_store(std::filesystem::path(std::string("murmel\0.db", 10)));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, core::CoreError::Kind::Store);
  EXPECT_THAT(db.error().message, HasSubstr("NUL"));
}

// The schema is already current here, so opening has nothing to write and works on a read-only
// file. Reads succeed, direct writes return an error, and the dictation write can show its failure
// only in the log.
TEST(OpenStore, ReadOnlyDatabaseReadsAndRefusesWrites) {
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  {
    // Creates and fills the file, then closes it at the end of the block, before it is opened
    // read-only.
    auto db = open_store(file);
    ASSERT_TRUE(db.has_value());
    ok((*db)->upsert_dictionary({"teh", "the"}));
  }
  // A URI opens the same file read-only (file permissions do not stop root).
  auto db = open_store("file:" + file.string() + "?mode=ro");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(ok((*db)->list_dictionary()), (std::vector<core::DictionaryEntry>{{"teh", "the"}}));
  EXPECT_EQ(error_of((*db)->upsert_dictionary({"a", "b"})), "attempt to write a readonly database");

  // Capturing starts just before the call, so the search below finds only what the dictation write
  // logs.
  core::testing::LogCapture logs;
  (*db)->record_dictation({"hello", "model", 10});
  auto warnings = logs.find("could not write history", "mu_store");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  // The logged text carries the prefix "storage problem: ", which the bare message compared above
  // doesn't have.
  EXPECT_EQ(warnings[0].field_text("error"), "storage problem: attempt to write a readonly database");
}

// Unlike a current database, an empty file still needs its migrations. The first write is refused,
// so opening itself fails, and the size shows that the file stayed empty.
TEST(OpenStore, ReadOnlyNewFileCannotBeMigrated) {
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  std::ofstream{file};  // an empty file is a database of version 0
  auto db = open_store("file:" + file.string() + "?mode=ro");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), core::CoreError::store("attempt to write a readonly database"));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// Overwrites the root page of the history table and checks that the damage stays local: opening
// doesn't read that page, searching the history does, and the dictionary lives on other pages.
TEST(OpenStore, DamagedPageFailsTheOperationsThatReadIt) {
  TempDir dir;
  const auto file = dir.path() / "murmel.db";
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  {
    auto db = open_store(file);
    ASSERT_TRUE(db.has_value());
    for (int i = 0; i < 50; ++i) ok((*db)->add_history({"dictation " + std::to_string(i), "m", 1}));
    ok((*db)->upsert_dictionary({"teh", "the"}));
    RawDb raw(file);
    // A table's root page number has to be read from the schema, as it depends on the order in
    // which tables and indexes were created.
    page = raw.integer("SELECT rootpage FROM sqlite_schema WHERE name = 'history'");
    page_size = raw.integer("PRAGMA page_size");
  }  // the last connection folds the log back into the file
  {
    // Opening for both input and output keeps the existing content; output alone would cut the
    // file to nothing.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so page 5 with 4096-byte pages starts at byte 16384.
    f.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto db = open_store(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_THAT(error_of((*db)->search_history(std::nullopt, 10)), HasSubstr("malformed"));
  EXPECT_EQ(ok((*db)->list_dictionary()).size(), 1u);
}

// Puts data into the tables before wiping, including a note whose body changes, so that its
// version history is involved too. A new table needs a line in the filling part as well as in the
// list below.
TEST_F(StoreTest, WipeAllEmptiesEveryTable) {
  ok(db->save_settings(core::Settings::defaults()));
  ok(db->upsert_dictionary({"teh", "the"}));
  ok(db->upsert_snippet({"sig", "Best regards"}));
  ok(db->add_history({"hello", "m", 5}));
  const Note note = ok(db->create_note("n", "one"));
  ok(db->update_note(note.id, "n", "two"));
  const std::int64_t meeting = ok(db->start_meeting("m"));
  ok(db->add_segment(meeting, 0, "You", "hi"));
  ok(db->add_receipt({ReceiptKind::Text, "host", 1, {}, true}));

  ok(db->wipe_all());
  for (const char* table : {"settings", "dictionary", "snippets", "history", "notes", "note_versions", "meetings",
                            "meeting_segments", "receipts"}) {
    EXPECT_EQ(raw->count(table), 0) << table;
  }
  // An empty settings table is not an error: loading gives the defaults.
  EXPECT_EQ(ok(db->load_settings()), core::Settings::defaults());
  // The ids are plain INTEGER PRIMARY KEY columns without AUTOINCREMENT, so an empty table starts
  // again at 1.
  EXPECT_EQ(ok(db->create_note("again", "")).id, 1);
}

// Four writers and one reader use the same Database object at once. The write calls return
// nothing, so a lost write can be seen only in the totals at the end.
TEST_F(StoreTest, ThreadsShareOneHandle) {
  // The sinks write from the worker while commands read from other threads.
  const std::int64_t meeting = ok(db->start_meeting("call"));
  constexpr int kWriters = 4;
  constexpr int kEach = 100;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the thread runs; the other names outlive the
    // threads and are captured by reference.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        db->append_segment(meeting, static_cast<std::uint64_t>(i), "Speaker " + std::to_string(w), "words");
        db->record_dictation({"dictation", "m", 1});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(db->get_meeting(meeting).has_value());
      EXPECT_TRUE(db->search_history("dict", 20).has_value());
    }
  });
  // Destroying a jthread joins it, so after this line every write is done and the totals can be
  // checked: 4 writers with 100 rounds give 400 segments and 400 history rows.
  threads.clear();
  EXPECT_EQ(ok(db->get_meeting(meeting)).segments, static_cast<std::uint64_t>(kWriters * kEach));
  EXPECT_EQ(raw->count("history"), kWriters * kEach);
}

}  // namespace
}  // namespace mu::store::testing
