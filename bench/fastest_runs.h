#pragma once
// What the paired benchmarks share: each benchmark's time per iteration, the
// fastest of its repetitions (the one least disturbed by other work on the
// machine) when it has several, else its one run; and the default of ten
// interleaved repetitions, so that a busy machine weighs on both sides alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mu::bench {

inline double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Prints the runs as usual and keeps the times by function name.
class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { Wall, Processor };
  explicit FastestRunReporter(Clock clock = Clock::Wall) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const double time = clock_ == Clock::Wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      const double seconds = time / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        seconds_[name] = seconds;
        fastest_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !fastest_[name]) {
        seconds_[name] = seconds;
      }
    }
  }

  std::optional<double> seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    if (it == seconds_.end()) return std::nullopt;
    return it->second;
  }

 private:
  Clock clock_;
  std::map<std::string, double> seconds_;
  std::map<std::string, bool> fastest_;
};

// Runs the benchmarks with the defaults above when no argument is given;
// false for an argument the library does not know.
inline bool run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (argc == 1) args.insert(args.end(), {repetitions.data(), interleave.data(), aggregates.data()});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace mu::bench
