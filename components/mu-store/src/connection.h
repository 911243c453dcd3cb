#pragma once
// The store's access layer over one SQLite connection: cached prepared
// statements, binding by position, and stepping into rows. Not thread-safe:
// the Database's lock serialises every use.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "mu/core/error.h"

namespace mu::store::detail {

using core::CoreError;
using core::Result;
using core::fail;

// The Store error for the connection's latest failure: SQLite's own message.
CoreError store_error(sqlite3* db);

// The value of a success through `f`; a failure as it is (std::expected of
// this library has no transform yet).
template <class T, class F>
auto map(Result<T>&& result, F&& f) -> Result<std::invoke_result_t<F, T&>> {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
    f(*result);
    return {};
  } else {
    return f(*result);
  }
}

// Counts and durations above the signed range are stored as its largest value.
inline std::int64_t saturate(std::uint64_t value) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > top ? top : value);
}
// Negative stored counts and durations read as 0.
inline std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The current result row of a statement, read by column position. A value of
// another storage class than the one asked for (NULL included, except for
// optional_text) is a failure.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<std::int64_t> integer(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;

 private:
  CoreError wrong_type(int column, const char* wanted) const;
  sqlite3_stmt* stmt_;
};

// A value bound to one parameter.
struct Param {
  enum class Kind : std::uint8_t { Integer, Text, Null } kind;
  std::int64_t integer = 0;
  std::string_view text;

  Param(std::int64_t v) : kind(Kind::Integer), integer(v) {}
  Param(std::uint64_t v) : kind(Kind::Integer), integer(saturate(v)) {}
  Param(bool v) : kind(Kind::Integer), integer(v ? 1 : 0) {}
  Param(std::string_view v) : kind(Kind::Text), text(v) {}
  Param(const std::string& v) : kind(Kind::Text), text(v) {}
  Param(const char* v) : kind(Kind::Text), text(v) {}
  Param(std::optional<std::string_view> v) : kind(v ? Kind::Text : Kind::Null), text(v ? *v : std::string_view{}) {}
};

class Connection {
 public:
  static constexpr std::size_t kCacheSize = 16;

  // Opens read-write, creating the file, with URI names allowed, no SQLite
  // mutex, extended result codes and a 5000 ms busy timeout.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a text of several statements, uncached.
  Result<void> exec_batch(const char* sql);

  // Runs a statement to completion; the number of rows it changed.
  Result<std::int64_t> run(std::string_view sql, std::initializer_list<Param> params = {});

  // The first result row through `read`, or none when there is no row.
  template <class Read>
  auto query_one(std::string_view sql, std::initializer_list<Param> params, Read&& read)
      -> Result<std::optional<typename std::invoke_result_t<Read, const Row&>::value_type>>;

  // Every result row through `read`, in the statement's order; the first failure ends it.
  template <class Read>
  auto query_all(std::string_view sql, std::initializer_list<Param> params, Read&& read)
      -> Result<std::vector<typename std::invoke_result_t<Read, const Row&>::value_type>>;

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  CoreError error() const { return store_error(db_); }

  // Statements currently prepared; for tests of the cache.
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t last_use = 0;
    bool busy = false;
  };

  // A statement in use: bound, stepped, and reset with its bindings cleared
  // when it goes out of scope.
  class Active {
   public:
    Active(sqlite3_stmt* stmt, Entry* entry) : stmt_(stmt), entry_(entry) {}
    Active(Active&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), entry_(other.entry_) {}
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
    Active& operator=(Active&&) = delete;
    ~Active();
    sqlite3_stmt* get() const { return stmt_; }

   private:
    sqlite3_stmt* stmt_;
    Entry* entry_;  // none for a statement prepared outside a full cache
  };

  explicit Connection(sqlite3* db) : db_(db) { cache_.reserve(kCacheSize); }

  // An idle cached statement with this exact text, or none.
  Entry* find(std::string_view sql);
  // A free cache slot, finalising the least recently used idle statement when
  // the cache is full; none when every statement is in use.
  Entry* make_room();
  // The cached statement for this exact text, prepared on a miss, with the
  // parameters bound.
  Result<Active> prepare(std::string_view sql, std::initializer_list<Param> params);
  // SQLITE_ROW, SQLITE_DONE, or a failure.
  Result<bool> step(const Active& stmt);

  sqlite3* db_;
  std::vector<Entry> cache_;
  std::uint64_t uses_ = 0;
};

template <class Read>
auto Connection::query_one(std::string_view sql, std::initializer_list<Param> params, Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Row&>::value_type;
  auto stmt = prepare(sql, params);
  if (!stmt) return fail(stmt.error());
  auto row = step(*stmt);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>();
  auto value = read(Row(stmt->get()));
  if (!value) return fail(value.error());
  return std::optional<T>(std::move(*value));
}

template <class Read>
auto Connection::query_all(std::string_view sql, std::initializer_list<Param> params, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Row&>::value_type;
  auto stmt = prepare(sql, params);
  if (!stmt) return fail(stmt.error());
  std::vector<T> rows;
  for (;;) {
    auto row = step(*stmt);
    if (!row) return fail(row.error());
    if (!*row) return rows;
    auto value = read(Row(stmt->get()));
    if (!value) return fail(value.error());
    rows.push_back(std::move(*value));
  }
}

}  // namespace mu::store::detail
