/*
 * Keeps at most one speech model loaded and turns audio samples into text with it. Both load() and
 * transcribe() go through load_speech_model(), which reuses the loaded engine, switches its
 * language in place or replaces it after checking the files on disk. Recognition and loading stamp
 * last_used_, and unload_idle() measures from that stamp to decide when to drop the engine.
 */
#include "mu/asr/local_transcriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "mu/asr/model_files.h"
#include "mu/asr/postprocess.h"
#include "mu/core/log.h"
#include "mu/core/unicode.h"

namespace mu::asr {
namespace {

constexpr std::string_view kTarget = "mu_asr::engine";

// For the other kinds the language is always normalised to empty, so a changed request never
// causes a reload.
bool takes_language(ModelKind kind) {
  return kind == ModelKind::Whisper || kind == ModelKind::WhisperGgml || kind == ModelKind::Nemotron;
}

// Written as an exclusion: a newly added kind counts as a speech model until it is named here.
bool is_speech_kind(ModelKind kind) { return kind != ModelKind::Llm && kind != ModelKind::Speaker; }

}  // namespace

std::string normalise_language(const ModelEntry& entry, const std::optional<std::string>& requested) {
  if (!takes_language(entry.kind)) return {};
  // An English-only model gets "en" whatever was asked, even "auto" or "de".
  if (!entry.multilingual) return "en";
  if (!requested) return {};
  std::string code = core::trim_whitespace(*requested);
  for (char& c : code) {
    // Only ASCII letters change; other bytes stay as they are. " DE " becomes "de", and "Auto"
    // becomes "auto" and so ends as the empty code, which means detection.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (code == "auto") return {};
  return code;
}

LocalTranscriber::LocalTranscriber(std::filesystem::path models_dir, std::vector<ModelEntry> catalogue,
                                   std::int32_t threads, std::shared_ptr<core::Clock> clock,
                                   std::shared_ptr<EngineLoader> loader)
    : models_dir_(std::move(models_dir)),
      catalogue_(std::move(catalogue)),
      threads_(threads),
      clock_(std::move(clock)),
      loader_(std::move(loader)) {}

LocalTranscriber::~LocalTranscriber() = default;

core::Result<void> load_speech_model(LocalTranscriber& t, const core::ModelRequest& request) {
  const ModelEntry* entry = find_model(t.catalogue_, request.model_id);
  if (!entry) return core::fail(core::CoreError::model(fmt::format("unknown model '{}'", request.model_id)));

  std::string language = normalise_language(*entry, request.language);
  if (!language.empty() && !t.loader_->knows_language(*entry, language)) {
    core::log::warn(kTarget, "unknown language, detecting it instead",
                    {{"model", entry->id}, {"language", core::repair_utf8(language)}});
    // Cleared before the comparison below, so an unknown code matches a model that is already
    // loaded for detection.
    language.clear();
  }

  if (t.loaded_ && t.loaded_->model_id == entry->id) {
    if (t.loaded_->language == language) return {};
    // When the engine cannot switch in place, control falls through to a full reload of the same
    // model with the new language.
    if (t.loaded_->engine->switch_language(language)) {
      t.loaded_->language = std::move(language);
      return {};
    }
  }

  // The old engine is released before the new one is built, so the two never take up memory
  // together. The price is that any failure below leaves no model loaded, and the next call starts
  // from the beginning.
  t.loaded_.reset();

  if (install_state(t.models_dir_, *entry) != InstallState::Ready) {
    return core::fail(core::CoreError::model(fmt::format("{} is not installed yet", entry->name)));
  }

  core::log::info(kTarget, "loading speech model",
                  {{"model", entry->id}, {"kind", kind_name(entry->kind)}, {"language", language}});
  // Taken before the files are verified, so the logged time includes any hashing.
  const core::Instant started = t.clock_->now();

  // Files changed since their last check are hashed before any library sees
  // them: a damaged model is an error, not a crash inside the engine.
  if (is_speech_kind(entry->kind)) {
    if (auto verified = verify_model_files(t.models_dir_, *entry); !verified) return verified;
  }
  // An entry of another kind never reaches the loader and gets its error here.
  std::expected<std::unique_ptr<SpeechEngine>, std::string> engine =
      is_speech_kind(entry->kind)
          ? t.loader_->load(EngineRequest{entry, model_dir(t.models_dir_, entry->id), language, t.threads_})
          : std::unexpected(std::string("this is not a speech recognition model"));
  if (!engine) {
    return core::fail(core::CoreError::model(fmt::format("cannot load {}: {}", entry->name, engine.error())));
  }

  t.loaded_ = LoadedModel{entry->id, std::move(language), std::move(*engine)};
  t.last_used_ = t.clock_->now();
  core::log::info(kTarget, "speech model ready", {{"ms", core::millis_between(started, t.last_used_)}});
  return {};
}

core::Result<void> LocalTranscriber::load(const core::ModelRequest& request) {
  return load_speech_model(*this, request);
}

core::Result<core::Transcript> LocalTranscriber::transcribe(std::span<const float> samples,
                                                            const core::ModelRequest& request) {
  if (auto loaded = load_speech_model(*this, request); !loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded_) return core::fail(core::CoreError::model("model not loaded"));

  const core::Instant started = clock_->now();
  Recognition heard;
  // Empty audio skips the engine and gives an empty transcript, yet the model is still loaded and
  // its idle time starts again.
  if (!samples.empty()) {
    auto result = loaded_->engine->recognise(samples);
    if (!result) return std::unexpected(std::move(result.error()));
    heard = std::move(*result);
  }

  last_used_ = clock_->now();
  // To a tenth of a millisecond: the benchmarks take what the program adds
  // to a recognition from this record.
  const double ms = std::chrono::duration<double, std::milli>(last_used_ - started).count();
  core::log::debug(kTarget, "transcribed chunk", {{"ms", std::round(ms * 10.0) / 10.0}, {"samples", samples.size()}});
  return core::Transcript{strip_non_speech_tags(heard.text), std::move(heard.language)};
}

std::optional<core::Duration> LocalTranscriber::unload_idle(std::uint64_t idle_secs) {
  // Zero turns idle unloading off. No value means there is nothing to wait for, which is also the
  // answer after an unload; otherwise the result is the time left until the model is due.
  if (idle_secs == 0 || !loaded_) return std::nullopt;
  const core::Instant now = clock_->now();
  // A clock that has not moved forward since the last use counts as no idle time, so the
  // difference is never negative.
  const core::Duration elapsed = now <= last_used_ ? core::Duration::zero() : now - last_used_;
  const auto elapsed_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // Whole seconds are compared, with the fraction dropped. With a limit of 300 and 120.4 s
  // elapsed, 120 is below 300 and the result is 179.6 s; at 299.9 s it is 0.1 s, and at 300 s the
  // model goes.
  if (elapsed_secs < idle_secs) {
    // A century stands in for longer spans, which the clock's unit cannot hold.
    constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
    return core::Duration(std::chrono::seconds(std::min(idle_secs, kLongest))) - elapsed;
  }
  core::log::info(kTarget, "unloading idle speech model");
  loaded_.reset();
  return std::nullopt;
}

}  // namespace mu::asr
