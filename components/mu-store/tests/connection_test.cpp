// The access layer: the statement cache, parameter binding and column types.

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection.h"
#include "rows.h"
#include "store_fixture.h"

namespace mu::store::detail {
namespace {

using testing::TempDir;

// Gives each test a fresh database file and one connection to it. The connection is declared after
// the folder, so it is destroyed first and the file is closed before the folder's destructor runs.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open((dir.path() / "c.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    connection = std::move(*opened);
  }
  // Returns the first column of the first row. A failed query is reported as a test failure and
  // gives -1; a query without rows gives -1 with no report of its own.
  std::int64_t select_integer(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto value = connection->query_one(sql, params, integer_from_row);
    EXPECT_TRUE(value.has_value()) << value.error().message;
    return value && *value ? **value : -1;
  }

  TempDir dir;
  std::unique_ptr<Connection> connection;
};

// Twenty different texts go through the cache, more than it can hold. Asking again for the first
// and the last shows that a statement works whether or not it was evicted in between.
TEST_F(ConnectionTest, CacheKeepsSixteenAndPreparesEvictedStatementsAgain) {
  for (int i = 0; i < 20; ++i) EXPECT_EQ(select_integer("SELECT " + std::to_string(i)), i);
  EXPECT_EQ(connection->cached_statements(), Connection::kCacheSize);
  EXPECT_EQ(select_integer("SELECT 0"), 0);
  EXPECT_EQ(select_integer("SELECT 19"), 19);
  EXPECT_EQ(connection->cached_statements(), Connection::kCacheSize);
}

TEST_F(ConnectionTest, StatementInUseIsNeverEvicted) {
  ASSERT_TRUE(connection->exec_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  // While the outer query steps, its reader runs enough other statements to
  // cycle the whole cache; the outer statement must survive to its last row.
  auto rows = connection->query_all("SELECT v FROM t ORDER BY v", {}, [&](const Row& row) {
    // The inner queries use the same connection as the outer one, which is in the middle of
    // stepping: three rows make 120 inner runs.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(select_integer("SELECT " + std::to_string(i)), i);
    return row.integer(0);
  });
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(ConnectionTest, ParameterCountMustMatch) {
  // SQLite itself would treat the unbound ?2 as NULL, so the mismatch has to be caught before the
  // statement runs.
  auto result = connection->run("SELECT ?1, ?2", {std::int64_t{1}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), core::CoreError::store("the statement takes 2 parameters, not 1"));
}

TEST_F(ConnectionTest, BindsAsWritten) {
  // SQLite integers are signed 64-bit, so a larger unsigned value is bound as the largest signed
  // one.
  EXPECT_EQ(select_integer("SELECT ?1", {std::numeric_limits<std::uint64_t>::max()}),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(select_integer("SELECT ?1", {true}), 1);
  // An optional without a value is bound as NULL.
  EXPECT_EQ(select_integer("SELECT ?1 IS NULL", {std::optional<std::string_view>()}), 1);
  // An empty view without storage is still the empty text, not NULL.
  auto type = connection->query_one("SELECT typeof(?1)", {std::string_view()}, text_from_row);
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(**type, "text");
}

// A query whose single value has another storage class than the reader wants, with the exact error
// expected.
struct WrongType {
  const char* sql;
  bool as_integer;  // otherwise as text
  const char* message;
};

// SQLite's own column functions would convert silently, for example 'a' to the integer 0, so the
// reader must check the storage class first. The message names the column by index and by its
// alias.
TEST_F(ConnectionTest, ValueOfAnotherStorageClassFails) {
  const WrongType cases[] = {
      {"SELECT NULL AS n", true, "column 0 (n) holds NULL, not an integer"},
      {"SELECT 1.5 AS r", true, "column 0 (r) holds a real number, not an integer"},
      {"SELECT 'a' AS t", true, "column 0 (t) holds text, not an integer"},
      {"SELECT x'00' AS b", false, "column 0 (b) holds a blob, not text"},
      {"SELECT 7 AS i", false, "column 0 (i) holds an integer, not text"},
  };
  for (const auto& c : cases) {
    // Stays empty when the read succeeds, and an empty optional never equals the expected error,
    // so a wrongly accepted value fails the test.
    std::optional<core::CoreError> error;
    if (c.as_integer) {
      auto value = connection->query_one(c.sql, {}, integer_from_row);
      if (!value) error = value.error();
    } else {
      auto value = connection->query_one(c.sql, {}, text_from_row);
      if (!value) error = value.error();
    }
    EXPECT_EQ(error, core::CoreError::store(c.message)) << c.sql;
  }
}

}  // namespace
}  // namespace mu::store::detail
