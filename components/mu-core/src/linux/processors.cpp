// The live counters: /proc/stat, the affinity mask and this process's own
// processor time.

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "mu/core/processors.h"

namespace mu::core {
namespace {

using Clock = std::chrono::steady_clock;

// /proc/stat counts in 10 ms ticks: a window shorter than a few of them says
// little, and one much older than the pass says nothing about this moment.
constexpr auto kShortestWindow = std::chrono::milliseconds(20);
constexpr auto kWaitedWindow = std::chrono::milliseconds(50);
constexpr auto kOldestSample = std::chrono::seconds(60);

std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

struct LastSample {
  std::mutex mutex;
  std::optional<ProcessorSample> sample;
  std::int32_t free = 0;  // free_threads of the window that ended at `sample`, uncapped
};

LastSample& last_sample() {
  static LastSample last;
  return last;
}

}  // namespace

std::int32_t allowed_processor_count() {
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(allowed_processors().size()));
}

std::int32_t load_threads(std::int32_t cap) {
  const std::int32_t allowed = allowed_processor_count();
  return pool_threads(engine_threads(allowed), allowed, cap);
}

std::optional<ProcessorSample> sample_processors() {
  const std::vector<int> allowed = allowed_processors();
  if (allowed.empty()) return std::nullopt;
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  ProcessorSample out;
  out.at = Clock::now();
  out.processors = parse_processor_ticks(text.str(), allowed);
  if (out.processors.empty()) return std::nullopt;
  timespec own{};
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz > 0 && clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) == 0) {
    const auto ns = static_cast<std::uint64_t>(own.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(own.tv_nsec);
    out.own_ticks = ns / (1'000'000'000u / static_cast<std::uint64_t>(hz));
  }
  return out;
}

void mark_processor_sample() {
  auto now = sample_processors();
  LastSample& last = last_sample();
  const std::lock_guard lock(last.mutex);
  if (!now) return;
  last.sample = std::move(now);
  last.free = 0;  // no window ends here yet
}

std::int32_t engine_threads(std::int32_t cap) {
  cap = std::max(cap, 1);
  constexpr std::int32_t kUncapped = std::numeric_limits<std::int32_t>::max();
  LastSample& last = last_sample();
  std::optional<ProcessorSample> start;
  {
    const std::lock_guard lock(last.mutex);
    auto now = sample_processors();
    if (!now) return cap;
    const auto age = last.sample ? now->at - last.sample->at : Clock::duration::max();
    if (age < kShortestWindow && last.free > 0) return std::min(cap, last.free);
    if (age <= kOldestSample) {
      last.free = free_threads(*last.sample, *now, kUncapped);
      last.sample = std::move(now);
      return std::min(cap, last.free);
    }
    start = std::move(now);
  }
  // Waiting is the cost of not knowing; a dictation marks its start and never
  // gets here. It waits without the lock, so that a dictation's marks and
  // choices meanwhile do not wait with it.
  std::this_thread::sleep_for(kWaitedWindow);
  auto now = sample_processors();
  if (!now) return cap;
  const std::int32_t free = free_threads(*start, *now, kUncapped);
  const std::lock_guard lock(last.mutex);
  if (!last.sample || last.sample->at < now->at) {
    last.free = free;
    last.sample = std::move(now);
  }
  return std::min(cap, free);
}

}  // namespace mu::core
