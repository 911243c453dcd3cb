// Whisper, Moonshine, Transducer, Qwen3 (offline) and Nemotron (streaming)
// models through sherpa-onnx's C interface. Every config is zero-initialised:
// the library reads a zero as "the default" for the settings left alone.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sherpa_onnx/c_api.h>

#include "engines.h"
#include "mu/core/log.h"
#include "mu/core/processors.h"
#include "mu/core/unicode.h"

namespace mu::asr::detail {

// Never fails: null, text that is not a JSON object, or a field that is missing or not a string
// leaves the defaults in place. A caller therefore sees an unreadable result as empty text, not as
// an error. The strings are copies, so the library's buffer can be freed afterwards.
ParsedResult parse_result(const char* json_text) {
  ParsedResult out;
  if (!json_text) return out;
  const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_object()) return out;
  if (auto it = doc.find("text"); it != doc.end() && it->is_string()) {
    out.text = core::repair_utf8(it->get_ref<const std::string&>());
  }
  if (auto it = doc.find("lang"); it != doc.end() && it->is_string()) {
    std::string lang = core::trim_whitespace(core::repair_utf8(it->get_ref<const std::string&>()));
    // A language of nothing but white space counts as not reported.
    if (!lang.empty()) out.language = std::move(lang);
  }
  return out;
}

namespace {

constexpr std::string_view kTarget = "mu_asr::engine";
constexpr std::int32_t kSampleRate = 16000;
constexpr std::int32_t kFeatureDim = 80;
// Silence appended to a streaming phrase before its input is finished, so
// that the last chunk, with the model's look-ahead, is decoded: more than one
// chunk of the streaming exports (up to 1.12 s of audio per chunk).
constexpr std::size_t kStreamingTail = kSampleRate * 3 / 2;

// The library's release must be the one the declarations in c_api.h were
// checked against; structs of another release may not have the same layout.
const std::string& version_problem() {
  // The comparison runs once per process, and the string is not changed afterwards, so threads may
  // share the returned reference. Empty means that the versions match exactly; the loaders test
  // this before they hand any struct to the library.
  static std::once_flag once;
  static std::string problem;
  std::call_once(once, [] {
    const char* found = SherpaOnnxGetVersionStr();
    const std::string_view have = found ? found : "";
    if (have != MU_SHERPA_ONNX_VERSION) {
      problem = fmt::format("sherpa-onnx {} is installed, but this program needs {}", core::repair_utf8(have),
                            MU_SHERPA_ONNX_VERSION);
      core::log::error(kTarget, "unsupported sherpa-onnx version", {{"error", problem}});
    }
  });
  return problem;
}

// The library throws through its C interface on some damaged inputs.
template <class F>
auto guarded(std::string_view what, F&& call) -> std::optional<decltype(call())> {
  // An empty optional means that the call threw. A null handle is still a value, so callers have
  // to test both layers. The callback must return something, since there is no optional of void.
  try {
    return call();
  } catch (const std::exception& e) {
    core::log::warn(kTarget, "sherpa-onnx failed", {{"call", what}, {"error", core::repair_utf8(e.what())}});
  } catch (...) {
    core::log::warn(kTarget, "sherpa-onnx failed", {{"call", what}});
  }
  return std::nullopt;
}

core::CoreError recognition_failed() { return core::CoreError::model("speech recognition failed"); }

// Owns the recogniser and decodes one phrase per call, each on a stream of its own, so no audio or
// text carries over between phrases.
class OfflineEngine final : public SpeechEngine {
 public:
  OfflineEngine(const SherpaOnnxOfflineRecognizer* recognizer, bool language_free)
      : recognizer_(recognizer), language_free_(language_free) {}
  ~OfflineEngine() override {
    // A destructor is noexcept by default, so an exception leaving it would end the program;
    // guarded turns it into a log entry. The 0 is there only to give guarded a value to wrap.
    guarded("SherpaOnnxDestroyOfflineRecognizer", [&] {
      SherpaOnnxDestroyOfflineRecognizer(recognizer_);
      return 0;
    });
  }

  // The requested language is ignored. True means that the engine is not tied to a language; false
  // means that the recogniser keeps what it was created with. load_sherpa_offline sets this to
  // true for Qwen3 alone.
  bool switch_language(const std::string&) override { return language_free_; }

  core::Result<Recognition> recognise(std::span<const float> samples) override {
    // The result is an optional within an optional: the outer one is empty when the library threw,
    // the inner one when no stream could be made.
    auto parsed = guarded("offline decode", [&] {
      const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer_);
      if (!stream) return std::optional<ParsedResult>();
      // Destroys the stream on each way out of the lambda, including an exception from the
      // decoder.
      struct Close {
        const SherpaOnnxOfflineStream* s;
        ~Close() { SherpaOnnxDestroyOfflineStream(s); }
      } close{stream};
      // The stream is told 16000 Hz whatever the samples are, so the caller must supply audio at
      // that rate.
      SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples.data(), static_cast<std::int32_t>(samples.size()));
      SherpaOnnxDecodeOfflineStream(recognizer_, stream);
      const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
      ParsedResult result = parse_result(json);
      // Freed only after parse_result has copied what it needs out of the text.
      if (json) SherpaOnnxDestroyOfflineStreamResultJson(json);
      return std::optional<ParsedResult>(std::move(result));
    });
    if (!parsed || !*parsed) return core::fail(recognition_failed());
    return Recognition{std::move((*parsed)->text), std::move((*parsed)->language)};
  }

 private:
  const SherpaOnnxOfflineRecognizer* recognizer_;
  bool language_free_;
};

// Uses a streaming recogniser for whole phrases: each call opens a stream, feeds all the audio,
// drains the decoder and reads one final result. The language belongs to the stream, not to the
// recogniser, so it can change between calls without loading the model again.
class OnlineEngine final : public SpeechEngine {
 public:
  OnlineEngine(const SherpaOnnxOnlineRecognizer* recognizer, std::string language)
      : recognizer_(recognizer), language_(option_language(std::move(language))) {}
  ~OnlineEngine() override {
    guarded("SherpaOnnxDestroyOnlineRecognizer", [&] {
      SherpaOnnxDestroyOnlineRecognizer(recognizer_);
      return 0;
    });
  }

  bool switch_language(const std::string& language) override {
    // Takes effect with the next recognise call, which sets the option on its new stream.
    language_ = option_language(language);
    return true;
  }

  core::Result<Recognition> recognise(std::span<const float> samples) override {
    auto parsed = guarded("online decode", [&] {
      const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateOnlineStream(recognizer_);
      if (!stream) return std::optional<ParsedResult>();
      struct Close {
        const SherpaOnnxOnlineStream* s;
        ~Close() { SherpaOnnxDestroyOnlineStream(s); }
      } close{stream};
      SherpaOnnxOnlineStreamSetOption(stream, "language", language_.c_str());
      SherpaOnnxOnlineStreamAcceptWaveform(stream, kSampleRate, samples.data(),
                                           static_cast<std::int32_t>(samples.size()));
      // 16000 * 3 / 2 is 24000 zero samples, or 1.5 s, more than the longest chunk of 1.12 s.
      // Without them the last words could stay in a chunk that never fills up.
      const std::vector<float> tail(kStreamingTail, 0.0f);
      SherpaOnnxOnlineStreamAcceptWaveform(stream, kSampleRate, tail.data(), static_cast<std::int32_t>(tail.size()));
      // Must follow the tail, as it declares that no more audio will come. The loop after it
      // decodes for as long as the stream has a chunk ready, so the result read next covers the
      // whole phrase.
      SherpaOnnxOnlineStreamInputFinished(stream);
      while (SherpaOnnxIsOnlineStreamReady(recognizer_, stream)) SherpaOnnxDecodeOnlineStream(recognizer_, stream);
      const char* json = SherpaOnnxGetOnlineStreamResultAsJson(recognizer_, stream);
      ParsedResult result = parse_result(json);
      if (json) SherpaOnnxDestroyOnlineStreamResultJson(json);
      return std::optional<ParsedResult>(std::move(result));
    });
    if (!parsed || !*parsed) return core::fail(recognition_failed());
    // No language is passed on, even if the result named one.
    return Recognition{std::move((*parsed)->text), std::nullopt};
  }

 private:
  // An empty setting becomes "auto", so the stream option is never an empty string.
  static std::string option_language(std::string language) { return language.empty() ? "auto" : language; }

  const SherpaOnnxOnlineRecognizer* recognizer_;
  std::string language_;
};

// Texts handed to the library; the config points into them until it is used.
class Paths {
 public:
  explicit Paths(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const char* file(std::string_view name) { return keep(library_path(dir_ / name)); }
  // Each text gets its own heap object. When the vector grows it moves only the pointers, so
  // addresses given out earlier stay good; short strings stored directly in the vector would move
  // along with their characters.
  const char* keep(std::string text) {
    texts_.push_back(std::make_unique<std::string>(std::move(text)));
    return texts_.back()->c_str();
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

}  // namespace

// Checks the library version, then the model's files, and only then fills in the config and
// creates the recogniser, so the usual problems come back as a readable reason before the library
// opens a model.
EngineResult load_sherpa_offline(const EngineRequest& request) {
  if (const std::string& problem = version_problem(); !problem.empty()) return std::unexpected(problem);
  const ModelEntry& entry = *request.entry;
  if (auto problem = sherpa_files_problem(entry, request.dir, request.language)) return std::unexpected(*problem);
  // Must stay alive until the recogniser has been created, because the config holds bare pointers
  // into its texts.
  Paths paths(request.dir);

  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = kFeatureDim;
  SherpaOnnxOfflineModelConfig& model = config.model_config;
  // onnxruntime fixes its thread pool when the session is made.
  model.num_threads = core::load_threads(request.threads);
  model.provider = "cpu";
  // Each kind fills in only its own part of the model config; the parts of the other kinds stay
  // zero. A new kind needs its own case here, or it ends in the default branch.
  switch (entry.kind) {
    case ModelKind::Whisper:
      model.whisper.encoder = paths.file("encoder.onnx");
      model.whisper.decoder = paths.file("decoder.onnx");
      // With no language chosen the pointer stays null, just as if the setting had not been
      // touched. Otherwise the text is kept in `paths`, like the file names.
      model.whisper.language = request.language.empty() ? nullptr : paths.keep(request.language);
      model.whisper.task = "transcribe";
      model.tokens = paths.file("tokens.txt");
      break;
    case ModelKind::Moonshine:
      model.moonshine.preprocessor = paths.file("preprocess.onnx");
      model.moonshine.encoder = paths.file("encode.int8.onnx");
      model.moonshine.uncached_decoder = paths.file("uncached_decode.int8.onnx");
      model.moonshine.cached_decoder = paths.file("cached_decode.int8.onnx");
      model.tokens = paths.file("tokens.txt");
      break;
    case ModelKind::Transducer:
      model.transducer.encoder = paths.file("encoder.int8.onnx");
      model.transducer.decoder = paths.file("decoder.int8.onnx");
      model.transducer.joiner = paths.file("joiner.int8.onnx");
      model.tokens = paths.file("tokens.txt");
      model.model_type = "nemo_transducer";
      config.decoding_method = "greedy_search";
      break;
    case ModelKind::Qwen3:
      model.qwen3_asr.conv_frontend = paths.file("conv_frontend.onnx");
      model.qwen3_asr.encoder = paths.file("encoder.int8.onnx");
      model.qwen3_asr.decoder = paths.file("decoder.int8.onnx");
      model.qwen3_asr.tokenizer = paths.file("tokenizer");
      model.qwen3_asr.max_total_len = 512;
      model.qwen3_asr.max_new_tokens = 128;
      // An exact zero would be read as "use the default", so a tiny value stands in for it. It
      // makes sampling settle almost entirely on the likeliest token.
      model.qwen3_asr.temperature = 1e-6f;
      model.qwen3_asr.top_p = 0.8f;
      model.qwen3_asr.seed = 42;
      model.tokens = "";
      break;
    default: return std::unexpected(std::string("this is not a speech recognition model"));
  }

  auto created = guarded("SherpaOnnxCreateOfflineRecognizer", [&] { return SherpaOnnxCreateOfflineRecognizer(&config); });
  // Two different failures meet here: the library threw, which guarded has logged, or it returned
  // a null handle.
  if (!created || !*created) return std::unexpected(std::string("cannot create the speech recogniser"));
  // The engine takes over the handle and destroys it in its destructor.
  return std::make_unique<OfflineEngine>(*created, entry.kind == ModelKind::Qwen3);
}

// Follows the same order of checks as load_sherpa_offline, but has a single fixed set of
// transducer files. The language does not go into the config; it is handed to the engine, which
// sets it on each stream.
EngineResult load_sherpa_online(const EngineRequest& request) {
  if (const std::string& problem = version_problem(); !problem.empty()) return std::unexpected(problem);
  if (auto problem = sherpa_files_problem(*request.entry, request.dir, request.language)) {
    return std::unexpected(*problem);
  }
  Paths paths(request.dir);

  SherpaOnnxOnlineRecognizerConfig config{};
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = kFeatureDim;
  config.model_config.transducer.encoder = paths.file("encoder.int8.onnx");
  config.model_config.transducer.decoder = paths.file("decoder.int8.onnx");
  config.model_config.transducer.joiner = paths.file("joiner.int8.onnx");
  config.model_config.tokens = paths.file("tokens.txt");
  config.model_config.num_threads = core::load_threads(request.threads);
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  // Endpoint detection is not needed, as recognise gives each stream exactly one phrase and marks
  // its end itself.
  config.enable_endpoint = 0;

  auto created = guarded("SherpaOnnxCreateOnlineRecognizer", [&] { return SherpaOnnxCreateOnlineRecognizer(&config); });
  if (!created || !*created) return std::unexpected(std::string("cannot create the Nemotron recogniser"));
  return std::make_unique<OnlineEngine>(*created, request.language);
}

}  // namespace mu::asr::detail
