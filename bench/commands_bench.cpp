// The page commands' own cost against the store calls they make, in the same
// run: "get_meeting" of a 5,000-segment meeting and "get_history" (limit 1000
// of 100,000 rows) through handle_invoke, reply text included. The summary
// gives each command's own cost (its time less the store's) as a share of the
// store's (goal: under half) and flags any command above 20 ms.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fastest_runs.h"
#include "mu/core/testing/temp_dir.h"
#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/bootstrap.h"
#include "murmel/commands/commands.h"
#include "murmel/lib.h"
#include "murmel/testing/fake_desktop.h"
#include "murmel/testing/fake_platform.h"

namespace {

// Loads one store with generated rows, then times each command beside the store calls it is
// measured against, over that same store. The fixture pointer is shared by the four benchmarks, so
// main must build it before they run and drop it only afterwards. The reporter pairs the timings
// by benchmark name and turns them into the exit code. These sizes drive both the generated rows
// and the checks on what the store returns, so the two stay in step.
constexpr int kHistoryRows = 100'000;
constexpr int kSegments = 5'000;
constexpr std::uint64_t kHistoryLimit = 1000;

// Opens without the create flag, so the file must already exist, and the inserts need its tables
// to be there. A failure to open or to run the SQL is thrown as a runtime_error.
void fill(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the store file");
  }
  // One transaction covers all the inserts, which spares a commit for each row. The history
  // counter runs from 1 to 100,000 and the segment counter from 0 to 4,999, hence the minus one in
  // its bound. The last segment starts at 4,999 * 1,800 = 8,998,200 ms, just inside the meeting's
  // 9,000,000 ms.
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      std::to_string(kHistoryRows) +
      ")"
      " INSERT INTO history (created_at, text, speech_ms, model_id)"
      " SELECT 1700000000 + i, 'dictation ' || i || ' about topic ' || (i % 100) || ', said aloud today',"
      " 1000 + i % 5000, 'moonshine-base-en-int8' FROM k;"
      "INSERT INTO meetings (title, started_at, duration_ms, status, summary, action_items)"
      " VALUES ('Quarterly planning', 1700000000, 9000000, 'done', '- The plan is agreed', '[\"Send the report\"]');"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
      std::to_string(kSegments - 1) +
      ")"
      " INSERT INTO meeting_segments (meeting_id, start_ms, speaker, text)"
      " SELECT (SELECT max(id) FROM meetings), i * 1800, 'Speaker ' || (1 + i % 3),"
      " 'a phrase of the meeting transcript, number ' || i || ', with some more words in it' FROM k;"
      "COMMIT;";
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // Copied before the free below, since SQLite owns the buffer; the pointer stays null when the
  // script succeeds.
  const std::string error = message ? message : "";
  sqlite3_free(message);
  // Closing comes before the throw, so both outcomes release the connection, and a transaction
  // left open by a failed statement is rolled back.
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) throw std::runtime_error(error);
}

// Member order matters: app is made from facilities, and dir, declared first, is destroyed last,
// after the state whose files lie in it.
struct Fixture {
  mu::core::testing::TempDir dir{"mu-commands-bench"};
  std::shared_ptr<murmel::testing::FakePlatformState> fakes = std::make_shared<murmel::testing::FakePlatformState>();
  murmel::testing::FakeFacilities facilities;
  std::shared_ptr<murmel::App> app = facilities.app();
  std::shared_ptr<const murmel::commands::CommandContext> context =
      std::make_shared<murmel::commands::CommandContext>(murmel::commands::default_context());
  std::shared_ptr<murmel::AppState> state;
  std::int64_t meeting_id = 0;

  Fixture() {
    fakes->facility = murmel::testing::fake_audio_facility();
    auto built = murmel::bootstrap(murmel::app_paths(dir.path()), murmel::testing::fake_platform(fakes));
    if (!built) throw std::runtime_error(built.error().display());
    state = *built;
    if (!app->manage(state)) throw std::runtime_error("the state is already managed");
    // Has to follow bootstrap, which supplies both the state and the path of the database to fill.
    fill(state->db_path);
    auto meetings = state->store->list_meetings();
    // The script adds exactly one meeting, so any other count means the benchmarks would not be
    // reading the generated data.
    if (!meetings || meetings->size() != 1) throw std::runtime_error("the meeting is missing");
    meeting_id = meetings->front().id;
  }
  ~Fixture() { murmel::release_state(*state); }

  // The reply text; none when the command failed or answered later.
  std::optional<std::string> invoke(const std::string& command, const std::string& args) {
    std::optional<std::string> answer;
    murmel::Reply reply([&answer](bool ok, std::string payload) {
      if (ok) answer = std::move(payload);
    });
    murmel::commands::handle_invoke(*app, context, murmel::Invocation{"main", command, args}, reply);
    return answer;
  }
};

std::unique_ptr<Fixture> fixture;

void BM_get_meeting_store(benchmark::State& state) {
  auto& f = *fixture;
  for (auto _ : state) {
    auto meeting = f.state->store->get_meeting(f.meeting_id);
    auto segments = f.state->store->meeting_segments(f.meeting_id);
    // A short or failed read would make the baseline look too cheap, so the full 5,000 segments
    // are required.
    if (!meeting || !segments || segments->size() != kSegments) state.SkipWithError("store get_meeting");
    benchmark::DoNotOptimize(segments);
  }
}

void BM_get_meeting_command(benchmark::State& state) {
  auto& f = *fixture;
  // Built outside the loop, so that making the request text is not timed.
  const std::string args = "{\"id\":" + std::to_string(f.meeting_id) + "}";
  for (auto _ : state) {
    auto reply = f.invoke("get_meeting", args);
    if (!reply) state.SkipWithError("command get_meeting");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_get_history_store(benchmark::State& state) {
  auto& f = *fixture;
  for (auto _ : state) {
    auto rows = f.state->store->search_history(std::nullopt, kHistoryLimit);
    if (!rows || rows->size() != kHistoryLimit) state.SkipWithError("store get_history");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_get_history_command(benchmark::State& state) {
  auto& f = *fixture;
  // Uses the same limit as the store benchmark, so both sides ask for 1,000 rows.
  const std::string args = "{\"limit\":" + std::to_string(kHistoryLimit) + "}";
  for (auto _ : state) {
    auto reply = f.invoke("get_history", args);
    if (!reply) state.SkipWithError("command get_history");
    benchmark::DoNotOptimize(reply);
  }
}

// The reporter looks results up by these function names, so a renamed benchmark must keep the BM_,
// command, then _store or _command pattern.
#define MU_COMMANDS_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->ComputeStatistics("min", mu::bench::fastest)
MU_COMMANDS_BENCH(BM_get_meeting_store);
MU_COMMANDS_BENCH(BM_get_meeting_command);
MU_COMMANDS_BENCH(BM_get_history_store);
MU_COMMANDS_BENCH(BM_get_history_command);

// The summary: each command's own cost against its store calls, in processor
// time (on a shared machine the wall clock also counts others' work).
class RatioReporter : public mu::bench::FastestRunReporter {
 public:
  RatioReporter() : FastestRunReporter(Clock::Processor) {}
  // Returns false when a goal is missed.
  bool summary() const {
    bool met = true;
    std::printf("\n%-12s %12s %12s %12s %10s\n", "command", "whole (us)", "store (us)", "own (us)", "own/store");
    for (const char* op : {"get_meeting", "get_history"}) {
      const auto whole = seconds(std::string("BM_") + op + "_command");
      const auto store = seconds(std::string("BM_") + op + "_store");
      // A pair with either time absent gets no row and leaves the verdict unchanged.
      if (!whole || !store) continue;
      const double own = *whole - *store;
      // Both bounds must hold. With 4 ms in the store, a whole of 5.5 ms passes (1.5 is under 2)
      // and 6.5 ms misses; 21 ms misses whatever the store's share.
      const bool ok = own < *store / 2 && *whole < 0.020;
      met = met && ok;
      std::printf("%-12s %12.1f %12.1f %12.1f %9.0f%%%s\n", op, *whole * 1e6, *store * 1e6, own * 1e6,
                  own / *store * 100.0, ok ? "" : "  (goal missed)");
    }
    return met;
  }
};

}  // namespace

int main(int argc, char** argv) {
  fixture = std::make_unique<Fixture>();
  RatioReporter reporter;
  const bool ran = mu::bench::run_benchmarks(argc, argv, reporter);
  // Releases the state while main is still running rather than during static destruction; the
  // summary needs only the reporter's timings.
  fixture.reset();
  if (!ran) return 1;
  return reporter.summary() ? 0 : 1;
}
