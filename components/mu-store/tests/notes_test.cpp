// Notes with their versions.

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace mu::store::testing {
namespace {

using ::testing::ElementsAreArray;

// Checks that changing a note keeps its earlier bodies as versions, and that a change happens
// completely or not at all. An update saves the replaced body, prunes old versions of that note
// and then writes the note, in one transaction; restoring a version puts the current body among
// the versions too. The tests compare what the calls return with what a second connection sees in
// the file. That connection also forces failures with triggers and holds the write lock from
// another thread. Lists of versions and notes are reduced to bodies and titles so that their order
// can be compared directly.
std::vector<std::string> bodies(const std::vector<NoteVersion>& versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) out.push_back(v.body);
  return out;
}

std::vector<std::string> titles(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.title);
  return out;
}

TEST_F(StoreTest, CreateTrimsTheTitleAndStoresTheBodyAsGiven) {
  const Note note = ok(db->create_note(" \tShopping\u00a0", "  milk\n"));
  EXPECT_EQ(note.title, "Shopping");
  EXPECT_EQ(note.body, "  milk\n");
  // The returned note must equal a fresh read in all compared fields, so callers can use it
  // without loading the note again.
  EXPECT_EQ(ok(db->get_note(note.id)), note);

  const Note empty = ok(db->create_note("", ""));
  EXPECT_EQ(empty.title, "");
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.created_at, empty.updated_at);
  EXPECT_GT(empty.id, note.id);
}

TEST_F(StoreTest, UpdateKeepsReplacedNonEmptyBodies) {
  const Note note = ok(db->create_note("n", ""));
  // Moving the time far back lets the check for a later update time hold however quickly the test
  // runs.
  raw->exec("UPDATE notes SET updated_at = 1000");

  // Filling an empty body keeps nothing; an unchanged body keeps nothing but
  // still counts as an update.
  EXPECT_EQ(ok(db->update_note(note.id, "n", "first")).body, "first");
  const Note same = ok(db->update_note(note.id, "  renamed ", "first"));
  EXPECT_EQ(same.title, "renamed");
  EXPECT_GT(same.updated_at, 1000);
  EXPECT_TRUE(ok(db->note_versions(note.id)).empty());

  ok(db->update_note(note.id, "renamed", "second"));
  ok(db->update_note(note.id, "renamed", "third"));
  const auto versions = ok(db->note_versions(note.id));
  // "third" is the current body and so is not a version; the list holds just what it and "second"
  // replaced, newest first.
  EXPECT_THAT(bodies(versions), ElementsAreArray({"second", "first"}));
  EXPECT_EQ(versions[0].note_id, note.id);
  EXPECT_GT(versions[0].id, versions[1].id);
}

TEST_F(StoreTest, NoteKeepsItsFiftyNewestVersions) {
  const Note note = ok(db->create_note("n", "body 0"));
  const Note other = ok(db->create_note("other", "a"));
  ok(db->update_note(other.id, "other", "b"));
  // The 51 updates replace "body 0" to "body 50", which is 51 versions. The cap of 50 drops the
  // oldest, "body 0", and leaves "body 1" as the last.
  for (int i = 1; i <= 51; ++i) ok(db->update_note(note.id, "n", "body " + std::to_string(i)));

  const auto versions = ok(db->note_versions(note.id));
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(kMaxNoteVersions));
  EXPECT_EQ(versions.front().body, "body 50");
  EXPECT_EQ(versions.back().body, "body 1");
  // This version is older than all those of the first note, yet it stays: the cap counts per note,
  // not over the table.
  EXPECT_THAT(bodies(ok(db->note_versions(other.id))), ElementsAreArray({"a"}));
}

TEST_F(StoreTest, RestoreMakesTheCurrentBodyAVersionInItsTurn) {
  const Note note = ok(db->create_note("Plan", "v1"));
  ok(db->update_note(note.id, "Plan", "v2"));
  ok(db->update_note(note.id, "Plan", "v3"));
  const std::int64_t v1 = ok(db->note_versions(note.id)).back().id;

  const Note restored = ok(db->restore_note_version(v1));
  EXPECT_EQ(restored.body, "v1");
  EXPECT_EQ(restored.title, "Plan");
  const auto versions = ok(db->note_versions(note.id));
  // Restoring adds the replaced "v3" and leaves the restored version where it was, with its id, so
  // "v1" is now both the current body and a version.
  EXPECT_THAT(bodies(versions), ElementsAreArray({"v3", "v2", "v1"}));
  EXPECT_EQ(versions.back().id, v1);
}

TEST_F(StoreTest, MissingNotesAndVersions) {
  EXPECT_EQ(error_of(db->get_note(42)), "note 42 does not exist");
  EXPECT_EQ(error_of(db->update_note(42, "t", "b")), "note 42 does not exist");
  EXPECT_EQ(raw->count("note_versions"), 0);
  ok(db->delete_note(42));
  EXPECT_TRUE(ok(db->note_versions(42)).empty());
  // An unknown version gives SQLite wrapper text rather than a "does not exist" message, unlike an
  // unknown note.
  EXPECT_EQ(error_of(db->restore_note_version(7)), "Query returned no rows");
}

TEST_F(StoreTest, DeletingANoteTakesItsVersions) {
  const Note note = ok(db->create_note("n", "a"));
  ok(db->update_note(note.id, "n", "b"));
  const std::int64_t version = ok(db->note_versions(note.id)).front().id;
  ok(db->delete_note(note.id));
  EXPECT_EQ(raw->count("note_versions"), 0);
  EXPECT_EQ(error_of(db->restore_note_version(version)), "Query returned no rows");
}

TEST_F(StoreTest, FailedUpdateLeavesNothingBehind) {
  // Refusing the kept version fails the first write of the update; refusing
  // the note's own write fails after a version was kept and pruned.
  const char* triggers[] = {
      "CREATE TRIGGER refuse BEFORE INSERT ON note_versions BEGIN SELECT RAISE(ABORT, 'note is locked'); END",
      "CREATE TRIGGER refuse BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'note is locked'); END",
  };
  for (const char* trigger : triggers) {
    SCOPED_TRACE(trigger);
    ok(db->wipe_all());
    const Note note = ok(db->create_note("n", "original"));
    raw->exec(trigger);
    EXPECT_EQ(error_of(db->update_note(note.id, "n", "changed")), "note is locked");
    // With the second trigger a version had already been inserted when the note's write failed, so
    // a count of 0 proves the rollback.
    EXPECT_EQ(raw->count("note_versions"), 0);
    EXPECT_EQ(ok(db->get_note(note.id)), note);

    // The transaction was ended: the next update works.
    raw->exec("DROP TRIGGER refuse");
    EXPECT_EQ(ok(db->update_note(note.id, "n", "changed")).body, "changed");
    EXPECT_THAT(bodies(ok(db->note_versions(note.id))), ElementsAreArray({"original"}));
  }
}

// Another connection that holds the write lock for `hold` from a thread of its
// own; returns once the lock is taken.
std::jthread hold_write_lock(const std::filesystem::path& file, std::chrono::milliseconds hold) {
  std::promise<void> taken;
  // The future has to be taken before the promise moves into the thread's lambda. That lambda is
  // mutable because set_value() changes the promise it owns.
  auto ready = taken.get_future();
  std::jthread holder([file, hold, taken = std::move(taken)]() mutable {
    RawDb other(file);
    // IMMEDIATE takes the write lock at once, so the lock is certainly held when the promise is
    // fulfilled.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO history (text, speech_ms, model_id) VALUES ('other writer', 1, 'm')");
    taken.set_value();
    std::this_thread::sleep_for(hold);
    other.exec("COMMIT");
  });
  // The time limit keeps a thread that never gets the lock from blocking the test forever.
  EXPECT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the lock was never taken";
  return holder;
}

TEST_F(StoreTest, NoteWritesWaitForAnotherWriter) {
  const Note note = ok(db->create_note("n", "v1"));
  {
    // The update starts while the lock is held and must wait up to 800 ms instead of failing as
    // busy. The braces matter: the jthread joins when holder goes out of scope, so the other
    // writer has ended before the next step.
    auto holder = hold_write_lock(file(), std::chrono::milliseconds(800));
    EXPECT_EQ(ok(db->update_note(note.id, "n", "v2")).body, "v2");
  }
  const std::int64_t v1 = ok(db->note_versions(note.id)).front().id;
  {
    auto holder = hold_write_lock(file(), std::chrono::milliseconds(800));
    EXPECT_EQ(ok(db->restore_note_version(v1)).body, "v1");
  }
  // Two rows show that both competing transactions committed, so neither was lost to the note
  // writes.
  EXPECT_EQ(raw->count("history"), 2);
}

TEST_F(StoreTest, ListNotesNewestUpdateFirstAndSearchesLiterally) {
  for (const auto& [title, body] : std::vector<std::pair<const char*, const char*>>{
           {"Percent", "50% done"}, {"Under", "snake_case"}, {"Slash", "C:\\temp"}, {"Plain", "nothing special"},
           {"TODO list", "milk"}}) {
    ok(db->create_note(title, body));
  }
  // Same second for ids 1 and 2: the higher id first.
  raw->exec("UPDATE notes SET updated_at = CASE id WHEN 1 THEN 500 WHEN 2 THEN 500 WHEN 3 THEN 100 "
            "WHEN 4 THEN 900 ELSE 300 END");
  EXPECT_THAT(titles(ok(db->list_notes(std::nullopt))),
              ElementsAreArray({"Plain", "Under", "Percent", "TODO list", "Slash"}));
  // An empty search means no filter, the same as no search at all.
  EXPECT_EQ(ok(db->list_notes("")).size(), 5u);

  struct Case {
    const char* search;
    std::vector<std::string> titles;
  };
  // The characters special to LIKE must match only themselves. As a wildcard, "_" in "e_c" would
  // also find the "erc" in "Percent".
  const Case cases[] = {
      {"%", {"Percent"}}, {"_", {"Under"}},       {"\\", {"Slash"}},
      {"todo", {"TODO list"}},                     // title, ASCII letters without case
      {"MILK", {"TODO list"}},                     // body
      {"e_c", {"Under"}}, {"x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(titles(ok(db->list_notes(c.search))), ElementsAreArray(c.titles)) << c.search;
  }
}

}  // namespace
}  // namespace mu::store::testing
