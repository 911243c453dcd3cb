#pragma once
// Speaker labels by voice print: each computer-audio phrase of a meeting gets
// the index of the voice it sounds like, in order of first appearance, with
// at most 10 voices per meeting. Used from the dictation worker's thread only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mu/asr/manifest.h"
#include "mu/core/ports.h"

namespace mu::asr {

inline constexpr const char* kSpeakerTarget = "mu_asr::speaker";

// Phrases shorter than this (0.8 s) get no label; longer ones contribute at
// most their first 12 s.
inline constexpr std::size_t kMinLabelSamples = 12'800;
inline constexpr std::size_t kMaxPrintSamples = 192'000;
inline constexpr std::size_t kMaxVoices = 10;

struct KnownVoice {
  std::vector<float> sum;  // the sum of the unit-length prints given to this voice
};

// The index of the voice the print belongs to, a new voice when none is close
// enough (cosine below 0.5) and fewer than 10 are known; the print is added to
// that voice.
std::size_t assign_speaker(std::vector<KnownVoice>& speakers, std::vector<float> voice_print);

// What an extractor made of one phrase.
struct VoicePrint {
  enum class Outcome : std::uint8_t { Ok, NoStream, TooShort, NoEmbedding };
  Outcome outcome = Outcome::NoEmbedding;
  std::vector<float> values;  // `dimension` floats when Ok
};

// A loaded speaker-embedding model.
class VoicePrintExtractor {
 public:
  virtual ~VoicePrintExtractor() = default;
  virtual std::int32_t dimension() const = 0;
  // 16 kHz mono samples of one phrase.
  virtual VoicePrint embed(std::span<const float> samples) = 0;
};

// Loads the model file; null when it cannot be loaded.
using ExtractorLoader = std::function<std::unique_ptr<VoicePrintExtractor>(const std::filesystem::path& model_file)>;

// The sherpa-onnx extractor (core::load_threads(2) threads, provider "cpu"). Never throws.
std::unique_ptr<VoicePrintExtractor> load_sherpa_extractor(const std::filesystem::path& model_file);

class VoicePrintLabeller final : public core::SpeakerLabeller {
 public:
  // The speaker model is the catalogue's first Speaker entry, loaded from
  // models_dir/<id>/"model.onnx" on the first phrase long enough to label.
  VoicePrintLabeller(std::filesystem::path models_dir, std::vector<ModelEntry> catalogue,
                     ExtractorLoader loader = load_sherpa_extractor);

  // Forgets the voices and allows one new load attempt; a loaded model stays.
  void reset() override;
  // Never fails: every problem gives no label.
  std::optional<std::uint32_t> label(std::span<const float> samples) override;

  const std::vector<KnownVoice>& speakers() const { return speakers_; }

 private:
  bool ensure_loaded();

  std::filesystem::path models_dir_;
  std::vector<ModelEntry> catalogue_;
  ExtractorLoader loader_;
  std::unique_ptr<VoicePrintExtractor> extractor_;
  std::vector<KnownVoice> speakers_;
  bool load_failed_ = false;
};

}  // namespace mu::asr
