/*
 * Follows log records from the filter that admits them to the sinks that keep them. A filter
 * compares a record's level and target with its directives, a capture holds structured records for
 * inspection, and the file sink writes them to a file chosen by the record's own date. The line
 * layout is tested on its own, with a record built by hand.
 */
#include "mu/core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mu/core/testing/log_capture.h"
#include "mu/core/thread.h"

namespace mu::core::log {
namespace {

// The longest matching target wins: in "debug,mu_asr=warn,mu_asr::engine=trace" the engine gets
// trace while mu_asr::download gets warn. A target matches itself and what follows after "::", so
// mu_core does not cover mu_core_other. Without a bare level, unmatched targets are off even for
// errors.
TEST(LogFilter, Directives) {
  struct Row {
    const char* directives;
    bool valid;
    Level level;
    const char* target;
    bool enabled;
  };
  const Row rows[] = {
      {"info", true, Level::Info, "mu_store", true},
      {"info", true, Level::Debug, "mu_store", false},
      {"warn", true, Level::Info, "mu_store", false},
      {"mu_core::runtime=debug", true, Level::Debug, "mu_core::runtime", true},
      {"mu_core::runtime=debug", true, Level::Debug, "mu_core::runtime::meeting", true},
      {"mu_core::runtime=debug", true, Level::Error, "mu_store", false},
      {"mu_core=debug", true, Level::Debug, "mu_core_other", false},
      {"info,mu_core::runtime=debug", true, Level::Debug, "mu_core::runtime", true},
      {"info,mu_core::runtime=debug", true, Level::Debug, "mu_asr::engine", false},
      {"debug,mu_asr=warn,mu_asr::engine=trace", true, Level::Trace, "mu_asr::engine", true},
      {"debug,mu_asr=warn,mu_asr::engine=trace", true, Level::Info, "mu_asr::download", false},
      {"INFO", true, Level::Info, "x", true},
      {"verbose", false, Level::Info, "", false},
      {"info,mu_core=loud", false, Level::Info, "", false},
      {"=debug", false, Level::Info, "", false},
      {"", false, Level::Info, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.directives);
    auto filter = Filter::parse(row.directives);
    // Stops at a mismatch; rejected rows carry filler values in the remaining columns, which are
    // not looked at.
    ASSERT_EQ(filter.has_value(), row.valid);
    if (filter) {
      EXPECT_EQ(filter->enabled(row.level, row.target), row.enabled);
    }
  }
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
  ::setenv("MU_TEST_LOG_FILTER", "nonsense=", 1);
  // A value that does not parse gives the same filter as an unset variable, so a typing mistake
  // does not silence the log.
  const Filter bad = Filter::from_env("MU_TEST_LOG_FILTER");
  EXPECT_TRUE(bad.enabled(Level::Info, "x"));
  EXPECT_FALSE(bad.enabled(Level::Debug, "x"));
  ::unsetenv("MU_TEST_LOG_FILTER");
  EXPECT_TRUE(Filter::from_env("MU_TEST_LOG_FILTER").enabled(Level::Warn, "x"));
}

TEST(Log, RecordsCarryTargetMessageFieldsAndThread) {
  testing::LogCapture capture;
  std::jthread t = spawn_named("mu-model-download", [] {
    info("mu_asr::download", "download finished", {{"model_id", "tiny"}, {"bytes", 12u}, {"ok", true}});
  });
  // Joining first guarantees that the record has been written before the capture is searched.
  t.join();
  auto found = capture.find("download finished", "mu_asr::download");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, Level::Info);
  EXPECT_EQ(found[0].thread, "mu-model-download");
  EXPECT_EQ(found[0].field_text("model_id"), "tiny");
  EXPECT_EQ(found[0].field_text("bytes"), "12");
  EXPECT_EQ(found[0].field_text("ok"), "true");
}

TEST(Log, LineLayout) {
  Record r;
  // The time is set by hand, so the expected line does not depend on the clock.
  r.time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(9);
  r.level = Level::Warn;
  r.target = "mu_store";
  r.message = "cannot record dictation";
  // Strings are quoted in the line, numbers are not.
  r.fields = {{"error", std::string("disk I/O error")}, {"id", std::int64_t{-4}}, {"level", 0.5}};
  EXPECT_EQ(format_line(r),
            "2026-12-16T09:00:00.000000Z  WARN mu_store: cannot record dictation error=\"disk I/O error\" id=-4 "
            "level=0.5");
}

TEST(Log, DailyFileSinkAppendsToTheDaysFile) {
  // The process id keeps parallel runs of the test program out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("mu-log-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto sink = daily_file_sink(dir.string(), "murmel.log");
  ASSERT_TRUE(sink);
  Record r;
  r.time = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::minutes(1);
  r.target = "murmel_lib";
  r.message = "starting Murmel";
  sink->write(r);
  // The sink goes by the record's time, not today's date: one day later the same sink switches to
  // a new file, and the second write there appends.
  r.time += std::chrono::hours(24);
  sink->write(r);
  sink->write(r);
  // The files are read while the sink is still open, so each line has to be on disk once write()
  // returns.
  auto lines = [&](const char* name) {
    std::ifstream in(dir / name);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  EXPECT_EQ(lines("murmel.log.2026-01-02"), 1);
  EXPECT_EQ(lines("murmel.log.2026-01-03"), 2);
  sink.reset();
  // A folder that cannot exist: its parent is a file.
  std::ofstream(dir / "plain-file") << "x";
  // Failure to create the folder gives an empty sink rather than an exception.
  EXPECT_FALSE(daily_file_sink((dir / "plain-file" / "logs").string(), "murmel.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mu::core::log
