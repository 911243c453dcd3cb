// The dictionary and the snippets: two tables with the same rules, run
// through one set of tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace mu::store::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the same checks over two keyed tables: how keys are trimmed and compared, how rows are
// ordered, and how failures reach the caller. A Table value holds the SQL name and three function
// pointers that bring the differently named Database calls to one shape, with rows turned into key
// and value pairs. KeyedList takes such a value as its test parameter, so the tests go through t()
// and db, and use raw with the name for direct SQL. The instantiation at the end supplies the
// tables; one not listed there gets no run.
struct Table {
  const char* name;
  core::Result<void> (*upsert)(Database&, const std::string&, const std::string&);
  core::Result<bool> (*remove)(Database&, std::string_view);
  core::Result<Pairs> (*list)(Database&);

  friend void PrintTo(const Table& t, std::ostream* out) { *out << t.name; }
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// Table.
const Table kDictionary{
    "dictionary",
    [](Database& db, const std::string& k, const std::string& v) { return db.upsert_dictionary({k, v}); },
    [](Database& db, std::string_view k) { return db.remove_dictionary(k); },
    [](Database& db) -> core::Result<Pairs> {
      auto rows = db.list_dictionary();
      if (!rows) return core::fail(rows.error());
      Pairs pairs;
      for (auto& r : *rows) pairs.emplace_back(r.heard, r.written);
      return pairs;
    }};

const Table kSnippets{
    "snippets",
    [](Database& db, const std::string& k, const std::string& v) { return db.upsert_snippet({k, v}); },
    [](Database& db, std::string_view k) { return db.remove_snippet(k); },
    [](Database& db) -> core::Result<Pairs> {
      auto rows = db.list_snippets();
      if (!rows) return core::fail(rows.error());
      Pairs pairs;
      for (auto& r : *rows) pairs.emplace_back(r.trigger, r.body);
      return pairs;
    }};

class KeyedList : public StoreTest, public ::testing::WithParamInterface<Table> {
 protected:
  const Table& t() const { return GetParam(); }
};

TEST_P(KeyedList, UpsertTrimsKeysAndMatchesAsciiCaseInPlace) {
  ok(t().upsert(*db, "  open ai \t", "OpenAI"));
  ok(t().upsert(*db, "\u00a0second\u3000", " kept as given "));
  ok(t().upsert(*db, "OPEN AI", "Open AI"));
  // "OPEN AI" finds the first row, so its value changes while the stored key stays "open ai". Keys
  // also lose U+00A0 and U+3000; values keep their spaces.
  EXPECT_EQ(ok(t().list(*db)), (Pairs{{"open ai", "Open AI"}, {"second", " kept as given "}}));
  EXPECT_EQ(raw->count(t().name), 2);
}

TEST_P(KeyedList, OnlyAsciiLettersCompareWithoutCase) {
  ok(t().upsert(*db, "\u00e4rger", "small"));    // ärger
  ok(t().upsert(*db, "\u00c4RGER", "capital"));  // ÄRGER: a key of its own
  EXPECT_EQ(ok(t().list(*db)).size(), 2u);
}

TEST_P(KeyedList, ListKeepsTheOrderOfFirstAddition) {
  for (const char* key : {"charlie", "alpha", "bravo"}) ok(t().upsert(*db, key, "x"));
  ok(t().upsert(*db, "ALPHA", "y"));
  EXPECT_EQ(ok(t().list(*db)), (Pairs{{"charlie", "x"}, {"alpha", "y"}, {"bravo", "x"}}));
}

TEST_P(KeyedList, RemoveTrimsAndReportsWhetherARowWent) {
  ok(t().upsert(*db, "Teh Word", "the word"));
  EXPECT_TRUE(ok(t().remove(*db, "  teh word ")));
  EXPECT_FALSE(ok(t().remove(*db, "teh word")));
  EXPECT_TRUE(ok(t().list(*db)).empty());
}

TEST_P(KeyedList, EmptyKeyIsAnOrdinaryValue) {
  ok(t().upsert(*db, "   ", "blank"));
  EXPECT_EQ(ok(t().list(*db)), (Pairs{{"", "blank"}}));
  EXPECT_TRUE(ok(t().remove(*db, "")));
}

TEST_P(KeyedList, WrongStoredTypeFailsTheList) {
  // SQLite keeps a blob literal as a blob instead of converting it to text, so the bad type really
  // reaches the reader.
  raw->exec(std::string("INSERT INTO ") + t().name + " VALUES (1, 'k', x'00', 0)");
  EXPECT_THAT(error_of(t().list(*db)), ::testing::HasSubstr("holds a blob, not text"));
}

INSTANTIATE_TEST_SUITE_P(Tables, KeyedList, ::testing::Values(kDictionary, kSnippets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mu::store::testing
