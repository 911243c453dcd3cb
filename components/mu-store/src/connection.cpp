/*
 * Runs SQL on one SQLite connection and turns its failures into store errors. A statement comes
 * from prepare as an Active, is advanced by step and read through Row; when the Active is
 * destroyed, the compiled statement returns to a small cache or is finalized. The cache, the use
 * counter and the handle are shared without a lock, and SQLite's own connection mutex is switched
 * off, so callers must let one thread in at a time. Each Active must be gone before its
 * Connection.
 */
#include "connection.h"

#include <fmt/format.h>

namespace mu::store::detail {

// SQLite keeps only the latest message of a handle, so this has to run before another call on it.
CoreError store_error(sqlite3* db) { return CoreError::store(sqlite3_errmsg(db)); }

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

}  // namespace

CoreError Row::wrong_type(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return CoreError::store(fmt::format("column {} ({}) holds {}, not {}", column, name ? name : "?",
                                      storage_class_name(sqlite3_column_type(stmt_, column)), wanted));
}

// SQLite would convert silently, NULL to 0 for example; checking the stored type first makes that
// an error.
Result<std::int64_t> Row::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(wrong_type(column, "an integer"));
  return sqlite3_column_int64(stmt_, column);
}

Result<std::string> Row::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(wrong_type(column, "text"));
  // The text is fetched before its size, as a conversion could change the size. The copy is needed
  // because the pointer lasts only until the statement moves on, and the explicit size keeps
  // embedded NULs.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Row::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return fail(CoreError::store("the database path contains a NUL character"));
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed.
    CoreError error = db ? store_error(db) : CoreError::store(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  if (sqlite3_extended_result_codes(db, 1) != SQLITE_OK || sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    return fail(connection->error());
  }
  return connection;
}

Connection::~Connection() {
  // Statements go first, because sqlite3_close_v2 keeps the connection alive while any remain.
  for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

Result<void> Connection::exec_batch(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error());
  return {};
}

Connection::Active::~Active() {
  if (!stmt_) return;
  // A reset keeps the bindings, and bound texts point into the caller's memory, so they are
  // cleared before the statement is reused.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (entry_) {
    entry_->busy = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Connection::Entry* Connection::find(std::string_view sql) {
  for (auto& entry : cache_) {
    // A busy entry is passed over, so nested use of the same SQL gets its own statement instead of
    // disturbing the running one.
    if (!entry.busy && entry.sql == sql) return &entry;
  }
  return nullptr;
}

// A full cache gives up its least recently used idle entry: with last uses 5 (busy), 9 and 7, the
// 7 goes. Null means all are busy.
Connection::Entry* Connection::make_room() {
  if (cache_.size() < kCacheSize) return &cache_.emplace_back();
  Entry* oldest = nullptr;
  for (auto& entry : cache_) {
    if (!entry.busy && (!oldest || entry.last_use < oldest->last_use)) oldest = &entry;
  }
  if (oldest) {
    sqlite3_finalize(oldest->stmt);
    *oldest = Entry{};
  }
  return oldest;
}

Result<Connection::Active> Connection::prepare(std::string_view sql, std::initializer_list<Param> params) {
  Entry* entry = find(sql);
  sqlite3_stmt* stmt = entry ? entry->stmt : nullptr;
  if (!entry) {
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      return fail(error());
    }
    if (!stmt) return fail(CoreError::store("the statement is empty"));
    // With every cached statement in use the new one lives for this use only.
    entry = make_room();
    if (entry) *entry = Entry{std::string(sql), stmt};
  }
  if (entry) {
    entry->busy = true;
    entry->last_use = ++uses_;
  }
  // Created before the checks below, so that each early return releases the statement.
  Active active(stmt, entry);
  // SQLite would read an unbound parameter as NULL without complaint.
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) {
    return fail(CoreError::store(fmt::format("the statement takes {} parameters, not {}",
                                             sqlite3_bind_parameter_count(stmt), params.size())));
  }
  int index = 1;
  // Texts are bound without a copy, so they must outlive the Active.
  for (const Param& param : params) {
    int rc = SQLITE_OK;
    switch (param.kind) {
      case Param::Kind::Integer: rc = sqlite3_bind_int64(stmt, index, param.integer); break;
      case Param::Kind::Text:
        // A null pointer would bind NULL; an empty view may carry one.
        rc = sqlite3_bind_text64(stmt, index, param.text.data() ? param.text.data() : "", param.text.size(),
                                 SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Param::Kind::Null: rc = sqlite3_bind_null(stmt, index); break;
    }
    if (rc != SQLITE_OK) return fail(error());
    ++index;
  }
  return active;
}

Result<bool> Connection::step(const Active& stmt) {
  switch (sqlite3_step(stmt.get())) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return fail(error());
  }
}

Result<std::int64_t> Connection::run(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = step(*stmt);
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  // SQLite counts only INSERT, UPDATE and DELETE; after another statement this is still the
  // earlier count.
  return sqlite3_changes64(db_);
}

}  // namespace mu::store::detail
