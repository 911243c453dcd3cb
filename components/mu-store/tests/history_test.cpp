// The dictation history and its sink.

#include <algorithm>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mu/core/testing/log_capture.h"
#include "mu/store/sinks.h"
#include "store_fixture.h"

namespace mu::store::testing {
namespace {

using ::testing::ElementsAreArray;

// Keeps the order of the entries, so callers can check the sorting as well as the matches.
std::vector<std::string> texts(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

// The stored texts come in pairs that differ only where a wildcard would matter: if the underscore
// weren't escaped, a_b would also find axb. The empty search and the missing one must both return
// everything.
TEST_F(StoreTest, SearchMatchesTheQueryLiterally) {
  for (const char* text : {"100% sure", "100 percent", "a_b", "axb", "back\\slash", "backslash", "Caf\u00c9",
                           "plain words"}) {
    ok(db->add_history({text, "m", 1}));
  }
  // Expected texts stand in reverse order of insertion, since the search returns the newest first.
  struct Case {
    std::optional<std::string_view> query;
    std::vector<std::string> newest_first;
  };
  const Case cases[] = {
      {"%", {"100% sure"}},
      {"0%", {"100% sure"}},
      {"_", {"a_b"}},
      {"a_b", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"k\\s", {"back\\slash"}},
      {"SURE", {"100% sure"}},            // ASCII letters without case
      {"caf\u00e9", {}},                   // but not an accented capital
      {"caf", {"Caf\u00c9"}},
      {"", {"plain words", "Caf\u00c9", "backslash", "back\\slash", "axb", "a_b", "100 percent", "100% sure"}},
      {std::nullopt, {"plain words", "Caf\u00c9", "backslash", "back\\slash", "axb", "a_b", "100 percent", "100% sure"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(texts(ok(db->search_history(c.query, 100))), ElementsAreArray(c.newest_first))
        << (c.query ? *c.query : "(none)");
  }
}

// A NUL cannot be typed, only pasted: the search goes as far as it; a long
// search is cut to its first 1000 characters and never fails.
TEST_F(StoreTest, SearchTextIsCutAtANulAndAtAThousandCharacters) {
  using namespace std::string_literals;
  // The last character takes two bytes in UTF-8, so the text has 1002 bytes and a cut by bytes
  // would give other results than a cut by characters.
  const std::string long_text = std::string(1000, 'a') + "\u00e9";  // 1001 characters
  for (const std::string& text : {"xyz"s, "x"s, "plain"s, long_text}) ok(db->add_history({text, "m", 1}));
  // The same texts go into notes, as both searches are expected to cut alike. The title "t"
  // contains none of the non-empty search texts, so a match has to come from the body.
  for (const std::string& text : {"xyz"s, "x"s, "plain"s, long_text}) ok(db->create_note("t", text));

  struct Case {
    std::string search;
    std::vector<std::string> newest_first;
  };
  // The 25000 percent signs are cut to 1000 and then escaped, which makes a pattern of 2002 bytes
  // with the outer signs; no text holds them, so nothing is found. The 50000 letters are cut to
  // 1000, which the long text contains.
  const Case cases[] = {
      {"\0"s, {long_text, "plain", "x", "xyz"}},
      {"xy\0zzz"s, {"xyz"}},
      {"pla\0"s, {"plain"}},
      {std::string(25000, '%'), {}},
      {std::string(50000, 'a'), {long_text}},
      {std::string(1000, 'a') + "\u00e9", {long_text}},
      {std::string(999, 'a') + "\u00e9\u00e9", {long_text}},  // cut after the first "\u00e9"
      {std::string(1000, 'a') + "zzz", {long_text}},  // cut before "zzz"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.substr(0, 12) + " (" + std::to_string(c.search.size()) + " bytes)");
    EXPECT_THAT(texts(ok(db->search_history(c.search, 100))), ElementsAreArray(c.newest_first));
    std::vector<std::string> bodies;
    for (const auto& note : ok(db->list_notes(c.search))) bodies.push_back(note.body);
    // Both sides are sorted, so only the set of notes found is compared and not their order.
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> expected = c.newest_first;
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(bodies, ElementsAreArray(expected));
  }
}

// A limit of 0 means no rows, not no limit, and the largest unsigned value must work although it
// doesn't fit SQLite's signed integers.
TEST_F(StoreTest, SearchLimitKeepsTheNewest) {
  // These quick inserts can share one created_at, which counts whole seconds, so the expected
  // order also needs ties to go to the later row.
  for (int i = 1; i <= 5; ++i) ok(db->add_history({"entry " + std::to_string(i), "m", 1}));
  EXPECT_TRUE(ok(db->search_history(std::nullopt, 0)).empty());
  EXPECT_THAT(texts(ok(db->search_history(std::nullopt, 3))), ElementsAreArray({"entry 5", "entry 4", "entry 3"}));
  EXPECT_EQ(ok(db->search_history(std::nullopt, std::numeric_limits<std::uint64_t>::max())).size(), 5u);
}

TEST_F(StoreTest, HistoryRowsKeepTheirFields) {
  ok(db->add_history({"hello", "moonshine", 1234}));
  // A fixed time replaces the clock's, so the whole entry can be compared, with 1 as the first id.
  raw->exec("UPDATE history SET created_at = 1700000000");
  EXPECT_EQ(ok(db->search_history(std::nullopt, 10)),
            (std::vector<HistoryEntry>{{1, 1700000000, "hello", 1234, "moonshine"}}));
}

// The largest unsigned value is stored as 9223372036854775807, the largest signed one, and reads
// back as that.
TEST_F(StoreTest, SpeechMillisecondsSaturateAndNeverReadNegative) {
  ok(db->add_history({"huge", "m", std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_EQ(raw->integer("SELECT speech_ms FROM history"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ok(db->search_history(std::nullopt, 1))[0].speech_ms,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  raw->exec("UPDATE history SET speech_ms = -5");
  EXPECT_EQ(ok(db->search_history(std::nullopt, 1))[0].speech_ms, 0u);
  // An INTEGER column in SQLite still accepts text it can't convert. Such a value is refused with
  // an error, while a negative number is corrected to 0.
  raw->exec("UPDATE history SET speech_ms = 'long'");
  EXPECT_THAT(error_of(db->search_history(std::nullopt, 1)), ::testing::HasSubstr("holds text, not an integer"));
}

TEST_F(StoreTest, DeleteAndClear) {
  for (const char* text : {"one", "two", "three"}) ok(db->add_history({text, "m", 1}));
  ok(db->delete_history(2));
  // Deleting an id that doesn't exist counts as success and removes nothing.
  ok(db->delete_history(99));
  EXPECT_THAT(texts(ok(db->search_history(std::nullopt, 10))), ElementsAreArray({"three", "one"}));
  ok(db->clear_history());
  EXPECT_EQ(raw->count("history"), 0);
}

// A failed write must neither reach the caller nor stop the program; it leaves exactly one
// warning, and earlier entries stay.
TEST_F(StoreTest, HistorySinkLogsAFailedWriteAndGoesOn) {
  auto sink = history_sink(db);
  sink->record_dictation({"kept", "m", 10});
  // The trigger makes each later insert fail with a known message, which the log entry must
  // repeat.
  raw->exec("CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

  core::testing::LogCapture logs;
  sink->record_dictation({"lost", "m", 10});
  auto warnings = logs.find("could not write history", "mu_store");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("error"), "storage problem: disk says no");
  EXPECT_THAT(texts(ok(db->search_history(std::nullopt, 10))), ElementsAreArray({"kept"}));
}

}  // namespace
}  // namespace mu::store::testing
