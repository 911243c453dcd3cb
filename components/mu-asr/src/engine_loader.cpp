/*
 * Chooses which speech library runs a catalogue entry, judged by the entry's kind alone, and says
 * which language codes that kind accepts. The loader keeps no state but the tuning, which is
 * passed on only to the whisper.cpp builder. A builder's engine or error text goes back to the
 * caller unchanged.
 */
#include <algorithm>
#include <array>

#include "engines.h"
#include "mu/asr/speech_engine.h"

namespace mu::asr {
namespace {

// The languages of Whisper's multilingual tokenizer, in its order.
constexpr std::array<std::string_view, 99> kWhisperLanguages{
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar",  "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th",  "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",  "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km",  "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps",  "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
};

class RealEngineLoader final : public EngineLoader {
 public:
  explicit RealEngineLoader(WhisperTuning tuning) : tuning_(tuning) {}

  std::expected<std::unique_ptr<SpeechEngine>, std::string> load(const EngineRequest& request) override {
    switch (request.entry->kind) {
      case ModelKind::WhisperGgml: return detail::load_whisper_cpp(request, tuning_);
      case ModelKind::Nemotron: return detail::load_sherpa_online(request);
      case ModelKind::Whisper:
      case ModelKind::Moonshine:
      case ModelKind::Transducer:
      case ModelKind::Qwen3: return detail::load_sherpa_offline(request);
      // These kinds leave the switch for the error below. With no default label, a compiler that
      // checks switches can point out a newly added kind here.
      case ModelKind::Llm:
      case ModelKind::Speaker: break;
    }
    return std::unexpected(std::string("this is not a speech recognition model"));
  }

  bool knows_language(const ModelEntry& entry, std::string_view code) override {
    switch (entry.kind) {
      case ModelKind::WhisperGgml: return detail::whisper_cpp_knows_language(code);
      case ModelKind::Whisper: return is_whisper_language(code);
      // The streaming model's languages are the ones its catalogue entry lists.
      case ModelKind::Nemotron:
        return std::find(entry.languages.begin(), entry.languages.end(), code) != entry.languages.end();
      // Moonshine, Transducer and Qwen3 end up here too. normalise_language() gives them an empty
      // code, which load_speech_model() does not ask about.
      default: return false;
    }
  }

 private:
  WhisperTuning tuning_;
};

}  // namespace

bool is_whisper_language(std::string_view code) {
  // The match is exact: "de" is found, "DE" and "de-AT" are not, so a code must be lower-cased
  // beforehand.
  return std::find(kWhisperLanguages.begin(), kWhisperLanguages.end(), code) != kWhisperLanguages.end();
}

std::shared_ptr<EngineLoader> engine_loader(WhisperTuning tuning) { return std::make_shared<RealEngineLoader>(tuning); }

}  // namespace mu::asr
