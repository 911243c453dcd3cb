// The engine's own cost of recording a one-hour meeting of two tracks: the
// deterministic worker core on a fake clock ticking every 50 ms, the real
// energy segmenter, and instant fakes for the recogniser, the labeller and
// the meeting sink. A conversation of phrases of 3 to 8 s with pauses of 0.5
// to 2 s, turns between the far end (computer audio) and the user
// (microphone); one microphone phrase in five is an echo of the far end.
//
// Printed:
//   engine_s         time spent in the worker's ticks for the whole hour
//   per_audio_s_us   engine time per second of audio, in microseconds
//   share_pct        engine time as a percentage of the audio's duration
//   floor_s          one segmenter pass over each whole track
//   vs_floor         engine_s / floor_s (every pass segments the open
//                    buffer again, so 10 to 20 is expected)
// Goal: share_pct under 0.5 (18 s per hour).
//
// Usage: mu_meeting_bench [minutes]   (60 by default)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meeting_script.h"
#include "mu/core/engine_waits.h"
#include "mu/core/testing/core_driver.h"
#include "mu/vad/energy_vad.h"

namespace {

using mu::core::Result;
using mu::core::Samples;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mu::bench::kRate;
using mu::bench::kTick;

}  // namespace

int main(int argc, char** argv) {
  // The program's engines wait as the program's do.
  mu::core::settle_engine_waits(argv);
  const std::size_t minutes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const std::size_t total = minutes * 60 * kRate;
  const mu::bench::Script script = mu::bench::conversation(total);

  Samples microphone_pending, computer_pending;
  mu::core::testing::CoreDriver d(mu::core::Settings{}, [&](mu::core::EnginePorts& ports) {
    ports.microphone = std::make_unique<mu::bench::BenchSource>(&microphone_pending);
    ports.computer_audio = std::make_unique<mu::bench::BenchSource>(&computer_pending);
    ports.segmenter = std::make_unique<mu::vad::EnergyVad>();
  });
  // Four words named after the phrase's length in tenths of a second, so that
  // an echo and its original read alike and other phrases mostly do not.
  d.fakes.transcriber->script = [](std::span<const float> samples, const mu::core::ModelRequest&) {
    const std::string n = std::to_string(samples.size() / 1600);
    return Result<mu::core::Transcript>(mu::core::Transcript{"p" + n + " q" + n + " r" + n + " s" + n, std::nullopt});
  };
  if (!d.start_meeting("Bench")) {
    std::fprintf(stderr, "the meeting did not start\n");
    return 1;
  }

  Clock::duration engine{};
  Samples chunk;
  std::size_t next_mic = 0, next_computer = 0;
  for (std::size_t at = 0; at < total; at += kTick) {
    mu::bench::render(script.microphone, at, kTick, chunk, next_mic);
    microphone_pending.insert(microphone_pending.end(), chunk.begin(), chunk.end());
    mu::bench::render(script.computer, at, kTick, chunk, next_computer);
    computer_pending.insert(computer_pending.end(), chunk.begin(), chunk.end());
    const auto t0 = Clock::now();
    d.wait_out(50ms);
    engine += Clock::now() - t0;
    if ((at / kTick) % 100 == 0) d.take();
    // The fakes' call records are not the engine's cost.
    if (d.fakes.transcriber->calls.size() > 1000) d.fakes.transcriber->calls.clear();
    if (d.fakes.segmenter->calls.size() > 1000) d.fakes.segmenter->calls.clear();
  }
  const auto t0 = Clock::now();
  d.send(mu::core::command::StopMeeting{});
  engine += Clock::now() - t0;
  const std::size_t segments = d.fakes.meetings->segments.size();
  std::size_t you = 0;
  for (const auto& s : d.fakes.meetings->segments) you += s.speaker == "You" ? 1 : 0;

  // The floor: one segmenter pass over each whole track.
  Clock::duration floor{};
  for (const auto* phrases : {&script.microphone, &script.computer}) {
    Samples track;
    std::size_t next = 0;
    mu::bench::render(*phrases, 0, total, track, next);
    mu::vad::EnergyVad vad;
    const auto f0 = Clock::now();
    const auto spans = vad.find_speech(track);
    floor += Clock::now() - f0;
    if (spans.empty()) std::fprintf(stderr, "no speech found in a track\n");
  }

  const double engine_s = std::chrono::duration<double>(engine).count();
  const double floor_s = std::chrono::duration<double>(floor).count();
  const double audio_s = double(total) / kRate;
  std::printf("audio_s %.0f  phrases: computer %zu, microphone %zu (%zu echoes); written %zu, of them You %zu\n",
              audio_s, script.computer.size(), script.microphone.size(), script.echoes, segments, you);
  std::printf("engine_s %.3f  per_audio_s_us %.1f  share_pct %.3f  floor_s %.3f  vs_floor %.1f\n", engine_s,
              engine_s / audio_s * 1e6, engine_s / audio_s * 100.0, floor_s, engine_s / floor_s);
  return 0;
}
