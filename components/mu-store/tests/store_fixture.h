#pragma once
// A store over a real database file in a fresh temporary folder, and a second
// connection of the test's own for seeding and inspecting the file with raw SQL.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "mu/core/testing/temp_dir.h"
#include "mu/store/database.h"

namespace mu::store::testing {

using core::testing::TempDir;

// The test's own connection. Every helper fails the test on an SQLite error.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << "raw exec: " << (message ? message : "?") << "\n  in: " << sql;
    }
    sqlite3_free(message);
  }
  // The first column of every row, as text.
  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> values;
    each_row(sql, [&](sqlite3_stmt* s) { values.push_back(column_text(s)); });
    return values;
  }
  // The first column of the first row (0 / empty without a row).
  std::int64_t integer(const std::string& sql) {
    std::int64_t value = 0;
    each_row(sql, [&](sqlite3_stmt* s) { value = sqlite3_column_int64(s, 0); });
    return value;
  }
  std::string text(const std::string& sql) {
    auto values = texts(sql);
    return values.empty() ? std::string() : values.front();
  }
  std::int64_t count(const std::string& table) { return integer("SELECT COUNT(*) FROM " + table); }

 private:
  static std::string column_text(sqlite3_stmt* s) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    return std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  }
  template <class Read>
  void each_row(const std::string& sql, Read read) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw prepare: " << sqlite3_errmsg(db_) << "\n  in: " << sql;
      return;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) read(stmt);
    if (rc != SQLITE_DONE) ADD_FAILURE() << "raw step: " << sqlite3_errmsg(db_) << "\n  in: " << sql;
    sqlite3_finalize(stmt);
  }

  sqlite3* db_ = nullptr;
};

// A store opened on "<temp>/murmel.db".
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(file());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = std::move(*opened);
    raw = std::make_unique<RawDb>(file());
  }
  std::filesystem::path file() const { return dir.path() / "murmel.db"; }

  TempDir dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<RawDb> raw;
};

// Unwraps a result, failing the test at the caller with the error's message.
template <class T>
T ok(core::Result<T> result, std::source_location at = std::source_location::current()) {
  if (!result) {
    ADD_FAILURE_AT(at.file_name(), at.line()) << "store error: " << result.error().message;
    return T{};
  }
  return std::move(*result);
}
inline void ok(core::Result<void> result, std::source_location at = std::source_location::current()) {
  if (!result) ADD_FAILURE_AT(at.file_name(), at.line()) << "store error: " << result.error().message;
}

// The store error's message, or a marker when the operation succeeded.
template <class T>
std::string error_of(const core::Result<T>& result) {
  if (result) return "(no error)";
  EXPECT_EQ(result.error().kind, core::CoreError::Kind::Store);
  return result.error().message;
}

}  // namespace mu::store::testing
