// Resampling and level metering of 60 s of 48 kHz stereo float audio, as the
// capture path does it: frames averaged to mono, 10 ms buffers through the
// resampler, a level reading per buffer. Counters:
//   realtime_x  seconds of audio per second of one core
//   vs_copy     time against a plain copy of the same samples, measured in this run
//               (shown with the unit "s" of an inverted rate: it is a plain ratio)
// Goal: at least 200x real time per stream (two streams under 1% of a core).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "mu/audio/level_meter.h"
#include "mu/audio/resampler.h"

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kFrames = kRate * kSeconds;
constexpr std::size_t kBufferFrames = kRate / 100;

const std::vector<float>& stereo_input() {
  static const std::vector<float> input = [] {
    std::vector<float> v(2 * kFrames);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const float tone = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / kRate));
      v[2 * i] = tone + noise(rng);
      v[2 * i + 1] = tone + noise(rng);
    }
    return v;
  }();
  return input;
}

// Seconds for one plain copy of the input, the median of several.
double copy_seconds() {
  static const double seconds = [] {
    const auto& input = stereo_input();
    std::vector<float> out(input.size());
    std::vector<double> times;
    for (int i = 0; i < 31; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      std::memcpy(out.data(), input.data(), input.size() * sizeof(float));
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + 15, times.end());
    return times[15];
  }();
  return seconds;
}

void report(benchmark::State& state) {
  state.counters["realtime_x"] = benchmark::Counter(double(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["vs_copy"] = benchmark::Counter(copy_seconds(), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}

void BM_PlainCopy(benchmark::State& state) {
  const auto& input = stereo_input();
  std::vector<float> out(input.size());
  copy_seconds();
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_ResampleAndMeter(benchmark::State& state) {
  const auto weights = static_cast<mu::audio::Resampler::Weights>(state.range(0));
  const auto& input = stereo_input();
  copy_seconds();
  std::vector<float> mono;
  mono.reserve(kBufferFrames);
  std::vector<float> recording;
  recording.reserve(kSeconds * 16000 + 16);
  for (auto _ : state) {
    mu::audio::Resampler resampler(kRate, weights);
    recording.clear();
    float level = 0.0f;
    for (std::size_t frame = 0; frame < kFrames; frame += kBufferFrames) {
      mono.clear();
      for (std::size_t f = frame; f < frame + kBufferFrames; ++f) {
        mono.push_back((input[2 * f] + input[2 * f + 1]) / 2.0f);
      }
      const std::size_t before = recording.size();
      mu::audio::resample_push(resampler, mono, recording);
      if (recording.size() > before) {
        level = mu::audio::next_level(level, mu::audio::level_reading(std::span(recording).subspan(before)));
      }
    }
    mu::audio::resample_flush(resampler, recording);
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(recording.data());
  }
  report(state);
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleAndMeter)
    ->ArgName("per_tap")
    ->Arg(static_cast<int>(mu::audio::Resampler::Weights::Table))
    ->Arg(static_cast<int>(mu::audio::Resampler::Weights::PerTap))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
