// The event bridge's own cost per Level event (payload, emission into the
// recording fake desktop, the overlay step) against core_event_json alone, in
// the same run. Levels arrive every 50 ms while the engine records.

#include <benchmark/benchmark.h>

#include "mu/core/types.h"
#include "murmel/bridge.h"
#include "murmel/testing/fake_desktop.h"

namespace {

mu::core::CoreEvent level(std::size_t i) {
  return mu::core::event::Level{static_cast<float>(i % 1000) / 1000.0f + 0.0001f};
}

void BM_PayloadAlone(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::string json = mu::core::core_event_json(level(i++));
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_PayloadAlone);

void BM_BridgeLevel(benchmark::State& state) {
  murmel::testing::FakeFacilities fakes;
  auto app = fakes.app();
  murmel::EventBridge bridge(app);
  std::size_t i = 0;
  for (auto _ : state) {
    bridge.handle(level(i++));
    if ((i & 4095) == 0) {
      state.PauseTiming();
      fakes.desktop->clear_requests();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_BridgeLevel);

}  // namespace

BENCHMARK_MAIN();
