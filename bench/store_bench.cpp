// The store against the floor of the same statements run directly through the
// SQLite C interface, over one database of 100,000 history rows, 10,000 notes
// and 1,000 meetings of 500 segments each. Each store benchmark has a floor
// twin; the summary after the run gives the store's overhead over its floor
// (goal: under 10%) and flags any store query above 50 ms.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fastest_runs.h"
#include "mu/store/database.h"

namespace {

using mu::store::Database;
using mu::store::HistoryEntry;
using mu::store::MeetingRecord;
using mu::store::Note;

// The fixture's SQL repeats these sizes as literals, so a change here must be made there too. Its
// segment counter starts at 0 and ends at 499999, which is 1,000 * 500 - 1.
constexpr int kHistoryRows = 100'000;
constexpr int kNotes = 10'000;
constexpr int kMeetings = 1'000;
constexpr int kSegmentsPerMeeting = 500;

// The statement texts of the store's operations, for the floor.
constexpr const char* kSearchHistory =
    "SELECT id, created_at, text, speech_ms, model_id FROM history\n"
    "                 WHERE text LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT ?2";
// Both conditions use ?1, so a single bind covers title and body.
constexpr const char* kListNotes =
    "SELECT id, title, body, created_at, updated_at FROM notes\n"
    "                 WHERE title LIKE ?1 ESCAPE '\\' OR body LIKE ?1 ESCAPE '\\'\n"
    "                 ORDER BY updated_at DESC, id DESC";
// The segments come back as a count from the subquery, not as rows, so one step yields the whole
// record.
constexpr const char* kGetMeeting =
    "SELECT m.id, m.title, m.started_at, m.duration_ms, m.status, m.summary,\n"
    "     m.action_items, (SELECT COUNT(*) FROM meeting_segments s WHERE s.meeting_id = m.id)"
    " FROM meetings m WHERE m.id = ?1";
constexpr const char* kAddSegment =
    "INSERT INTO meeting_segments (meeting_id, start_ms, speaker, text)\n"
    "                 VALUES (?1, ?2, ?3, ?4)";

// Accepts the three codes that mean success and throws on the rest with the connection's latest
// message, so it must be called before another call on that connection replaces the message.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// Copies the text, because SQLite's pointer is valid only until the statement is stepped or reset.
// The length comes from the column, so embedded zero bytes survive. SQL NULL gives a null pointer,
// so a column that may be NULL is tested by the caller first.
std::string column_text(sqlite3_stmt* stmt, int column) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// One temporary database file with two connections: the store under test and a plain SQLite
// connection for the floor. Both read the same rows, so their times differ by the code around the
// statements and not by the data. The four statements belong to the floor connection.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Database> store;
  sqlite3* floor = nullptr;
  sqlite3_stmt* search_history = nullptr;
  sqlite3_stmt* list_notes = nullptr;
  sqlite3_stmt* get_meeting = nullptr;
  sqlite3_stmt* add_segment = nullptr;

  Fixture() {
    // mkdtemp replaces the X characters in place, so the string holds the real folder name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "mu-store-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    const auto file = dir / "murmel.db";
    // The store is opened first because the floor connection below neither creates the file nor
    // makes any tables; it inserts into those the store has set up.
    auto opened = mu::store::open_store(file);
    if (!opened) throw std::runtime_error(opened.error().message);
    store = std::move(*opened);

    check(sqlite3_open_v2(file.c_str(), &floor, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), floor);
    // Synchronous and foreign_keys are settings of a connection, not of the file, so they are set
    // here for the floor. The rows go in as one transaction, which spares a commit per statement.
    // Segment i belongs to meeting 1 + i / 500: i = 499 is the last of meeting 1, at 2,495,000 ms,
    // and i = 500 opens meeting 2 at 0 ms.
    check(sqlite3_exec(floor,
                       "PRAGMA journal_mode='WAL'; PRAGMA synchronous='NORMAL'; PRAGMA foreign_keys='ON';"
                       "BEGIN;"
                       "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100000)"
                       " INSERT INTO history (created_at, text, speech_ms, model_id)"
                       " SELECT 1700000000 + i, 'dictation ' || i || ' about topic ' || (i % 100) || ' today',"
                       " 1000 + i % 5000, 'moonshine-base-en-int8' FROM k;"
                       "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10000)"
                       " INSERT INTO notes (title, body, created_at, updated_at)"
                       " SELECT 'Note ' || i, 'Body of note ' || i || ' with word' || (i % 50) || ' and more text',"
                       " 1700000000 + i, 1700000000 + i FROM k;"
                       "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1000)"
                       " INSERT INTO meetings (title, started_at, duration_ms, status)"
                       " SELECT 'Meeting ' || i, 1700000000 + i * 3600, 2500000, 'done' FROM k;"
                       "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 499999)"
                       " INSERT INTO meeting_segments (meeting_id, start_ms, speaker, text)"
                       " SELECT 1 + i / 500, (i % 500) * 5000, 'Speaker ' || (i % 3),"
                       " 'a phrase of the meeting transcript number ' || i FROM k;"
                       "COMMIT;",
                       nullptr, nullptr, nullptr),
          floor);
    prepare(kSearchHistory, &search_history);
    prepare(kListNotes, &list_notes);
    prepare(kGetMeeting, &get_meeting);
    prepare(kAddSegment, &add_segment);
  }
  ~Fixture() {
    // Statements are finalised before their connection is closed, and both connections are closed
    // before the folder is removed. Finalising a null statement does nothing. The error code
    // overload keeps a failed removal from throwing out of the destructor.
    for (auto* stmt : {search_history, list_notes, get_meeting, add_segment}) sqlite3_finalize(stmt);
    sqlite3_close_v2(floor);
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void prepare(const char* sql, sqlite3_stmt** stmt) {
    // The persistent flag tells SQLite that the statement will be kept and reused many times; each
    // benchmark resets it instead of preparing it again.
    check(sqlite3_prepare_v3(floor, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr), floor);
  }
};

// Created by the first benchmark that asks for it, ahead of its timed loop, and shared by the
// rest, so rows added by the append benchmarks stay for those that run later.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Matches the rows with i % 100 = 42, which is 1,000 of 100,000, so the limit of 200 is always
// reached. Newest first, the result runs from row 99,942 down to row 80,042.
const std::string kHistoryQuery = "topic 42 ";
// Matches the notes with i % 50 = 7: 10,000 / 50 = 200 rows, the number both list benchmarks
// expect.
const std::string kNotesQuery = "word7 ";

void BM_search_history_store(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = f.store->search_history(kHistoryQuery, 200);
    // A failed or short result would make the timing meaningless, so it is reported as an error.
    // The floor makes the same test on its own rows.
    if (!rows || rows->size() != 200) state.SkipWithError("search_history");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_search_history_floor(benchmark::State& state) {
  auto& f = fixture();
  // Built once and kept alive for the whole loop, as SQLITE_STATIC makes SQLite use the bytes
  // without copying them. The query holds no LIKE wildcards, so nothing needs escaping.
  const std::string pattern = "%" + kHistoryQuery + "%";
  for (auto _ : state) {
    std::vector<HistoryEntry> rows;
    sqlite3_bind_text(f.search_history, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    sqlite3_bind_int64(f.search_history, 2, 200);
    while (sqlite3_step(f.search_history) == SQLITE_ROW) {
      // The rows are built in the store's own type, so the floor also pays for copying the strings
      // and growing the vector.
      rows.push_back({sqlite3_column_int64(f.search_history, 0), sqlite3_column_int64(f.search_history, 1),
                      column_text(f.search_history, 2),
                      static_cast<std::uint64_t>(sqlite3_column_int64(f.search_history, 3)),
                      column_text(f.search_history, 4)});
    }
    // A statement that has been stepped must be reset before it can be bound again in the next
    // round. The bindings themselves survive a reset.
    sqlite3_reset(f.search_history);
    if (rows.size() != 200) state.SkipWithError("floor search_history");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_list_notes_store(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = f.store->list_notes(kNotesQuery);
    if (!rows || rows->size() != kNotes / 50) state.SkipWithError("list_notes");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_list_notes_floor(benchmark::State& state) {
  auto& f = fixture();
  const std::string pattern = "%" + kNotesQuery + "%";
  for (auto _ : state) {
    std::vector<Note> rows;
    sqlite3_bind_text(f.list_notes, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    while (sqlite3_step(f.list_notes) == SQLITE_ROW) {
      rows.push_back({sqlite3_column_int64(f.list_notes, 0), column_text(f.list_notes, 1),
                      column_text(f.list_notes, 2), sqlite3_column_int64(f.list_notes, 3),
                      sqlite3_column_int64(f.list_notes, 4)});
    }
    sqlite3_reset(f.list_notes);
    if (rows.size() != kNotes / 50) state.SkipWithError("floor list_notes");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_get_meeting_store(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t id = 0;
  for (auto _ : state) {
    // Walks through the meetings in turn: 0 gives 1, 999 gives 1,000, and 1,000 starts again at 1.
    id = id % kMeetings + 1;
    auto meeting = f.store->get_meeting(id);
    // At least 500 and not exactly 500, because the append benchmarks add segments to the last
    // meeting.
    if (!meeting || meeting->segments < kSegmentsPerMeeting) state.SkipWithError("get_meeting");
    benchmark::DoNotOptimize(meeting);
  }
}

void BM_get_meeting_floor(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t id = 0;
  for (auto _ : state) {
    id = id % kMeetings + 1;
    MeetingRecord meeting;
    sqlite3_bind_int64(f.get_meeting, 1, id);
    if (sqlite3_step(f.get_meeting) == SQLITE_ROW) {
      meeting.id = sqlite3_column_int64(f.get_meeting, 0);
      meeting.title = column_text(f.get_meeting, 1);
      meeting.started_at = sqlite3_column_int64(f.get_meeting, 2);
      meeting.duration_ms = static_cast<std::uint64_t>(sqlite3_column_int64(f.get_meeting, 3));
      meeting.status = column_text(f.get_meeting, 4) == "recording" ? mu::store::MeetingStatus::Recording
                                                                     : mu::store::MeetingStatus::Done;
      // The fixture inserts no summary, and column_text cannot take a NULL.
      if (sqlite3_column_type(f.get_meeting, 5) != SQLITE_NULL) meeting.summary = column_text(f.get_meeting, 5);
      // The store parses the action items; "[]" here, as the floor's equivalent.
      if (column_text(f.get_meeting, 6) != "[]") state.SkipWithError("floor get_meeting items");
      meeting.segments = static_cast<std::uint64_t>(sqlite3_column_int64(f.get_meeting, 7));
    }
    // The single step stopped on a row, so the statement is still running; the reset ends it and
    // its read of the database.
    sqlite3_reset(f.get_meeting);
    if (meeting.segments < kSegmentsPerMeeting) state.SkipWithError("floor get_meeting");
    benchmark::DoNotOptimize(meeting);
  }
}

void BM_append_segment_store(benchmark::State& state) {
  auto& f = fixture();
  std::uint64_t start = 0;
  for (auto _ : state) {
    // The times start at 2,500,000 ms, past the fixture's last segment at 2,495,000 ms. The two
    // strings are built in every round, so their cost counts towards the store.
    f.store->append_segment(kMeetings, 2'500'000 + start, std::string("Speaker 1"),
                            std::string("one more phrase of the running meeting"));
    start += 1000;
  }
}

void BM_append_segment_floor(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t start = 0;
  const std::string speaker = "Speaker 1";
  const std::string text = "one more phrase of the running meeting";
  for (auto _ : state) {
    sqlite3_bind_int64(f.add_segment, 1, kMeetings);
    sqlite3_bind_int64(f.add_segment, 2, 2'500'000 + start);
    sqlite3_bind_text(f.add_segment, 3, speaker.data(), static_cast<int>(speaker.size()), SQLITE_STATIC);
    sqlite3_bind_text(f.add_segment, 4, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    // No transaction is open, so each insert commits by itself and the commit is part of the
    // measured time.
    if (sqlite3_step(f.add_segment) != SQLITE_DONE) state.SkipWithError("floor append_segment");
    sqlite3_reset(f.add_segment);
    start += 1000;
  }
}

#define MU_STORE_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->ComputeStatistics("min", mu::bench::fastest)
MU_STORE_BENCH(BM_search_history_floor);
MU_STORE_BENCH(BM_search_history_store);
MU_STORE_BENCH(BM_list_notes_floor);
MU_STORE_BENCH(BM_list_notes_store);
MU_STORE_BENCH(BM_get_meeting_floor);
MU_STORE_BENCH(BM_get_meeting_store);
// The appends are registered last. In the library's default order the reads have then finished
// before the last meeting begins to grow.
MU_STORE_BENCH(BM_append_segment_floor);
MU_STORE_BENCH(BM_append_segment_store);

// The summary: the store's overhead over its floor.
class RatioReporter : public mu::bench::FastestRunReporter {
 public:
  // Returns false when a goal is missed.
  bool summary() const {
    bool met = true;
    std::printf("\n%-16s %12s %12s %10s\n", "operation", "store (us)", "floor (us)", "overhead");
    for (const char* op : {"search_history", "list_notes", "get_meeting", "append_segment"}) {
      const auto store = seconds(std::string("BM_") + op + "_store");
      const auto floor = seconds(std::string("BM_") + op + "_floor");
      // An operation without both times, as after a filter, is skipped and does not count as a
      // missed goal. The names are put together from op, so each pair of functions must keep the
      // _store and _floor endings.
      if (!store || !floor) continue;
      const double overhead = (*store - *floor) / *floor * 100.0;
      // Both limits are strict, and the times are in seconds, so 0.050 is 50 ms. A store at 109 us
      // over a floor of 100 us has 9% and passes; 110 us gives 10% and misses. A store faster than
      // its floor has a negative overhead and passes.
      const bool ok = overhead < 10.0 && *store < 0.050;
      met = met && ok;
      std::printf("%-16s %12.1f %12.1f %9.1f%%%s\n", op, *store * 1e6, *floor * 1e6, overhead,
                  ok ? "" : "  (goal missed)");
    }
    return met;
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (!mu::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // A missed goal gives exit status 1, the same as a failed run, so a script can rely on the
  // status alone.
  return reporter.summary() ? 0 : 1;
}
