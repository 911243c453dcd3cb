// The voice-print labeller on sherpa-onnx for real: a tiny generated speaker
// model loaded by the extractor (2 onnxruntime threads), its prints, and the
// labeller telling two "voices" apart.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting_signals.h"
#include "mu/asr/manifest.h"
#include "mu/asr/speaker.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/core/testing/temp_dir.h"
#include "speaker_model.h"

namespace mu::road {
namespace {

namespace fs = std::filesystem;

// The members are initialised in the order they are declared, so the folder and the file path
// exist by the time the constructor runs the model script.
struct TinySpeaker {
  TinySpeaker() : problem(make_tiny_speaker(file)) {}
  core::testing::TempDir folder{"mu-speaker-model"};
  fs::path file = folder.path() / "tiny-speaker" / "model.onnx";
  std::string problem;  // why there is no model
};

// Built on first use and shared by both tests, so the script runs once per process. A failure is
// kept in `problem`, and each test asserts on it first.
const TinySpeaker& tiny_speaker() {
  static const TinySpeaker made;
  return made;
}

// The fixed seed gives the same samples on every run.
core::Samples noise(std::size_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 0.1f);
  core::Samples s(n);
  for (float& x : s) x = d(rng);
  return s;
}

TEST(SherpaSpeaker, GeneratedModelGivesStablePrints) {
  const TinySpeaker& model = tiny_speaker();
  ASSERT_TRUE(model.problem.empty()) << model.problem;
  auto extractor = asr::load_sherpa_extractor(model.file);
  ASSERT_NE(extractor, nullptr);
  EXPECT_EQ(extractor->dimension(), 16);
  // Both signals are the same tone and differ only in the second argument. The cosine compares
  // direction and not size, so above 0.99 means the prints nearly coincide.
  const asr::VoicePrint shorter = extractor->embed(sine(440, 1000));
  const asr::VoicePrint longer = extractor->embed(sine(440, 2000));
  ASSERT_EQ(shorter.outcome, asr::VoicePrint::Outcome::Ok);
  ASSERT_EQ(longer.outcome, asr::VoicePrint::Outcome::Ok);
  ASSERT_EQ(shorter.values.size(), 16u);
  EXPECT_GT(cosine(shorter.values, longer.values), 0.99);
}

TEST(SherpaSpeaker, LabellerTellsTwoVoicesApart) {
  const TinySpeaker& model = tiny_speaker();
  ASSERT_TRUE(model.problem.empty()) << model.problem;
  auto extractor = asr::load_sherpa_extractor(model.file);
  ASSERT_NE(extractor, nullptr);
  // Pick the second "voice" among candidates so that its print is far from the first.
  const core::Samples first = sine(300, 1500);
  const auto first_print = extractor->embed(first).values;
  std::optional<core::Samples> second;
  for (auto candidate : {noise(24'000), sine(3000, 1500), sine(6000, 1500), sine(1200, 1500)}) {
    // The first candidate below 0.5 wins, so the test does not depend on which signals this model
    // happens to separate.
    if (cosine(first_print, extractor->embed(candidate).values) < 0.5) {
      second = candidate;
      break;
    }
  }
  ASSERT_TRUE(second) << "no candidate signal is far enough from the first";

  // Starts from a built-in speaker entry, then takes the id that matches the subfolder holding the
  // generated model and has the entry describe the files there.
  asr::ModelEntry entry = *asr::find_model(asr::builtin_manifest(), "speaker-wespeaker-en");
  entry.id = "tiny-speaker";
  entry = asr::testing::describe_files(std::move(entry), model.folder.path());
  asr::VoicePrintLabeller l(model.folder.path(), {entry});
  // Labels count up from 0 as new voices appear. The last check returns to the first tone with a
  // different second argument and expects 0 again, so adding a second voice must not displace the
  // first.
  EXPECT_EQ(l.label(first), 0u);
  EXPECT_EQ(l.label(first), 0u);
  EXPECT_EQ(l.label(*second), 1u);
  EXPECT_EQ(l.label(sine(300, 1250)), 0u);
}

}  // namespace
}  // namespace mu::road
