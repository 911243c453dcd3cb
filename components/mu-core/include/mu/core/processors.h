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
// (onnxruntime's pools behind sherpa-onnx's recognisers and speaker model),
// from the processors free now (`free`, as engine_threads counts them) of the
// `allowed` ones: the free ones while at least half are free, else every
// allowed one, between 1 and `cap`. Beside programs that keep some processors
// busy, a pool's threads on those processors hold back each parallel loop
// for the rest, so the free processors alone finish sooner; once most are
// busy, every thread gets the same share and the whole pool gets the most of
// the machine (mu_engine_load_bench shows both).
std::int32_t pool_threads(std::int32_t free, std::int32_t allowed, std::int32_t cap);

// pool_threads for a load now. Loading once is enough: the recognisers are
// released after a while unused and loaded again by the next dictation, so
// the count follows the machine from one spell of work to the next.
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
