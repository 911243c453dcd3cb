// LocalTranscriber against a bare whisper_full_with_state call with the same
// parameters and thread count, on a random-weight model of the "tiny.en"
// dimensions and the whisper.cpp sample "jfk.wav". Random weights make the
// default parameters fall back through several temperatures; both sides run
// the same decode, so the ratio is the recogniser's own cost.
//
//   mu_asr_local_transcriber_bench [repetitions=3] [threads=4] [wav=jfk.wav]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <whisper.h>

#include "mu/asr/local_transcriber.h"
#include "mu/asr/model_files.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/asr/testing/whisper_model_writer.h"
#include "mu/core/engine_waits.h"
#include "whisper_peer.h"

namespace {

using mu::bench::bare_params;
using mu::bench::median;
using mu::bench::read_wav;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Fractional milliseconds, so that short runs are not rounded to whole ones.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Puts one model file behind both sides, times each load once, then alternates timed recognitions
// of the same samples and prints medians and their ratio. Any failed step ends the program with
// status 1.
int main(int argc, char** argv) {
  // The program's engines wait as the program's do.
  mu::core::settle_engine_waits(argv);
  // atoi gives 0 for text that is not a number; the lower bound of 1 then leaves at least one
  // counted run, which the medians and the ratio need.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const char* wav = argc > 3 ? argv[3] : MU_BENCH_JFK_WAV;
  // Drops whisper.cpp's log lines, which would otherwise mix with the results. Set before the
  // first model is loaded, since loading logs too.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  std::vector<float> samples;
  if (!read_wav(wav, samples)) {
    std::fprintf(stderr, "%s is not a 16 kHz mono 16-bit WAV file\n", wav);
    return 1;
  }
  const auto model = mu::asr::testing::cached_whisper_model(mu::asr::testing::WhisperModelShape::tiny_en());
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message.c_str());
    return 1;
  }

  mu::asr::testing::ModelFolder folder;
  mu::asr::ModelEntry entry;
  entry.id = "tiny-en-random";
  entry.name = "Random tiny.en";
  entry.kind = mu::asr::ModelKind::WhisperGgml;
  // The size is read from the generated file itself, so entry and file agree on it.
  entry.files = {{"ggml-tiny.en.bin", "https://example.invalid/m", std::string(64, '0'), fs::file_size(*model)}};
  fs::create_directories(folder.path() / entry.id);
  // The model is linked rather than copied, at folder/id/file name; the link takes its name from
  // the entry so that the two cannot differ.
  fs::create_symlink(*model, folder.path() / entry.id / entry.files[0].name);
  // Installed as a download leaves a model: its digest checked and stamped.
  if (auto stamped = mu::asr::testing::stamp_as_verified(std::move(entry), folder.path())) {
    // The entry was moved into the call, so it must be filled again from the result before its id
    // is used below.
    entry = std::move(*stamped);
  } else {
    std::fprintf(stderr, "%s\n", stamped.error().message.c_str());
    return 1;
  }

  // Load times, each side once.
  auto start = Clock::now();
  // The constructor is inside the timed span together with load, so work done in either counts as
  // load time.
  mu::asr::LocalTranscriber local(folder.path(), {entry}, threads);
  if (auto loaded = local.load({entry.id, std::nullopt}); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  const double local_load = ms_since(start);

  start = Clock::now();
  whisper_context_params cp = whisper_context_default_params();
  // Set explicitly, so that the bare side does not follow the library's default for flash
  // attention.
  cp.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model->c_str(), cp);
  // The context was made without a state, so one is created here, within the timed load. A failed
  // context gives a null state too, and the single check below covers both failures.
  whisper_state* state = ctx ? whisper_init_state(ctx) : nullptr;
  const double bare_load = ms_since(start);
  if (!state) {
    std::fprintf(stderr, "whisper.cpp cannot load %s\n", model->c_str());
    return 1;
  }

  // Alternating runs, after one warm-up of each.
  std::vector<double> local_ms, bare_ms;
  // Built once, outside the timed spans, with the same thread count that LocalTranscriber was
  // given.
  const whisper_full_params params = bare_params(threads);
  std::string local_text, bare_text;
  // Runs reps + 1 passes: with 3 repetitions there are four, and pass 0 is not counted.
  // Alternating the sides within a pass spreads a slow spell of the machine over both.
  for (int i = 0; i <= reps; ++i) {
    start = Clock::now();
    auto said = local.transcribe(samples, {entry.id, std::nullopt});
    const double l = ms_since(start);
    if (!said) {
      std::fprintf(stderr, "%s\n", said.error().message.c_str());
      return 1;
    }
    start = Clock::now();
    if (whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size())) != 0) {
      std::fprintf(stderr, "whisper_full_with_state failed\n");
      return 1;
    }
    // Taken before the segments are read, so gathering the text does not count against the bare
    // side.
    const double b = ms_since(start);
    if (i == 0) {
      local_text = said->text;
      // The segments live in the state and the next run replaces them, so the warm-up's text is
      // copied out now.
      for (int s = 0; s < whisper_full_n_segments_from_state(state); ++s) {
        bare_text += whisper_full_get_segment_text_from_state(state, s);
      }
      continue;
    }
    local_ms.push_back(l);
    bare_ms.push_back(b);
  }
  // The state goes before the context it was made from.
  whisper_free_state(state);
  whisper_free(ctx);

  const double l = median(local_ms), b = median(bare_ms);
  // The length follows from the 16 kHz rate: 176,000 samples would print as 11.00 s.
  std::printf("model: random weights, tiny.en dimensions (%.1f MB); audio: %.2f s; threads: %d; repetitions: %d\n",
              static_cast<double>(fs::file_size(*model)) / 1e6, static_cast<double>(samples.size()) / 16000.0, threads,
              reps);
  std::printf("load:       LocalTranscriber %8.1f ms   bare whisper.cpp %8.1f ms\n", local_load, bare_load);
  std::printf("recognise:  LocalTranscriber %8.1f ms   bare whisper_full %8.1f ms   (medians)\n", l, b);
  // Above 1 means LocalTranscriber took longer: 1,030 ms against 1,000 ms prints 1.030. The goal
  // is printed for the reader and does not affect the exit status.
  std::printf("ratio:      %.3f (goal: at most 1.05)\n", l / b);
  // The warm-up texts are reported by size and not compared.
  std::printf("texts:      %zu and %zu bytes\n", local_text.size(), bare_text.size());
  return 0;
}
