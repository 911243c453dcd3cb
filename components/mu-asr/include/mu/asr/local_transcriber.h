#pragma once
// The on-device recogniser: the Transcriber port over the installed speech
// models of the catalogue. It holds at most one loaded model, reuses it while
// the requested model and language stay the same and drops it when idle.
// Used from one thread at a time; it has no lock of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mu/asr/manifest.h"
#include "mu/asr/speech_engine.h"
#include "mu/core/clock.h"
#include "mu/core/ports.h"

namespace mu::asr {

struct LoadedModel {
  std::string model_id;
  std::string language;  // normalised; "" means detect
  std::unique_ptr<SpeechEngine> engine;
};

class LocalTranscriber final : public core::Transcriber {
 public:
  // threads: recognition threads handed to the engines.
  LocalTranscriber(std::filesystem::path models_dir, std::vector<ModelEntry> catalogue, std::int32_t threads,
                   std::shared_ptr<core::Clock> clock = core::system_clock(),
                   std::shared_ptr<EngineLoader> loader = engine_loader());
  ~LocalTranscriber() override;

  core::Result<core::Transcript> transcribe(std::span<const float> samples,
                                            const core::ModelRequest& request) override;
  core::Result<void> load(const core::ModelRequest& request) override;
  std::optional<core::Duration> unload_idle(std::uint64_t idle_secs) override;

  // The model loaded now, or null.
  const LoadedModel* loaded() const { return loaded_ ? &*loaded_ : nullptr; }

 private:
  friend core::Result<void> load_speech_model(LocalTranscriber& transcriber, const core::ModelRequest& request);

  std::filesystem::path models_dir_;
  std::vector<ModelEntry> catalogue_;
  std::int32_t threads_;
  std::shared_ptr<core::Clock> clock_;
  std::shared_ptr<EngineLoader> loader_;
  std::optional<LoadedModel> loaded_;
  core::Instant last_used_{};
};

// Loads the requested model unless it is loaded for that language already;
// also the first step of every transcribe. Failures are CoreError::Model.
core::Result<void> load_speech_model(LocalTranscriber& transcriber, const core::ModelRequest& request);

// The language a model is loaded for: "" (detect) or a lower-case code, "en"
// for English-only models of the kinds that take a language, "" for the
// kinds that take none.
std::string normalise_language(const ModelEntry& entry, const std::optional<std::string>& requested);

}  // namespace mu::asr
