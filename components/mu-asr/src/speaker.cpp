// Voice prints and the voices of one meeting.

#include "mu/asr/speaker.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <sherpa_onnx/c_api.h>

#include "mu/asr/model_files.h"
#include "mu/core/log.h"
#include "mu/core/processors.h"

namespace mu::asr {
namespace {

namespace log = core::log;

// A vector of this length or less stays unscaled in assign_speaker, so a near-zero norm is never a
// divisor.
constexpr double kMinNorm = 1e-6;
// Compared with squared lengths: 1e-9 means a length of about 3.2e-5.
constexpr double kMinSquares = 1e-9;
// A cosine of 0.5 is an angle of 60 degrees; a phrase at or above it joins the voice it resembles.
constexpr double kSameVoice = 0.5;
// At most two: an embedding of one phrase is short work.
constexpr std::int32_t kThreads = 2;

// Owns the library handle for its whole life and opens a fresh stream for each phrase, so no audio
// carries over from one phrase to the next.
class SherpaExtractor final : public VoicePrintExtractor {
 public:
  SherpaExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* handle, std::int32_t dimension)
      : handle_(handle), dimension_(dimension) {}
  ~SherpaExtractor() override { SherpaOnnxDestroySpeakerEmbeddingExtractor(handle_); }
  // A copy would destroy the same handle a second time.
  SherpaExtractor(const SherpaExtractor&) = delete;
  SherpaExtractor& operator=(const SherpaExtractor&) = delete;

  std::int32_t dimension() const override { return dimension_; }

  VoicePrint embed(std::span<const float> samples) override {
    // Declared outside the try block so that the handler can still release it when compute throws.
    const SherpaOnnxOnlineStream* stream = nullptr;
    try {
      stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(handle_);
      if (!stream) return {VoicePrint::Outcome::NoStream, {}};
      VoicePrint print = compute(stream, samples);
      SherpaOnnxDestroyOnlineStream(stream);
      return print;
    } catch (...) {
      // onnxruntime throws through the C interface on a model it cannot run.
      if (stream) SherpaOnnxDestroyOnlineStream(stream);
      return {VoicePrint::Outcome::NoEmbedding, {}};
    }
  }

 private:
  VoicePrint compute(const SherpaOnnxOnlineStream* stream, std::span<const float> samples) {
    SherpaOnnxOnlineStreamAcceptWaveform(stream, 16'000, samples.data(), static_cast<std::int32_t>(samples.size()));
    // Marks the end of the audio before readiness is asked for, since no more samples will follow;
    // a phrase still not ready then is too short.
    SherpaOnnxOnlineStreamInputFinished(stream);
    if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(handle_, stream)) return {VoicePrint::Outcome::TooShort, {}};
    const float* embedding = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(handle_, stream);
    if (!embedding) return {VoicePrint::Outcome::NoEmbedding, {}};
    // The values are copied out because the library's buffer is destroyed on the next line.
    VoicePrint print{VoicePrint::Outcome::Ok, std::vector<float>(embedding, embedding + dimension_)};
    SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(embedding);
    return print;
  }

  const SherpaOnnxSpeakerEmbeddingExtractor* handle_;
  std::int32_t dimension_;
};

}  // namespace

std::unique_ptr<VoicePrintExtractor> load_sherpa_extractor(const std::filesystem::path& model_file) {
  const std::string model = model_file.string();
  SherpaOnnxSpeakerEmbeddingExtractorConfig config{};
  // The config only borrows these characters, so the string must outlive the create call below.
  config.model = model.c_str();
  config.num_threads = core::load_threads(kThreads);
  config.debug = 0;
  config.provider = "cpu";
  const SherpaOnnxSpeakerEmbeddingExtractor* handle = nullptr;
  try {
    handle = SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
    if (!handle) return nullptr;
    const std::int32_t dimension = SherpaOnnxSpeakerEmbeddingExtractorDim(handle);
    // The dimension is the number of floats compute copies from the library's buffer, so zero or
    // less cannot be used.
    if (dimension <= 0) {
      SherpaOnnxDestroySpeakerEmbeddingExtractor(handle);
      return nullptr;
    }
    return std::make_unique<SherpaExtractor>(handle, dimension);
  } catch (...) {
    // The handle is set here if the dimension query or the allocation threw before an extractor
    // took ownership.
    if (handle) SherpaOnnxDestroySpeakerEmbeddingExtractor(handle);
    return nullptr;
  }
}

// Gives the phrase to the closest voice or opens a new one, and returns its index. A voice is the
// running sum of its phrases' unit vectors. Example: (3, 4) has norm 5 and becomes (0.6, 0.8);
// against a voice with sum (1, 0) the cosine is 0.6, so it joins and the sum becomes (1.6, 0.8).
std::size_t assign_speaker(std::vector<KnownVoice>& speakers, std::vector<float> v) {
  double squares = 0.0;
  for (float x : v) squares += double{x} * x;
  const double norm = std::sqrt(squares);
  if (norm > kMinNorm) {
    for (float& x : v) x = static_cast<float>(x / norm);
  }

  std::optional<std::size_t> best;
  double best_cosine = 0.0;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    const std::vector<float>& sum = speakers[i].sum;
    // Vectors of different lengths are compared over their common part, which is why both lengths
    // are computed again here even though v was scaled.
    const std::size_t n = std::min(v.size(), sum.size());
    double dot = 0.0, vv = 0.0, ss = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      dot += double{v[k]} * sum[k];
      vv += double{v[k]} * v[k];
      ss += double{sum[k]} * sum[k];
    }
    const double cosine = vv <= kMinSquares || ss <= kMinSquares ? 0.0 : dot / (std::sqrt(vv) * std::sqrt(ss));
    // The first voice is taken whatever its cosine, even a negative one, so best is set whenever
    // there is at least one voice.
    if (!best || cosine >= best_cosine) {  // ties go to the later voice
      best = i;
      best_cosine = cosine;
    }
  }

  std::size_t answer = 0;
  // With kMaxVoices voices present no new one is opened: the phrase goes to the closest voice
  // however low its cosine.
  if (best && (best_cosine >= kSameVoice || speakers.size() >= kMaxVoices)) {
    answer = *best;
  } else {
    answer = speakers.size();
    // Starts at zero because the shared addition below puts the phrase in.
    speakers.push_back({std::vector<float>(v.size(), 0.0f)});
  }
  // Taken only after the push_back, which may move the elements.
  std::vector<float>& sum = speakers[answer].sum;
  const std::size_t n = std::min(v.size(), sum.size());
  for (std::size_t k = 0; k < n; ++k) sum[k] += v[k];
  return answer;
}

VoicePrintLabeller::VoicePrintLabeller(std::filesystem::path models_dir, std::vector<ModelEntry> catalogue,
                                       ExtractorLoader loader)
    : models_dir_(std::move(models_dir)), catalogue_(std::move(catalogue)), loader_(std::move(loader)) {}

// Numbering starts again at 0 and a failed load may be tried once more; an extractor already
// loaded is kept.
void VoicePrintLabeller::reset() {
  speakers_.clear();
  load_failed_ = false;
}

bool VoicePrintLabeller::ensure_loaded() {
  if (extractor_) return true;
  if (load_failed_) return false;
  const auto entry = std::ranges::find(catalogue_, ModelKind::Speaker, &ModelEntry::kind);
  // Not downloaded (yet): silent, and tried again at the next phrase.
  if (entry == catalogue_.end() || install_state(models_dir_, *entry) != InstallState::Ready) return false;
  // Changed files are hashed before the library reads them; a damaged one is
  // removed, so the model shows as needing its download again.
  if (auto verified = verify_model_files(models_dir_, *entry); !verified) {
    log::warn(kSpeakerTarget, "speaker model failed its check; no speaker labels",
              {{"error", verified.error().message}});
    // Stops the check and the load from running again at each phrase until reset.
    load_failed_ = true;
    return false;
  }
  extractor_ = loader_ ? loader_(model_dir(models_dir_, entry->id) / "model.onnx") : nullptr;
  if (!extractor_) {
    log::warn(kSpeakerTarget, "cannot load the speaker model; no speaker labels");
    load_failed_ = true;
    return false;
  }
  return true;
}

// Returns the voice's index, or nothing when the phrase gets no label. The list of voices changes
// only in the last statement, so a rejected phrase leaves no trace.
std::optional<std::uint32_t> VoicePrintLabeller::label(std::span<const float> samples) {
  if (samples.size() < kMinLabelSamples) return std::nullopt;
  // Only the start of a long phrase is used, which bounds the work of one print.
  samples = samples.first(std::min(samples.size(), kMaxPrintSamples));
  if (!ensure_loaded()) return std::nullopt;

  VoicePrint print = extractor_->embed(samples);
  switch (print.outcome) {
    case VoicePrint::Outcome::Ok:
      break;
    case VoicePrint::Outcome::NoStream:
      return std::nullopt;
    case VoicePrint::Outcome::TooShort:
      log::debug(kSpeakerTarget, "phrase was too short for a voice print");
      return std::nullopt;
    case VoicePrint::Outcome::NoEmbedding:
      log::debug(kSpeakerTarget, "no voice print for this phrase");
      return std::nullopt;
  }
  // A value that is not finite would poison the voice's running sum for the rest of the meeting.
  if (!std::ranges::all_of(print.values, [](float x) { return std::isfinite(x); })) {
    log::debug(kSpeakerTarget, "no voice print for this phrase");
    return std::nullopt;
  }
  // Voices are only ever appended between resets, so an index keeps meaning the same voice.
  return static_cast<std::uint32_t>(assign_speaker(speakers_, std::move(print.values)));
}

}  // namespace mu::asr
