// Every sherpa-onnx family of the catalogue decoded for real: a tiny
// generated model of each (testing/make_tiny_models.py) hears a spoken phrase
// through LocalTranscriber and the pinned library. The weights are random, so
// the words are nonsense; what is checked is what each family must do with
// the audio and with the language.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mu/asr/local_transcriber.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/asr/testing/tiny_models.h"
#include "mu/core/testing/skip.h"
#include "mu/core/unicode.h"

namespace mu::asr {
namespace {

// One family's generated model, installed under "tiny-{family}" in a models
// folder of its own, and two spoken phrases for it to hear.
struct Generated {
  Generated(std::string_view family, std::string_view catalogue_id) {
    const std::string id = "tiny-" + std::string(family);
    if (auto made = testing::make_tiny_model(family, folder.path() / id); !made) {
      problem = made.error();
      return;
    }
    auto first = testing::spoken_phrase("hello murmel, this is a short test", folder.path());
    auto second = testing::spoken_phrase("good morning", folder.path());
    if (!first || !second) {
      problem = first ? second.error() : first.error();
      return;
    }
    phrase = std::move(*first);
    other_phrase = std::move(*second);
    entry = testing::generated_entry(*find_model(builtin_manifest(), catalogue_id), id, folder.path());
  }

  core::ModelRequest in(std::optional<std::string> language) const { return {entry.id, std::move(language)}; }

  testing::ModelFolder folder;
  ModelEntry entry;
  std::vector<float> phrase, other_phrase;
  std::string problem;  // why there is no model
};

// Skips when a generator's tool is missing, except in CI, which installs them.
#define REQUIRE_GENERATED(g) \
  if (!(g).problem.empty()) MU_SKIP_UNLESS_CI((g).problem)

// The real loader, counting the engines it builds.
class CountingLoader final : public EngineLoader {
 public:
  std::expected<std::unique_ptr<SpeechEngine>, std::string> load(const EngineRequest& request) override {
    ++loads;
    return real_->load(request);
  }
  bool knows_language(const ModelEntry& entry, std::string_view code) override {
    return real_->knows_language(entry, code);
  }
  int loads = 0;

 private:
  std::shared_ptr<EngineLoader> real_ = engine_loader();
};

struct Family {
  const char* family;
  const char* catalogue_id;  // the catalogue entry whose kind and files it has
  const char* pieces;        // every character its tokens can spell
  bool hears_audio;          // another phrase gives another text
};

std::ostream& operator<<(std::ostream& out, const Family& f) { return out << f.family; }

class EveryFamily : public ::testing::TestWithParam<Family> {};

TEST_P(EveryFamily, DecodesAPhraseTheSameWayEveryTime) {
  const Family& family = GetParam();
  const Generated g(family.family, family.catalogue_id);
  REQUIRE_GENERATED(g);
  LocalTranscriber t(g.folder.path(), {g.entry}, 1);

  const auto said = t.transcribe(g.phrase, g.in(std::nullopt));
  ASSERT_TRUE(said) << said.error().message;
  EXPECT_FALSE(said->text.empty());
  EXPECT_TRUE(core::is_valid_utf8(said->text));
  EXPECT_EQ(said->text.find_first_not_of(family.pieces), std::string::npos) << said->text;

  // A second stream of the same engine, and an engine built afresh.
  EXPECT_EQ(t.transcribe(g.phrase, g.in(std::nullopt)), said);
  LocalTranscriber fresh(g.folder.path(), {g.entry}, 1);
  EXPECT_EQ(fresh.transcribe(g.phrase, g.in(std::nullopt)), said);

  const auto other = t.transcribe(g.other_phrase, g.in(std::nullopt));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->text != said->text, family.hears_audio) << other->text;
}

INSTANTIATE_TEST_SUITE_P(
    Sherpa, EveryFamily,
    ::testing::Values(Family{"moonshine", "moonshine-base-en-int8", "murelsayhitho ", true},
                      Family{"whisper-en", "whisper-tiny-en-int8", "murelhaowtds! ", true},
                      Family{"whisper-multi", "whisper-tiny-multi-int8", "murelhaowtds! ", true},
                      Family{"transducer-tdt", "parakeet-v3-eu-int8", "murelowakiste", true},
                      Family{"nemotron", "nemotron-3.5-streaming-0.6b-int8", "murelowakiste", true},
                      // Its decoder answers from a next-token table whatever it hears.
                      Family{"qwen3", "qwen3-asr-1.7b-int8", "murel", false}),
    [](const ::testing::TestParamInfo<Family>& info) {
      std::string name = info.param.family;
      std::erase(name, '-');
      return name;
    });

// Moonshine and the NeMo transducer take no language, Qwen3 finds its own:
// a request's language reaches none of them, and switching it reloads nothing.
TEST(LanguageFreeFamilies, IgnoreTheRequestedLanguage) {
  for (const auto& [family, catalogue_id] :
       {std::pair{"moonshine", "moonshine-base-en-int8"}, std::pair{"transducer-tdt", "parakeet-v3-eu-int8"},
        std::pair{"qwen3", "qwen3-asr-1.7b-int8"}}) {
    SCOPED_TRACE(family);
    const Generated g(family, catalogue_id);
    REQUIRE_GENERATED(g);
    auto loader = std::make_shared<CountingLoader>();
    LocalTranscriber t(g.folder.path(), {g.entry}, 1, core::system_clock(), loader);
    const auto detected = t.transcribe(g.phrase, g.in(std::nullopt));
    ASSERT_TRUE(detected) << detected.error().message;
    const auto german = t.transcribe(g.phrase, g.in("de"));
    EXPECT_EQ(german, detected);
    EXPECT_EQ(t.loaded()->language, "");
    EXPECT_EQ(loader->loads, 1);
  }
}

TEST(Qwen3Family, TextIsTheAnswerAfterItsMarker) {
  const Generated g("qwen3", "qwen3-asr-1.7b-int8");
  REQUIRE_GENERATED(g);
  LocalTranscriber t(g.folder.path(), {g.entry}, 1);
  // The decoder says "language English<asr_text> murmel" in byte-level tokens.
  const auto said = t.transcribe(g.phrase, g.in(std::nullopt));
  ASSERT_TRUE(said) << said.error().message;
  EXPECT_EQ(said->text, "murmel");
}

TEST(WhisperFamily, EnglishOnlyModelIsAskedForEnglish) {
  const Generated g("whisper-en", "whisper-tiny-en-int8");
  REQUIRE_GENERATED(g);
  LocalTranscriber t(g.folder.path(), {g.entry}, 1);
  const auto german = t.transcribe(g.phrase, g.in("de"));
  ASSERT_TRUE(german) << german.error().message;
  EXPECT_EQ(t.loaded()->language, "en");
  EXPECT_TRUE(!german->language || *german->language == "en") << *german->language;
  EXPECT_EQ(t.transcribe(g.phrase, g.in(std::nullopt)), german);
}

TEST(WhisperFamily, MultilingualModelDecodesInTheAskedLanguage) {
  const Generated g("whisper-multi", "whisper-tiny-multi-int8");
  REQUIRE_GENERATED(g);
  auto loader = std::make_shared<CountingLoader>();
  LocalTranscriber t(g.folder.path(), {g.entry}, 1, core::system_clock(), loader);

  const auto german = t.transcribe(g.phrase, g.in("de"));
  ASSERT_TRUE(german) << german.error().message;
  const auto english = t.transcribe(g.phrase, g.in("en"));
  ASSERT_TRUE(english) << english.error().message;
  EXPECT_EQ(german->language, "de");
  EXPECT_EQ(english->language, "en");
  EXPECT_NE(german->text, english->text);
  EXPECT_EQ(loader->loads, 2);  // the language is built into an offline Whisper recogniser

  // Detection names one of the model's languages and decodes in it.
  const auto detected = t.transcribe(g.phrase, g.in("auto"));
  ASSERT_TRUE(detected) << detected.error().message;
  ASSERT_TRUE(detected->language);
  EXPECT_TRUE(*detected->language == "de" || *detected->language == "en" || *detected->language == "fr" ||
              *detected->language == "es" || *detected->language == "ja")
      << *detected->language;
  EXPECT_EQ(t.transcribe(g.phrase, g.in(detected->language)), detected);
}

TEST(NemotronFamily, LanguagePromptChangesTheTextWithoutAReload) {
  const Generated g("nemotron", "nemotron-3.5-streaming-0.6b-int8");
  REQUIRE_GENERATED(g);
  auto loader = std::make_shared<CountingLoader>();
  LocalTranscriber t(g.folder.path(), {g.entry}, 1, core::system_clock(), loader);

  const auto detected = t.transcribe(g.phrase, g.in(std::nullopt));
  ASSERT_TRUE(detected) << detected.error().message;
  const auto english = t.transcribe(g.phrase, g.in("en"));  // the model's prompt "en-US"
  ASSERT_TRUE(english) << english.error().message;
  const auto german = t.transcribe(g.phrase, g.in("de"));
  ASSERT_TRUE(german) << german.error().message;
  EXPECT_EQ(loader->loads, 1);
  EXPECT_NE(english->text, detected->text);
  EXPECT_NE(german->text, detected->text);
  EXPECT_NE(german->text, english->text);
  EXPECT_EQ(german->language, std::nullopt);  // a streaming result names none

  // A catalogue language without a prompt in this model is decoded as "auto".
  EXPECT_EQ(t.transcribe(g.phrase, g.in("ko")), detected);
  // The language switched into a loaded engine is the one a fresh load takes.
  LocalTranscriber fresh(g.folder.path(), {g.entry}, 1);
  EXPECT_EQ(fresh.transcribe(g.phrase, g.in("de")), german);
}

}  // namespace
}  // namespace mu::asr
