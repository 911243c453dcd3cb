// The engines on a busy machine. Each engine runs quiet, with half of this
// process's processors busy and with all of them busy; the busy loops are
// this benchmark's own children, one pinned to each processor it loads,
// ended by it (and by themselves after ten minutes). Two sides per engine:
//   program  the program's path with the program's thread caps
//            (LocalTranscriber, LocalWriter);
//   peer     the bare engine with one thread per processor, fixed.
// Engines: whisper.cpp (random weights, "tiny.en" dimensions, jfk.wav),
// sherpa-onnx (a generated transducer whose encoder is heavy; the program
// loads it under each load, where it fixes its threads), the writing
// model (random weights; a 500-token prompt and a 100-token answer). The
// whisper peer gives up after two minutes ("> 120000").
//
// Then a two-track meeting recorded in real time on the road model with half
// the processors busy: whether every phrase was written, and the lag at the
// stop (the stop's final recognition pass).
//
// Goals: half busy at most 1.5x quiet, all busy at most 2.5x quiet; the
// meeting writes every phrase and its stop takes under 2 s.
//
//   mu_engine_load_bench [sections=whisper,sherpa,writer,meeting] [repetitions=3] [meeting_minutes=3]
//
// Measure on quiet processors, for example: taskset -c 6,7 mu_engine_load_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sherpa_onnx/c_api.h>

#include "busy_loops.h"
#include "llama_peer.h"
#include "meeting_script.h"
#include "mu/asr/local_transcriber.h"
#include "mu/asr/manifest.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/asr/testing/whisper_model_writer.h"
#include "mu/brief/summary.h"
#include "mu/core/engine_waits.h"
#include "mu/core/processors.h"
#include "mu/core/testing/core_driver.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/llm/local_writer.h"
#include "mu/llm/testing/tiny_llama.h"
#include "mu/vad/energy_vad.h"
#include "murmel/bootstrap.h"
#include "road_model.h"
#include "whisper_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mu::bench::BusyLoops;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Level {
  const char* name;
  std::size_t loops;
};

struct Side {
  std::vector<double> ms;  // medians by level
};

// Runs `program` and `peer` alternately, `reps` times at each level after one
// warm-up each in quiet, and prints the medians and loaded/quiet ratios.
// `prepare` runs at each level under the load, before the runs.
void run_levels(const char* engine, const std::vector<int>& processors, int reps,
                const std::function<void()>& prepare, const std::function<double()>& program,
                const std::function<double()>& peer) {
  const std::vector<Level> levels{{"quiet", 0}, {"half busy", processors.size() / 2}, {"all busy", processors.size()}};
  Side p, b;
  for (const Level& level : levels) {
    BusyLoops loops(std::span<const int>(processors).first(level.loops));
    // The program marks the processors when a dictation or meeting starts and
    // measures them over what follows; here a short recording is what follows.
    mu::core::mark_processor_sample();
    std::this_thread::sleep_for(300ms);
    if (prepare) prepare();
    if (level.loops == 0) {
      program();
      peer();
    }
    std::vector<double> pm, bm;
    for (int i = 0; i < reps; ++i) {
      pm.push_back(program());
      bm.push_back(peer());
    }
    p.ms.push_back(mu::bench::median(pm));
    b.ms.push_back(mu::bench::median(bm));
    std::printf("%-8s %-10s program %9.1f ms   peer %9.1f ms\n", engine, level.name, p.ms.back(), b.ms.back());
    std::fflush(stdout);
  }
  std::printf("%-8s ratios     program half %.2f all %.2f   peer half %.2f all %.2f   (goals 1.5, 2.5)\n", engine,
              p.ms[1] / p.ms[0], p.ms[2] / p.ms[0], b.ms[1] / b.ms[0], b.ms[2] / b.ms[0]);
  std::fflush(stdout);
}

// A catalogue entry for files linked into a model folder.
mu::asr::ModelEntry link_model(const mu::asr::testing::ModelFolder& folder, mu::asr::ModelEntry entry,
                               const fs::path& source_dir) {
  fs::create_directories(folder.path() / entry.id);
  for (const mu::asr::ModelFile& f : entry.files) {
    fs::create_symlink(source_dir / f.name, folder.path() / entry.id / f.name);
  }
  // Hashed and stamped here, so a load checks nothing and the runs time the engines alone.
  auto stamped = mu::asr::testing::stamp_as_verified(entry, folder.path());
  if (!stamped) std::fprintf(stderr, "cannot stamp the model %s\n", entry.id.c_str());
  return stamped ? *stamped : mu::asr::testing::describe_files(std::move(entry), folder.path());
}

std::int32_t program_recogniser_threads() { return murmel::recogniser_threads(std::thread::hardware_concurrency()); }

bool whisper_section(const std::vector<int>& processors, int reps) {
  std::vector<float> samples;
  if (!mu::bench::read_wav(MU_BENCH_JFK_WAV, samples)) return false;
  const auto model = mu::asr::testing::cached_whisper_model(mu::asr::testing::WhisperModelShape::tiny_en());
  if (!model) return false;
  mu::asr::testing::ModelFolder folder;
  mu::asr::ModelEntry entry;
  entry.id = "tiny-en-random";
  entry.name = "Random tiny.en";
  entry.kind = mu::asr::ModelKind::WhisperGgml;
  entry.files = {{model->filename().string(), "https://example.invalid/m", std::string(64, '0'), 0}};
  entry = link_model(folder, entry, model->parent_path());
  mu::asr::LocalTranscriber local(folder.path(), {entry}, program_recogniser_threads());
  if (!local.load({entry.id, std::nullopt})) return false;

  whisper_context_params cp = whisper_context_default_params();
  cp.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model->c_str(), cp);
  whisper_state* state = ctx ? whisper_init_state(ctx) : nullptr;
  if (!state) return false;
  whisper_full_params params = mu::bench::bare_params(static_cast<int>(processors.size()));
  Clock::time_point deadline;
  params.abort_callback = [](void* at) { return Clock::now() > *static_cast<Clock::time_point*>(at); };
  params.abort_callback_user_data = &deadline;

  std::printf("whisper: random weights, tiny.en dimensions; audio %.1f s; program cap %d threads, peer %zu\n",
              static_cast<double>(samples.size()) / 16000.0, program_recogniser_threads(), processors.size());
  run_levels(
      "whisper", processors, reps, nullptr,
      [&] {
        const auto start = Clock::now();
        if (!local.transcribe(samples, {entry.id, std::nullopt})) std::fprintf(stderr, "recognition failed\n");
        return ms_since(start);
      },
      [&] {
        const auto start = Clock::now();
        deadline = start + 120s;
        whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size()));
        return ms_since(start);
      });
  whisper_free_state(state);
  whisper_free(ctx);
  return true;
}

bool sherpa_section(const std::vector<int>& processors, int reps) {
  std::vector<float> samples;
  if (!mu::bench::read_wav(MU_BENCH_JFK_WAV, samples)) return false;
  mu::core::testing::TempDir dir("mu-load-bench");
  const fs::path model_dir = dir.path() / "heavy-transducer";
  const std::string command = std::string("/usr/bin/python3 '") + MU_BENCH_HEAVY_TRANSDUCER_SCRIPT + "' '" +
                              MU_BENCH_TINY_TRANSDUCER_DIR + "' '" + model_dir.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "the model script failed: %s\n", command.c_str());
    return false;
  }
  mu::asr::testing::ModelFolder folder;
  mu::asr::ModelEntry entry = *mu::asr::find_model(mu::asr::builtin_manifest(), "parakeet-v2-en-int8");
  entry.id = "heavy-transducer";
  entry = link_model(folder, entry, model_dir);
  std::unique_ptr<mu::asr::LocalTranscriber> local;

  const std::string encoder = (model_dir / "encoder.int8.onnx").string(), decoder = (model_dir / "decoder.int8.onnx").string(),
                    joiner = (model_dir / "joiner.int8.onnx").string(), tokens = (model_dir / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.model_type = "nemo_transducer";
  config.model_config.num_threads = static_cast<std::int32_t>(processors.size());
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
  if (!recognizer) return false;

  std::printf("sherpa:  generated transducer, encoder of 96 layers of width 1024; audio %.1f s; program cap %d "
              "threads (chosen at load), peer %zu\n",
              static_cast<double>(samples.size()) / 16000.0, program_recogniser_threads(), processors.size());
  run_levels(
      "sherpa", processors, reps,
      [&] {
        local = std::make_unique<mu::asr::LocalTranscriber>(folder.path(), std::vector{entry},
                                                            program_recogniser_threads());
        if (!local->load({entry.id, std::string("en")})) std::fprintf(stderr, "load failed\n");
      },
      [&] {
        const auto start = Clock::now();
        if (!local->transcribe(samples, {entry.id, std::string("en")})) std::fprintf(stderr, "recognition failed\n");
        return ms_since(start);
      },
      [&] {
        const auto start = Clock::now();
        const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
        SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(), static_cast<std::int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(recognizer, stream);
        SherpaOnnxDestroyOfflineStreamResultJson(SherpaOnnxGetOfflineStreamResultAsJson(stream));
        SherpaOnnxDestroyOfflineStream(stream);
        return ms_since(start);
      });
  SherpaOnnxDestroyOfflineRecognizer(recognizer);
  return true;
}

bool writer_section(const std::vector<int>& processors, int reps) {
  constexpr std::size_t kPromptTokens = 500, kAnswerTokens = 100;
  constexpr const char* kSystem = "You write short, accurate meeting notes.";
  mu::core::testing::TempDir dir("mu-load-bench");
  const auto path = dir.path() / "model.gguf";
  const auto shape = mu::bench::bench_llama_shape();
  if (!mu::llm::testing::write_tiny_llama(path, shape)) return false;
  const std::int32_t cap = mu::brief::writing_threads(std::thread::hardware_concurrency());
  auto loaded = mu::llm::load_writing_model(path, cap);
  if (!loaded) return false;
  mu::llm::LocalWriter& writer = **loaded;
  llama_model* model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
  if (!model) return false;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const std::size_t base = mu::bench::tokenize(vocab, mu::bench::chat_prompt(writer.chat_template(), kSystem, "")).size();
  const std::string user(kPromptTokens - base, 'x');
  const auto prompt = mu::bench::tokenize(vocab, mu::bench::chat_prompt(writer.chat_template(), kSystem, user));
  const int threads = static_cast<int>(processors.size());

  std::printf("writer:  random weights, width 512, 8 layers, f16; %zu prompt + %zu answer tokens; program cap %d "
              "threads, peer %d\n",
              kPromptTokens, kAnswerTokens, cap, threads);
  run_levels(
      "writer", processors, reps, nullptr,
      [&] {
        const auto start = Clock::now();
        if (!writer.generate(kSystem, user, kAnswerTokens)) std::fprintf(stderr, "generation failed\n");
        return ms_since(start);
      },
      [&] {
        const auto start = Clock::now();
        if (!mu::bench::bare_generate(model, prompt, threads, kAnswerTokens)) std::fprintf(stderr, "bare loop failed\n");
        return ms_since(start);
      });
  llama_model_free(model);
  return true;
}

// A recogniser whose text names the phrase by its length, as the meeting
// benchmark's fake does, after the real recognition when there is one: random
// weights write alike nonsense for every phrase, which the echo check would
// take for echoes.
class NamingTranscriber final : public mu::core::Transcriber {
 public:
  explicit NamingTranscriber(std::unique_ptr<mu::core::Transcriber> inner = nullptr) : inner_(std::move(inner)) {}
  mu::core::Result<mu::core::Transcript> transcribe(std::span<const float> samples,
                                                    const mu::core::ModelRequest& request) override {
    if (inner_) {
      if (auto said = inner_->transcribe(samples, request); !said) return said;
    }
    const std::string n = std::to_string(samples.size() / 1600);
    return mu::core::Transcript{"p" + n + " q" + n + " r" + n + " s" + n, std::nullopt};
  }
  mu::core::Result<void> load(const mu::core::ModelRequest& request) override {
    return inner_ ? inner_->load(request) : mu::core::Result<void>{};
  }
  std::optional<mu::core::Duration> unload_idle(std::uint64_t idle_secs) override {
    return inner_ ? inner_->unload_idle(idle_secs) : std::nullopt;
  }

 private:
  std::unique_ptr<mu::core::Transcriber> inner_;
};

struct MeetingRun {
  std::size_t written = 0;
  double stop_ms = 0;  // the stop's final pass
};

// Records the script's meeting through the worker's core. In real time the
// fake clock follows the real one and the audio arrives as it is due;
// otherwise every 50 ms tick follows the last at once.
std::optional<MeetingRun> record_meeting(const mu::bench::Script& script, std::size_t total,
                                         const mu::core::Settings& settings,
                                         std::unique_ptr<mu::core::Transcriber> transcriber, bool real_time) {
  mu::core::Samples microphone_pending, computer_pending;
  mu::core::testing::CoreDriver d(settings, [&](mu::core::EnginePorts& ports) {
    ports.microphone = std::make_unique<mu::bench::BenchSource>(&microphone_pending);
    ports.computer_audio = std::make_unique<mu::bench::BenchSource>(&computer_pending);
    ports.segmenter = std::make_unique<mu::vad::EnergyVad>();
    ports.transcriber = std::move(transcriber);
  });
  if (!d.start_meeting("Bench")) return std::nullopt;
  const auto start = Clock::now();
  auto last = start;
  std::size_t fed = 0, next_mic = 0, next_computer = 0;
  mu::core::Samples chunk;
  while (fed < total) {
    const auto now = Clock::now();
    const std::size_t due =
        real_time ? std::min(total, static_cast<std::size_t>(std::chrono::duration<double>(now - start).count() *
                                                             mu::bench::kRate))
                  : fed + mu::bench::kTick;
    for (; fed < due; fed += mu::bench::kTick) {
      const std::size_t n = std::min(mu::bench::kTick, total - fed);
      mu::bench::render(script.microphone, fed, n, chunk, next_mic);
      microphone_pending.insert(microphone_pending.end(), chunk.begin(), chunk.end());
      mu::bench::render(script.computer, fed, n, chunk, next_computer);
      computer_pending.insert(computer_pending.end(), chunk.begin(), chunk.end());
    }
    d.wait_out(real_time ? now - last : std::chrono::duration_cast<Clock::duration>(50ms));
    last = now;
    d.take();
    if (real_time) std::this_thread::sleep_until(now + 50ms);
  }
  const auto stop = Clock::now();
  if (real_time) d.wait_out(stop - last);
  d.send(mu::core::command::StopMeeting{});
  return MeetingRun{d.fakes.meetings->segments.size(), ms_since(stop)};
}

bool meeting_section(const std::vector<int>& processors, std::size_t minutes) {
  const auto model = mu::asr::testing::cached_whisper_model(murmel::roads::road_model_shape());
  if (!model) return false;
  mu::asr::testing::ModelFolder folder;
  auto linked = murmel::roads::link_road_model(*model, folder.path());
  if (!linked) {
    std::fprintf(stderr, "%s\n", linked.error().c_str());
    return false;
  }
  const mu::asr::ModelEntry entry = std::move(*linked);
  mu::core::Settings settings;
  settings.model_id = entry.id;
  settings.language = "en";

  const std::size_t total = minutes * 60 * mu::bench::kRate;
  const mu::bench::Script script = mu::bench::conversation(total);
  // What the same meeting writes with an instant recogniser: the segmenter
  // joins some phrases.
  const auto reference = record_meeting(script, total, settings, std::make_unique<NamingTranscriber>(), false);
  BusyLoops loops(std::span<const int>(processors).first(processors.size() / 2));
  const auto run = record_meeting(
      script, total, settings,
      std::make_unique<NamingTranscriber>(
          std::make_unique<mu::asr::LocalTranscriber>(folder.path(), std::vector{entry}, program_recogniser_threads())),
      true);
  if (!reference || !run) return false;
  std::printf("meeting: %zu min, two tracks, road model, half busy: written %zu of the %zu an instant recogniser "
              "writes (%s); lag at the stop %.0f ms (goal under 2000)\n",
              minutes, run->written, reference->written,
              run->written >= reference->written ? "every phrase" : "phrases missing", run->stop_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's engines wait as the program's do.
  mu::core::settle_engine_waits(argv);
  const std::string sections = argc > 1 ? argv[1] : "whisper,sherpa,writer,meeting";
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::size_t minutes = argc > 3 ? std::max(1ul, std::strtoul(argv[3], nullptr, 10)) : 3;
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  const std::vector<int> processors = mu::bench::own_processors();
  if (processors.empty()) return 1;
  std::printf("processors:");
  for (const int p : processors) std::printf(" %d", p);
  std::printf("; repetitions %d (medians)\n", reps);

  const auto wants = [&](const char* name) { return sections.find(name) != std::string::npos; };
  bool ok = true;
  if (wants("whisper")) ok = whisper_section(processors, reps) && ok;
  if (wants("sherpa")) ok = sherpa_section(processors, reps) && ok;
  if (wants("writer")) ok = writer_section(processors, reps) && ok;
  if (wants("meeting")) ok = meeting_section(processors, minutes) && ok;
  if (!ok) std::fprintf(stderr, "a section could not run\n");
  return ok ? 0 : 1;
}
