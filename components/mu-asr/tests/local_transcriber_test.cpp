// The recogniser's own rules, over scripted engines.

#include "mu/asr/local_transcriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "mu/asr/testing/fake_engine.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/core/testing/fake_clock.h"
#include "mu/core/testing/log_capture.h"

namespace mu::asr {
namespace {

using core::ModelRequest;
using testing::FakeEngineLoader;

// Runs a real LocalTranscriber over fakes: a models folder the tests fill, a clock they move by
// hand and a loader that records each request and hands out scripted engines. A test installs
// models, calls load() or say(), then reads what reached the engines from loader_->loads and
// loader_->script, and what the transcriber holds from loaded(). The script belongs to the loader,
// so its counts run on across all the engines one test goes through.
class LocalTranscriberTest : public ::testing::Test {
 protected:
  LocalTranscriberTest()
      : catalogue_(builtin_manifest()),
        clock_(std::make_shared<core::testing::FakeClock>()),
        loader_(std::make_shared<FakeEngineLoader>()),
        transcriber_(folder_.path(), catalogue_, 3, clock_, loader_) {}

  // The id must be in the catalogue: the lookup is dereferenced unchecked.
  void install(std::string_view id) { folder_.install(*find_model(catalogue_, id)); }

  // Transcribes a constant signal. The scripted engine ignores what it hears as far as these tests
  // care, so only the sample count matters, and 0 stands for an empty recording.
  core::Result<core::Transcript> say(const ModelRequest& request, std::size_t samples = 1600) {
    return transcriber_.transcribe(std::vector<float>(samples, 0.1f), request);
  }

  testing::ModelFolder folder_;
  std::vector<ModelEntry> catalogue_;
  std::shared_ptr<core::testing::FakeClock> clock_;
  std::shared_ptr<FakeEngineLoader> loader_;
  // Declared last because its constructor takes the four members above, and members are
  // initialised in declaration order.
  LocalTranscriber transcriber_;
};

// The request is trimmed and lower-cased, then fitted to the model's kind: " De " becomes "de" for
// a multilingual Whisper, an English-only one gets "en" whatever is asked, and kinds that take no
// language get "". An empty string also stands for detection.
TEST_F(LocalTranscriberTest, NormalisesTheLanguagePerKind) {
  struct Case {
    const char* model;
    std::optional<std::string> requested;
    const char* loaded;
  };
  const Case cases[] = {
      {"whisper-tiny-multi-int8", " AUTO ", ""},
      {"whisper-tiny-multi-int8", " De ", "de"},
      {"whisper-tiny-multi-int8", std::nullopt, ""},
      {"whisper-tiny-multi-int8", "  ", ""},
      {"whisper-tiny-multi-int8", "xx", ""},  // unknown to the engine: detection
      {"whisper-tiny-en-int8", "de", "en"},
      {"whisper-tiny-en-int8", std::nullopt, "en"},
      {"whisper-large-v3-turbo-q5_0", "\tFR\n", "fr"},
      {"nemotron-3.5-streaming-0.6b-int8", "DE", "de"},
      {"parakeet-v3-eu-int8", "de", ""},
      {"moonshine-tiny-en-int8", "en", ""},
      {"qwen3-asr-1.7b-int8", "de", ""},
  };
  for (const Case& c : cases) {
    install(c.model);
    // A new transcriber per case has no engine to reuse or switch, so each case must go through
    // the loader and loads.back() is its own request.
    LocalTranscriber fresh(folder_.path(), catalogue_, 3, clock_, loader_);
    ASSERT_TRUE(fresh.load({c.model, c.requested})) << c.model;
    EXPECT_EQ(loader_->loads.back().language, c.loaded) << c.model << " " << c.requested.value_or("none");
    EXPECT_EQ(fresh.loaded()->language, c.loaded);
  }
}

// The code is normalised before it is looked up, so the warning names "xx" although "Xx" was asked
// for. The load itself still succeeds.
TEST_F(LocalTranscriberTest, UnknownLanguageIsDetectedWithAWarning) {
  core::testing::LogCapture logs;
  install("whisper-tiny-multi-int8");
  ASSERT_TRUE(transcriber_.load({"whisper-tiny-multi-int8", "Xx"}));
  EXPECT_EQ(transcriber_.loaded()->language, "");
  const auto warnings = logs.find("unknown language, detecting it instead", "mu_asr::engine");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("language"), "xx");
}

// The counts build on each other, so the order of the calls matters. Each step either keeps the
// engine, switches its language in place or destroys it and loads another.
TEST_F(LocalTranscriberTest, ReusesOrSwitchesOrReloads) {
  for (const char* id : {"whisper-tiny-multi-int8", "whisper-large-v3-turbo-q5_0", "nemotron-3.5-streaming-0.6b-int8"}) {
    install(id);
  }
  // Same model and language: one load.
  ASSERT_TRUE(say({"whisper-large-v3-turbo-q5_0", "de"}));
  ASSERT_TRUE(say({"whisper-large-v3-turbo-q5_0", " DE "}));
  EXPECT_EQ(loader_->loads.size(), 1u);

  // whisper.cpp and the streaming engine switch without reloading.
  ASSERT_TRUE(say({"whisper-large-v3-turbo-q5_0", "fr"}));
  ASSERT_TRUE(transcriber_.load({"nemotron-3.5-streaming-0.6b-int8", "de"}));
  ASSERT_TRUE(transcriber_.load({"nemotron-3.5-streaming-0.6b-int8", std::nullopt}));
  EXPECT_EQ(loader_->loads.size(), 2u);
  // Only changes on a live engine are listed: "fr" on the whisper.cpp model, then "" when Nemotron
  // goes from "de" to detection. The language an engine is loaded with does not appear.
  EXPECT_EQ(loader_->script->switched, (std::vector<std::string>{"fr", ""}));
  EXPECT_EQ(transcriber_.loaded()->language, "");
  EXPECT_EQ(loader_->script->destroyed, 1u);  // the whisper.cpp model, for the other model

  // An offline Whisper model is rebuilt for another language.
  ASSERT_TRUE(transcriber_.load({"whisper-tiny-multi-int8", "de"}));
  ASSERT_TRUE(transcriber_.load({"whisper-tiny-multi-int8", "en"}));
  EXPECT_EQ(loader_->loads.size(), 4u);
  EXPECT_EQ(loader_->loads.back().language, "en");
  // One for the whisper.cpp model, one for Nemotron when the offline Whisper came in, and one for
  // the "de" Whisper replaced by the "en" one.
  EXPECT_EQ(loader_->script->destroyed, 3u);
}

TEST_F(LocalTranscriberTest, HandsTheEngineItsFolderAndThreads) {
  install("moonshine-base-en-int8");
  ASSERT_TRUE(transcriber_.load({"moonshine-base-en-int8", std::nullopt}));
  // An engine's folder is the models folder plus the model's id; the 3 threads are the number
  // given to the fixture's transcriber.
  EXPECT_EQ(loader_->loads.back().dir, folder_.path() / "moonshine-base-en-int8");
  EXPECT_EQ(loader_->loads.back().threads, 3);
}

TEST_F(LocalTranscriberTest, Failures) {
  install("whisper-tiny-en-int8");
  // Installed so that its case gets past the check for missing files and is refused for its kind
  // instead.
  install("qwen2.5-1.5b-instruct-q4");
  struct Case {
    const char* model;
    const char* message;
  };
  const Case cases[] = {
      {"nope", "unknown model 'nope'"},
      {"Whisper-tiny-en-int8", "unknown model 'Whisper-tiny-en-int8'"},
      {"qwen2.5-1.5b-instruct-q4", "cannot load Writing assistant (recommended): this is not a speech recognition model"},
      {"qwen2.5-0.5b-instruct-q4", "Writing assistant (light) is not installed yet"},
      {"moonshine-tiny-en-int8", "Moonshine Tiny (English) is not installed yet"},
  };
  for (const Case& c : cases) {
    // Puts a speech model back before each case. It loads only if the previous case dropped it;
    // otherwise the engine is reused.
    ASSERT_TRUE(transcriber_.load({"whisper-tiny-en-int8", std::nullopt}));
    const auto result = say({c.model, std::nullopt});
    ASSERT_FALSE(result) << c.model;
    EXPECT_EQ(result.error(), core::CoreError::model(c.message));
    // The unknown id leaves the loaded model alone; every other failure drops it.
    EXPECT_EQ(transcriber_.loaded() != nullptr, std::string_view(c.model).starts_with("nope") ||
                                                    std::string_view(c.model).starts_with("Whisper"))
        << c.model;
  }
  // Loaded for the first case, kept through both unknown ids, then loaded again for the fourth and
  // fifth cases because the third and fourth dropped it: 1 + 1 + 1.
  EXPECT_EQ(loader_->loads.size(), 3u);  // the speech model after each drop, never the others
}

// A loader's message is wrapped with the model's title, while an error from recognition is passed
// on unchanged.
TEST_F(LocalTranscriberTest, EngineFailuresAreModelErrors) {
  install("parakeet-v2-en-int8");
  loader_->fail_with = "cannot create the speech recogniser";
  const auto loaded = transcriber_.load({"parakeet-v2-en-int8", std::nullopt});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            core::CoreError::model("cannot load Parakeet (English, most accurate): cannot create the speech recogniser"));
  EXPECT_EQ(transcriber_.loaded(), nullptr);

  // The failed load left nothing behind, so the next request tries the loader again and gets as
  // far as recognition.
  loader_->fail_with.clear();
  loader_->script->results.push_back(core::fail(core::CoreError::model("decoder broke")));
  const auto said = say({"parakeet-v2-en-int8", std::nullopt});
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error(), core::CoreError::model("decoder broke"));
}

TEST_F(LocalTranscriberTest, TranscriptIsCleanedAndCarriesTheLanguage) {
  install("whisper-large-v3-q5_0");
  // Bracketed and parenthesised notes are removed, runs of white space shrink to one space and the
  // ends are trimmed. The language comes from the engine's result, as the request named none.
  loader_->script->results.push_back(Recognition{" [MUSIC] hello \n world (applause) ", "de"});
  // Results are used in the order they were pushed. An empty recognition is a successful, empty
  // transcript, not an error.
  loader_->script->results.push_back(Recognition{"", std::nullopt});
  EXPECT_EQ(say({"whisper-large-v3-q5_0", std::nullopt}), (core::Transcript{"hello world", "de"}));
  EXPECT_EQ(say({"whisper-large-v3-q5_0", std::nullopt}), (core::Transcript{"", std::nullopt}));
}

TEST_F(LocalTranscriberTest, NoSamplesCallNoEngineButLoad) {
  install("whisper-base-en-int8");
  EXPECT_EQ(say({"whisper-base-en-int8", std::nullopt}, 0), (core::Transcript{"", std::nullopt}));
  EXPECT_EQ(loader_->script->recognised, 0u);
  EXPECT_NE(transcriber_.loaded(), nullptr);
}

// unload_idle() answers how long is left until the release, or nothing when there is nothing to
// wait for: no model, a limit of 0, or a model just released. That is why loaded() is checked
// beside it.
TEST_F(LocalTranscriberTest, UnloadsOnlyAfterTheIdleTime) {
  install("whisper-base-en-int8");
  EXPECT_EQ(transcriber_.unload_idle(1800), std::nullopt);  // nothing loaded: nothing to do
  ASSERT_TRUE(transcriber_.load({"whisper-base-en-int8", std::nullopt}));
  clock_->advance(std::chrono::hours(5));
  EXPECT_EQ(transcriber_.unload_idle(0), std::nullopt);  // 0: never
  EXPECT_NE(transcriber_.loaded(), nullptr);

  // Without this use the model would already be five hours idle and the next call would release
  // it; with it the full 1800 seconds start again.
  ASSERT_TRUE(say({"whisper-base-en-int8", std::nullopt}));  // counts as use
  EXPECT_EQ(transcriber_.unload_idle(1800), core::Duration(std::chrono::seconds(1800)));
  clock_->advance(std::chrono::seconds(1799) + std::chrono::milliseconds(999));
  // The wait it answers ends exactly when the release falls due.
  EXPECT_EQ(transcriber_.unload_idle(1800), core::Duration(std::chrono::milliseconds(1)));
  EXPECT_NE(transcriber_.loaded(), nullptr);

  core::testing::LogCapture logs;
  // Idle time is now exactly 1800 seconds, and reaching the limit is enough for the release.
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(transcriber_.unload_idle(1800), std::nullopt);
  EXPECT_EQ(transcriber_.loaded(), nullptr);
  EXPECT_EQ(loader_->script->destroyed, 1u);
  EXPECT_TRUE(logs.has("unloading idle speech model", "mu_asr::engine"));
}

TEST_F(LocalTranscriberTest, LogsLoadAndRecognition) {
  // Must exist before the load, whose messages are checked too.
  core::testing::LogCapture logs;
  install("nemotron-3.5-streaming-0.6b-int8");
  ASSERT_TRUE(say({"nemotron-3.5-streaming-0.6b-int8", "De"}, 480));

  const auto loading = logs.find("loading speech model", "mu_asr::engine");
  ASSERT_EQ(loading.size(), 1u);
  EXPECT_EQ(loading[0].field_text("model"), "nemotron-3.5-streaming-0.6b-int8");
  EXPECT_EQ(loading[0].field_text("kind"), "Nemotron");
  EXPECT_EQ(loading[0].field_text("language"), "de");
  const auto ready = logs.find("speech model ready", "mu_asr::engine");
  ASSERT_EQ(ready.size(), 1u);
  // The fake clock stands still during this test, so the load takes 0 ms.
  EXPECT_EQ(ready[0].field_text("ms"), "0");
  const auto chunk = logs.find("transcribed chunk", "mu_asr::engine");
  ASSERT_EQ(chunk.size(), 1u);
  EXPECT_EQ(chunk[0].level, core::log::Level::Debug);
  EXPECT_EQ(chunk[0].field_text("samples"), "480");
  EXPECT_TRUE(chunk[0].field_text("ms").has_value());
}

}  // namespace
}  // namespace mu::asr
