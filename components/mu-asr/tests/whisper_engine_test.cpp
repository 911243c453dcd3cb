// whisper.cpp for real, on generated random-weight models: the text is
// nonsense, the loading and decoding path is the program's own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "mu/asr/local_transcriber.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/asr/testing/whisper_model_writer.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/unicode.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace mu::asr {
namespace {

namespace fs = std::filesystem;
using testing::WhisperModelShape;

// whisper.cpp 1.9.1 does not free a model's buffers when its load fails part
// way through the tensors; that leak is the library's, not the recogniser's.
struct LibraryLeaksHere {
#if defined(__SANITIZE_ADDRESS__)
  LibraryLeaksHere() { __lsan_disable(); }
  ~LibraryLeaksHere() { __lsan_enable(); }
#endif
};

// One thread: ggml's OpenMP workers are not visible to the thread sanitizer, which
// would report their hand-offs as races.
constexpr std::int32_t kThreads = 1;

// One short greedy pass per phrase, the same on every run.
WhisperTuning short_decodes() { return {.temperature_inc = 0.0f, .max_tokens = 6}; }

ModelEntry ggml_entry(std::string id, bool multilingual, std::string file = "ggml-test.BIN") {
  ModelEntry e;
  e.id = std::move(id);
  e.name = "Test " + e.id;
  e.kind = ModelKind::WhisperGgml;
  e.multilingual = multilingual;
  e.files = {{std::move(file), "https://example.invalid/m", std::string(64, '0'), 0}};
  return e;
}

// One second of a tone with a little noise.
std::vector<float> phrase() {
  std::vector<float> s(16000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return s;
}

class WhisperEngineTest : public ::testing::Test {
 protected:
  // Links the model file into the folder under the entry's file name and
  // sets the entry's size and digest from it.
  ModelEntry install(ModelEntry entry, const fs::path& model) {
    const fs::path dir = folder_.path() / entry.id;
    fs::create_directories(dir);
    fs::create_symlink(model, dir / entry.files[0].name);
    return testing::describe_files(std::move(entry), folder_.path());
  }

  // A model that cannot be written ends the test (GoogleTest reports the exception).
  static fs::path model(const WhisperModelShape& shape) {
    auto path = testing::cached_whisper_model(shape);
    if (!path) throw std::runtime_error("cannot write the test model: " + path.error().message);
    return *path;
  }

  testing::ModelFolder folder_;
};

// Before any model is loaded: the check itself must not reach stderr.
TEST_F(WhisperEngineTest, KnowsWhisperCppLanguagesQuietly) {
  const ModelEntry entry = ggml_entry("tiny-multi", true);
  auto loader = engine_loader();
  ::testing::internal::CaptureStderr();
  const bool german = loader->knows_language(entry, "de");
  const bool unknown = loader->knows_language(entry, "zz");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(german);
  EXPECT_FALSE(unknown);
}

TEST_F(WhisperEngineTest, MultilingualModelDetectsSwitchesAndUnloads) {
  WhisperModelShape shape;
  shape.multilingual = true;
  const ModelEntry entry = install(ggml_entry("tiny-multi", true), model(shape));
  core::testing::LogCapture logs;
  LocalTranscriber t(folder_.path(), {entry}, kThreads, core::system_clock(), engine_loader(short_decodes()));

  const auto detected = t.transcribe(phrase(), {"tiny-multi", std::nullopt});
  ASSERT_TRUE(detected) << detected.error().message;
  ASSERT_TRUE(detected->language.has_value());
  EXPECT_TRUE(engine_loader()->knows_language(entry, *detected->language)) << *detected->language;
  EXPECT_TRUE(core::is_valid_utf8(detected->text));

  // Another language reaches whisper.cpp without a reload.
  const auto german = t.transcribe(phrase(), {"tiny-multi", " DE "});
  ASSERT_TRUE(german) << german.error().message;
  EXPECT_EQ(german->language, "de");
  EXPECT_EQ(logs.find("loading speech model").size(), 1u);

  // A code whisper.cpp does not know is never handed to it.
  const auto unknown = t.transcribe(phrase(), {"tiny-multi", "zz"});
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(t.loaded()->language, "");
  EXPECT_TRUE(logs.has("unknown language, detecting it instead"));

  t.unload_idle(1);  // the system clock: less than a second since the last use
  ASSERT_NE(t.loaded(), nullptr);
  EXPECT_TRUE(t.load({"tiny-multi", "fr"}));
  EXPECT_EQ(logs.find("loading speech model").size(), 1u);
}

// whisper.cpp decodes nothing under 100 ms and keeps the last phrase's
// language in its state: a short phrase must not report that one.
TEST_F(WhisperEngineTest, ShortPhrasesReportTheRequestedLanguageOrNone) {
  WhisperModelShape shape;
  shape.multilingual = true;
  const ModelEntry entry = install(ggml_entry("tiny-multi", true), model(shape));
  LocalTranscriber t(folder_.path(), {entry}, kThreads, core::system_clock(), engine_loader(short_decodes()));
  const std::vector<float> short_phrase(1600, 0.1f);  // 0.1 s: 9 mel frames

  struct Step {
    const std::vector<float>* samples;
    std::optional<std::string> requested;
    std::optional<std::string> reported;
  };
  const std::vector<float> long_phrase = phrase();
  const Step steps[] = {
      {&short_phrase, "fr", "fr"},
      {&long_phrase, "de", "de"},
      {&short_phrase, "fr", "fr"},
      {&short_phrase, std::nullopt, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.requested.value_or("(detect)") + " " + std::to_string(step.samples->size()));
    const auto heard = t.transcribe(*step.samples, {"tiny-multi", step.requested});
    ASSERT_TRUE(heard) << heard.error().message;
    EXPECT_EQ(heard->language, step.reported);
  }
}

TEST_F(WhisperEngineTest, EnglishModelIsRepeatable) {
  const ModelEntry entry = install(ggml_entry("tiny-en", false), model(WhisperModelShape{}));
  LocalTranscriber t(folder_.path(), {entry}, kThreads, core::system_clock(), engine_loader(short_decodes()));
  const auto first = t.transcribe(phrase(), {"tiny-en", "de"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->language, "en");
  EXPECT_EQ(t.transcribe(phrase(), {"tiny-en", std::nullopt}), first);
}

// Files whisper.cpp would take down the process with, or reject, end as
// "cannot load" errors and leave the process running.
TEST_F(WhisperEngineTest, DamagedFilesAreRefused) {
  struct Case {
    const char* name;
    WhisperModelShape shape;
    const char* detail;
  };
  WhisperModelShape bad_type;
  bad_type.ftype = 99;
  WhisperModelShape bad_heads;
  bad_heads.n_head = 5;
  const Case cases[] = {
      {"bad-type", bad_type, "unsupported weight type 99"},
      {"bad-heads", bad_heads, "invalid attention dimensions"},
  };
  for (const Case& c : cases) {
    const fs::path path = folder_.path() / (std::string(c.name) + ".bin");
    ASSERT_TRUE(testing::write_whisper_model(path, c.shape));
    const ModelEntry entry = install(ggml_entry(c.name, false), path);
    LocalTranscriber t(folder_.path(), {entry}, kThreads, core::system_clock(), engine_loader(short_decodes()));
    const auto loaded = t.load({c.name, std::nullopt});
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), core::CoreError::model(fmt::format("cannot load Test {}: {}", c.name, c.detail)));
  }

  // Cut short: whisper.cpp's own complaint is the detail.
  const fs::path whole = model(WhisperModelShape{});
  const fs::path cut = folder_.path() / "cut.bin";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(whole) / 2);
  const ModelEntry entry = install(ggml_entry("cut", false), cut);
  LocalTranscriber t(folder_.path(), {entry}, kThreads, core::system_clock(), engine_loader(short_decodes()));
  core::Result<void> loaded;
  {
    [[maybe_unused]] LibraryLeaksHere leaks;
    loaded = t.load({"cut", std::nullopt});
  }
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("cannot load Test cut: ")) << loaded.error().message;
  EXPECT_GT(loaded.error().message.size(), std::string_view("cannot load Test cut: ").size());
}

TEST_F(WhisperEngineTest, DecodingThatThrowsIsAModelError) {
  WhisperModelShape no_space;
  no_space.space_token = false;
  const ModelEntry entry = install(ggml_entry("no-space", false), model(no_space));
  LocalTranscriber t(folder_.path(), {entry}, kThreads, core::system_clock(), engine_loader(short_decodes()));
  const auto said = t.transcribe(phrase(), {"no-space", std::nullopt});
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().kind, core::CoreError::Kind::Model);
}

TEST_F(WhisperEngineTest, MissingFiles) {
  auto loader = engine_loader();
  ModelEntry no_bin = ggml_entry("gguf-only", false, "model.gguf");
  EngineRequest request{&no_bin, folder_.path() / "gguf-only", "en", kThreads};
  auto result = loader->load(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "missing ggml file");

  ModelEntry absent = ggml_entry("absent", false);
  request = {&absent, folder_.path() / "absent", "en", kThreads};
  result = loader->load(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "missing " + (folder_.path() / "absent" / "ggml-test.BIN").string());
}

}  // namespace
}  // namespace mu::asr
