#pragma once
// The seam between the on-device recogniser and the libraries that run its
// models: a SpeechEngine is one loaded model, an EngineLoader builds them.
// The real loader (engine_loader) runs whisper.cpp and sherpa-onnx; tests may
// put a fake behind the same seam.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mu/asr/manifest.h"
#include "mu/core/error.h"

namespace mu::asr {

// What an engine heard in one phrase. Both texts are valid UTF-8.
struct Recognition {
  std::string text;
  std::optional<std::string> language;  // detected, when the engine reports one
  bool operator==(const Recognition&) const = default;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Takes another language ("" means detect) without reloading. False when the
  // engine cannot: the model must then be built anew for that language.
  virtual bool switch_language(const std::string& language) = 0;
  // Recognises one non-empty phrase of 16 kHz mono samples. Failures are
  // CoreError::Model; nothing is thrown.
  virtual core::Result<Recognition> recognise(std::span<const float> samples) = 0;
};

struct EngineRequest {
  const ModelEntry* entry = nullptr;  // a speech model kind
  std::filesystem::path dir;          // the model's folder
  std::string language;               // normalised; "" means detect
  std::int32_t threads = 1;
};

class EngineLoader {
 public:
  virtual ~EngineLoader() = default;
  // Builds the engine for the entry's kind. Failure: the detail of
  // "cannot load {name}: {detail}".
  virtual std::expected<std::unique_ptr<SpeechEngine>, std::string> load(const EngineRequest& request) = 0;
  // Whether the entry's engine knows the (lower-case) language code. A code it
  // does not know is never handed to it.
  virtual bool knows_language(const ModelEntry& entry, std::string_view code) = 0;
};

// Settings of whisper.cpp that the program leaves at the library's values and
// that tests and benchmarks pin for short, repeatable decodes.
struct WhisperTuning {
  std::optional<float> temperature_inc;  // 0: a single greedy pass, no fallback
  std::optional<int> max_tokens;         // per segment; 0 means no limit
};

// The loader over whisper.cpp (WhisperGgml) and sherpa-onnx (Whisper,
// Moonshine, Transducer, Qwen3 offline; Nemotron online).
std::shared_ptr<EngineLoader> engine_loader(WhisperTuning tuning = {});

// Whisper's language codes as its multilingual models know them ("en", "zh",
// ... 99 codes, without the later "yue").
bool is_whisper_language(std::string_view code);

}  // namespace mu::asr
