// The engine's own cost of a dictation of 10 s and 60 s of speech-like audio,
// with the recogniser, the cleaner and the inserter instant fakes around it:
// the deterministic worker core on a fake clock, the real energy segmenter,
// and a microphone that captures 50 ms per tick and moves its recording out on
// stop. Each iteration is timed by hand, only around the engine's calls.
//
// BM_FinishDictation: from the release to the inserter (the rest of the
// recording segmented and recognised, joined, cleaned, inserted). Counters:
//   to_insert_ms      median time from the release to the insert call
//   to_insert_max_ms  the slowest iteration
//   to_done_ms        median time of the whole release, to the Done event
//   per_audio_s_us    to_insert per second of audio, in microseconds
//   vs_copy           to_insert against one copy of the recording's samples
// Goal: to_insert_ms under 5 for a 60 s dictation.
//
// BM_WholeDictation: the press, every 50 ms tick of the recording (levels and
// live recognition every 250 ms) and the release. Counters:
//   engine_ms         median engine time of one dictation
//   share_pct         engine_ms as a percentage of the audio's duration
//   per_audio_s_us    engine time per second of audio, in microseconds
//   vs_copy           engine time against one copy of the recording's samples
// Goal: share_pct under 0.1.
//
// BM_CopySamples is the floor: one copy of the recording's samples.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "mu/core/testing/core_driver.h"
#include "mu/vad/energy_vad.h"

namespace {

using mu::core::Result;
using mu::core::Samples;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kTick = kRate / 20;  // 50 ms

// Phrases of 0.6 to 3 s of noise under a 4 Hz syllable envelope, at varying
// loudness, separated by pauses of 0.3 to 1.2 s over a faint background; or,
// without pauses, one unbroken stream of speech (the segmenter then has to cut
// it at its longest span).
Samples speech_like(std::size_t seconds, bool pauses) {
  Samples out;
  out.reserve(seconds * kRate);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seconds));
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<double> phrase(0.6, 3.0), pause(0.3, 1.2), loudness(0.05, 0.3);
  const std::size_t total = seconds * kRate;
  while (out.size() < total) {
    const std::size_t pause_len = pauses ? static_cast<std::size_t>(pause(rng) * kRate) : 0;
    for (std::size_t i = 0; i < pause_len && out.size() < total; ++i) out.push_back(0.002f * unit(rng));
    const auto phrase_len = static_cast<std::size_t>(phrase(rng) * kRate);
    const double amplitude = loudness(rng);
    for (std::size_t i = 0; i < phrase_len && out.size() < total; ++i) {
      const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * double(i) / kRate);
      out.push_back(static_cast<float>(amplitude * envelope) * unit(rng));
    }
  }
  return out;
}

// The capture side as the real source behaves: snapshot copies the tail,
// stop hands the recording over without a copy.
class BenchMicrophone final : public mu::core::AudioSource {
 public:
  explicit BenchMicrophone(const Samples& signal) : signal_(signal) {}

  // The next `count` samples of the signal arrive.
  void capture(std::size_t count) {
    const std::size_t at = recording_.size();
    const std::size_t n = std::min(count, signal_.size() - at);
    recording_.insert(recording_.end(), signal_.begin() + static_cast<std::ptrdiff_t>(at),
                      signal_.begin() + static_cast<std::ptrdiff_t>(at + n));
  }

  Result<void> start(std::optional<std::string>) override {
    recording_.clear();
    recording_.reserve(signal_.size());
    return {};
  }
  Result<Samples> stop() override { return std::exchange(recording_, Samples{}); }
  float level() override { return 0.1f; }
  Result<Samples> snapshot(std::uint64_t from) override {
    if (from >= recording_.size()) return Samples{};
    return Samples(recording_.begin() + static_cast<std::ptrdiff_t>(from), recording_.end());
  }
  Result<Samples> drain() override { return std::exchange(recording_, Samples{}); }

 private:
  const Samples& signal_;
  Samples recording_;
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Seconds for one plain copy of the signal, the median of several.
double copy_seconds(const Samples& signal) {
  Samples out(signal.size());
  std::vector<double> times;
  for (int i = 0; i < 31; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(out.data(), signal.data(), signal.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    times.push_back(seconds_between(t0, Clock::now()));
  }
  return median(std::move(times));
}

// One worker core with the bench microphone and the energy segmenter; the
// other ports are the recording fakes.
class Dictation {
 public:
  Dictation(std::size_t seconds, bool pauses)
      : signal_(speech_like(seconds, pauses)),
        driver_(mu::core::Settings::defaults(), [this](mu::core::EnginePorts& ports) {
          auto microphone = std::make_unique<BenchMicrophone>(signal_);
          microphone_ = microphone.get();
          ports.microphone = std::move(microphone);
          ports.segmenter = std::make_unique<mu::vad::EnergyVad>();
        }) {
    driver_.fakes.inserter->on_insert = [this] { inserted_at_ = Clock::now(); };
  }

  const Samples& signal() const { return signal_; }

  // Presses and records the whole signal; the engine's seconds.
  double record() {
    forget();
    double engine = 0.0;
    auto t0 = Clock::now();
    driver_.press();
    engine += seconds_between(t0, Clock::now());
    for (std::size_t at = 0; at < signal_.size(); at += kTick) {
      microphone_->capture(kTick);
      t0 = Clock::now();
      driver_.wait_out(50ms);
      engine += seconds_between(t0, Clock::now());
      if ((at / kTick) % 20 == 0) benchmark::DoNotOptimize(driver_.take());
    }
    return engine;
  }

  struct Finish {
    double to_insert;
    double to_done;
  };
  Finish release() {
    const auto t0 = Clock::now();
    driver_.release();
    const auto done = Clock::now();
    benchmark::DoNotOptimize(driver_.take());
    return {seconds_between(t0, inserted_at_), seconds_between(t0, done)};
  }

  // Checks that the dictation went through the whole road.
  bool inserted() const { return driver_.fakes.inserter->texts.size() == 1; }

 private:
  // The fakes' records of the previous dictation.
  void forget() {
    driver_.fakes.transcriber->calls.clear();
    driver_.fakes.cleaner->calls.clear();
    driver_.fakes.inserter->texts.clear();
    driver_.fakes.history->records.clear();
  }

  Samples signal_;
  BenchMicrophone* microphone_ = nullptr;
  mu::core::testing::CoreDriver driver_;
  Clock::time_point inserted_at_;
};

void BM_CopySamples(benchmark::State& state) {
  const Samples signal = speech_like(static_cast<std::size_t>(state.range(0)), true);
  Samples out(signal.size());
  for (auto _ : state) {
    std::memcpy(out.data(), signal.data(), signal.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_FinishDictation(benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(0));
  Dictation dictation(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const double copy = copy_seconds(dictation.signal());
  std::vector<double> to_insert, to_done;
  for (auto _ : state) {
    dictation.record();
    const auto finish = dictation.release();
    if (!dictation.inserted()) {
      state.SkipWithError("the dictation inserted nothing");
      return;
    }
    state.SetIterationTime(finish.to_insert);
    to_insert.push_back(finish.to_insert);
    to_done.push_back(finish.to_done);
  }
  const double m = median(to_insert);
  state.counters["to_insert_ms"] = m * 1e3;
  state.counters["to_insert_max_ms"] = *std::max_element(to_insert.begin(), to_insert.end()) * 1e3;
  state.counters["to_done_ms"] = median(to_done) * 1e3;
  state.counters["per_audio_s_us"] = m / seconds * 1e6;
  state.counters["vs_copy"] = m / copy;
}

void BM_WholeDictation(benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(0));
  Dictation dictation(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const double copy = copy_seconds(dictation.signal());
  std::vector<double> engine;
  for (auto _ : state) {
    const double recording = dictation.record();
    const double total = recording + dictation.release().to_done;
    if (!dictation.inserted()) {
      state.SkipWithError("the dictation inserted nothing");
      return;
    }
    state.SetIterationTime(total);
    engine.push_back(total);
  }
  const double m = median(engine);
  state.counters["engine_ms"] = m * 1e3;
  state.counters["share_pct"] = m / seconds * 100.0;
  state.counters["per_audio_s_us"] = m / seconds * 1e6;
  state.counters["vs_copy"] = m / copy;
}

BENCHMARK(BM_CopySamples)->ArgName("secs")->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);
// pauses:0 is the worst case of a speaker who never stops, for information.
BENCHMARK(BM_FinishDictation)
    ->ArgNames({"secs", "pauses"})
    ->ArgsProduct({{10, 60}, {1, 0}})
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeDictation)
    ->ArgNames({"secs", "pauses"})
    ->ArgsProduct({{10, 60}, {1, 0}})
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
