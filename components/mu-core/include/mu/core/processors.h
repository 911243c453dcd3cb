#pragma once
// How many threads an engine pass (a recognition, a meeting pass, a writing
// model's answer) should use: the processors this process may run on that
// other programs leave free. A fixed count above the free processors makes
// every barrier of the engines wait for a thread the system has put aside.
// How long the waiting threads spin meanwhile is engine_waits.h's.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

namespace mu::core {

// Cumulative time counters of one processor, in the kernel's clock ticks.
struct ProcessorTicks {
  std::uint64_t busy = 0;   // neither idle nor waiting for I/O
  std::uint64_t total = 0;  // busy, idle and I/O wait
};

// The counters at one moment.
struct ProcessorSample {
  std::map<int, ProcessorTicks> processors;  // by processor number: the ones this process may run on
  std::uint64_t own_ticks = 0;               // processor time of this process, in the same ticks
  std::chrono::steady_clock::time_point at{};
};

// The "cpuN" lines of /proc/stat for the processors in `allowed`; lines of
// other processors, the summary line and malformed lines are skipped.
std::map<int, ProcessorTicks> parse_processor_ticks(std::string_view proc_stat, std::span<const int> allowed);

// The thread count for a pass between two samples: the processors of `after`
// less what others kept busy between them (this process's own time is not
// theirs), where their busy time counts as a whole processor once it fills
// three quarters of one, between 1 and `cap`. With no ticks between the
// samples nothing is known: every processor counts as free.
std::int32_t free_threads(const ProcessorSample& before, const ProcessorSample& after, std::int32_t cap);

// How many processors this process may run on (at least 1).
std::int32_t allowed_processor_count();

// The thread count for an engine that fixes its threads when it loads
// (onnxruntime's pools behind sherpa-onnx's recognisers and speaker model):
// the processors this process may run on, between 1 and `cap`. Its parallel
// loops hand out blocks to whichever thread is free, so a thread the system
// sets aside costs only its share, while fewer threads would only shrink the
// share of a busy machine the engine gets (mu_engine_load_bench shows both);
// more threads than processors only take turns.
std::int32_t load_threads(std::int32_t cap);

// The counters now; nullopt when /proc/stat or the affinity cannot be read.
std::optional<ProcessorSample> sample_processors();

// free_threads for a pass starting now, over the window since the last sample
// taken here when that is recent (a dictation samples at its start, so its
// recognitions do not wait), else over a short window it waits for. With
// nothing readable, `cap` (at least 1). Safe from any thread.
std::int32_t engine_threads(std::int32_t cap);

// Takes the sample the next engine_threads call measures from.
void mark_processor_sample();

}  // namespace mu::core
