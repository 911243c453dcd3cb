// Speaker labels: the voice rules, the labeller over a scripted extractor, and
// the sherpa-onnx extractor's declarations and failed loads. The extractor on
// a generated model is tested in tests/speaker_model_test.cpp.

#include "mu/asr/speaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sherpa_onnx/c_api.h>

#include "mu/asr/testing/model_folder.h"
#include "mu/core/testing/log_capture.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;
using core::testing::LogCapture;

// ---- assign_speaker ---------------------------------------------------------

struct AssignCase {
  // One call of assign_speaker from a given starting state.
  std::string name;
  std::vector<std::vector<float>> voices;  // the known voices' sums
  std::vector<float> print;
  std::size_t index;
  // Tells a new voice from a match, which the index alone does not: index 1 is a match when two
  // voices were known before and a new voice when there was one.
  std::size_t voices_after;
};

// Voice i has a 1 at position i and zeros elsewhere, so the voices are orthogonal. dims must be at
// least count, or the write below runs past the vector.
std::vector<std::vector<float>> unit_voices(std::size_t count, std::size_t dims) {
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.emplace_back(dims, 0.0f);
    out.back()[i] = 1.0f;
  }
  return out;
}

TEST(AssignSpeaker, FollowsTheVoiceRules) {
  // Cosine -0.2 with each of ten orthogonal voices.
  std::vector<float> against_all(11, -1.0f);
  // Ten squares of -1 and this 15 sum to 25, so the print has length 5 and its cosine with a unit
  // voice is -1/5. The voices are zero in this last place, so it changes the length and not the
  // dot products.
  against_all[10] = std::sqrt(15.0f);
  // The 0.6 and 0.4 cases put the limit for a match between them. For {1, 1} both cosines are
  // about 0.71 and the later voice wins. In the last case the first two numbers alone give cosine
  // 1; counting the 5 as well would give about 0.2 and a new voice.
  const std::vector<AssignCase> cases = {
      {"first_print_is_voice_0", {}, {3, 4}, 0, 1},
      {"cosine_0_6_is_the_same_voice", {{1, 0}}, {0.6f, 0.8f}, 0, 1},
      {"cosine_0_4_is_a_new_voice", {{1, 0}}, {0.4f, 0.9165f}, 1, 2},
      {"equal_best_goes_to_the_later", {{1, 0}, {0, 1}}, {1, 1}, 1, 2},
      {"after_ten_the_best_even_if_far", unit_voices(10, 11), against_all, 9, 10},
      {"zero_print_is_a_new_voice", {{1, 0}}, {0, 0}, 1, 2},
      {"zero_print_with_ten_voices_goes_to_the_last", unit_voices(10, 10), std::vector<float>(10, 0.0f), 9, 10},
      {"silent_voice_matches_nothing", {{1e-6f, 0}}, {1, 0}, 1, 2},
      {"shorter_print_compares_its_own_length", {{1, 0, 5}}, {2, 0}, 0, 1},
  };
  for (const AssignCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KnownVoice> voices;
    for (const auto& sum : c.voices) voices.push_back({sum});
    // The call changes voices in place, so the size is checked after it.
    EXPECT_EQ(assign_speaker(voices, c.print), c.index);
    EXPECT_EQ(voices.size(), c.voices_after);
  }
}

// {3, 4} has length 5 and is stored as {0.6, 0.8}; {6, 8} has length 10, becomes the same unit
// print and doubles the sum. A print thus weighs the same whatever its length.
TEST(AssignSpeaker, AddsTheUnitPrintToTheVoice) {
  std::vector<KnownVoice> voices;
  EXPECT_EQ(assign_speaker(voices, {3, 4}), 0u);
  EXPECT_EQ(voices[0].sum, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(assign_speaker(voices, {6, 8}), 0u);
  EXPECT_EQ(voices[0].sum, (std::vector<float>{1.2f, 1.6f}));
  // A print too small to normalise is added as it is (and matches nothing).
  EXPECT_EQ(assign_speaker(voices, {1e-7f, 0}), 1u);
  // Were it normalised, this print would be {1, 0}, whose cosine of 0.6 with voice 0 counts as the
  // same voice in the table above. Index 1 shows it was not.
  EXPECT_EQ(voices[1].sum, (std::vector<float>{1e-7f, 0}));
}

// ---- VoicePrintLabeller over a scripted extractor ---------------------------

struct ScriptedState {
  // Holds failed attempts too, because the path is recorded before fail_load is looked at.
  std::vector<fs::path> loads;
  std::vector<std::size_t> embeds;                // sample counts
  std::function<VoicePrint(std::span<const float>)> script;  // default: the first sample and 1
  bool fail_load = false;
};

// Shares its state with the test, which can then read the calls and change the script while the
// labeller owns the extractor.
class ScriptedExtractor final : public VoicePrintExtractor {
 public:
  explicit ScriptedExtractor(std::shared_ptr<ScriptedState> state) : state_(std::move(state)) {}
  std::int32_t dimension() const override { return 2; }
  VoicePrint embed(std::span<const float> samples) override {
    state_->embeds.push_back(samples.size());
    if (state_->script) return state_->script(samples);
    // Two numbers, in keeping with dimension(). The first sample steers the direction of the
    // print, so a test picks the voice through it; samples must not be empty.
    return {VoicePrint::Outcome::Ok, {samples[0], 1.0f}};
  }

 private:
  std::shared_ptr<ScriptedState> state_;
};

ModelEntry speaker_entry() { return *find_model(builtin_manifest(), "speaker-wespeaker-en"); }

// Starts with the speaker model installed in a temporary folder, so a test that wants it absent or
// changed alters the files afterwards.
struct LabellerFixture {
  LabellerFixture() { folder.install(speaker_entry()); }
  VoicePrintLabeller make(std::vector<ModelEntry> catalogue = builtin_manifest()) {
    // The factory holds its own reference to the state, and each extractor it makes gets another.
    return VoicePrintLabeller(folder.path(), std::move(catalogue),
                              [s = state](const fs::path& file) -> std::unique_ptr<VoicePrintExtractor> {
                                s->loads.push_back(file);
                                if (s->fail_load) return nullptr;
                                return std::make_unique<ScriptedExtractor>(s);
                              });
  }
  testing::ModelFolder folder;
  std::shared_ptr<ScriptedState> state = std::make_shared<ScriptedState>();
};

// Filters by target, so that records of other components do not disturb the counts.
std::vector<core::log::Record> speaker_records(LogCapture& logs) {
  std::vector<core::log::Record> out;
  for (auto& r : logs.sink().records()) {
    if (r.target == kSpeakerTarget) out.push_back(std::move(r));
  }
  return out;
}

// Gives the shortest phrase that is labelled unless told otherwise. n must be at least 1 for the
// first sample to exist.
std::vector<float> phrase(float first, std::size_t n = kMinLabelSamples) {
  std::vector<float> s(n, 0.1f);
  s[0] = first;
  return s;
}

// The prints are {1, 1}, {-1, 1} and {0.9, 1}. The third has a cosine near 1 with voice 0 and
// about 0.05 with voice 1, so it returns to voice 0.
TEST(VoicePrintLabeller, LabelsLongEnoughPhrasesAndLoadsOnce) {
  LabellerFixture f;
  VoicePrintLabeller l = f.make();
  // One sample under the limit: the length is checked first, so such a phrase does not even load
  // the model.
  EXPECT_EQ(l.label(phrase(1.0f, kMinLabelSamples - 1)), std::nullopt);
  EXPECT_TRUE(f.state->loads.empty());
  EXPECT_EQ(l.label(phrase(1.0f)), 0u);
  EXPECT_EQ(l.label(phrase(-1.0f, 200'000)), 1u);  // cosine 0 with voice 0
  EXPECT_EQ(l.label(phrase(0.9f)), 0u);
  EXPECT_EQ(f.state->loads, (std::vector<fs::path>{f.folder.path() / "speaker-wespeaker-en" / "model.onnx"}));
  // The too short phrase is absent, and the one of 200,000 samples reached the extractor cut to
  // kMaxPrintSamples.
  EXPECT_EQ(f.state->embeds, (std::vector<std::size_t>{kMinLabelSamples, kMaxPrintSamples, kMinLabelSamples}));
  l.reset();
  EXPECT_TRUE(l.speakers().empty());
  // The print that was voice 1 before is voice 0 now, since reset forgets the voices and numbering
  // starts again.
  EXPECT_EQ(l.label(phrase(-1.0f)), 0u);
  EXPECT_EQ(f.state->loads.size(), 1u);  // the model stays loaded
}

TEST(VoicePrintLabeller, NoModelIsSilentAndTriedAgain) {
  LogCapture logs;
  LabellerFixture f;
  fs::remove_all(f.folder.path() / "speaker-wespeaker-en");
  VoicePrintLabeller l = f.make();
  EXPECT_EQ(l.label(phrase(1.0f)), std::nullopt);
  // A missing model is looked for again at the next phrase, unlike a failed load, so a download
  // takes effect without a reset.
  EXPECT_EQ(l.label(phrase(1.0f)), std::nullopt);
  EXPECT_TRUE(f.state->loads.empty());
  EXPECT_TRUE(speaker_records(logs).empty());
  f.folder.install(speaker_entry());  // downloaded meanwhile
  EXPECT_EQ(l.label(phrase(1.0f)), 0u);
  EXPECT_EQ(f.state->loads.size(), 1u);

  std::vector<ModelEntry> without_speaker = builtin_manifest();
  std::erase_if(without_speaker, [](const ModelEntry& e) { return e.kind == ModelKind::Speaker; });
  // The model is still on disk here, but without a speaker entry in the catalogue it is neither
  // found nor loaded.
  VoicePrintLabeller none = f.make(without_speaker);
  EXPECT_EQ(none.label(phrase(1.0f)), std::nullopt);
  EXPECT_EQ(f.state->loads.size(), 1u);
}

TEST(VoicePrintLabeller, ChangedModelFileIsCheckedAndADamagedOneNeverLoaded) {
  LogCapture logs;
  LabellerFixture f;
  const ModelEntry entry = speaker_entry();
  const fs::path file = f.folder.path() / entry.id / entry.files[0].name;
  // Same size, another modification time: hashed, and its zeros are not the model.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  VoicePrintLabeller l = f.make();
  EXPECT_EQ(l.label(phrase(1.0f)), std::nullopt);
  EXPECT_TRUE(f.state->loads.empty());
  // The failed check also changes what install_state reports: the model now counts as missing.
  EXPECT_EQ(install_state(f.folder.path(), entry), InstallState::Missing);
  const auto records = speaker_records(logs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "speaker model failed its check; no speaker labels");
}

// A load that fails is remembered until reset: the second phrase neither tries again nor warns
// again, and after reset the third phrase makes the second attempt.
TEST(VoicePrintLabeller, FailedLoadWarnsOncePerMeeting) {
  LogCapture logs;
  LabellerFixture f;
  f.state->fail_load = true;
  VoicePrintLabeller l = f.make();
  EXPECT_EQ(l.label(phrase(1.0f)), std::nullopt);
  EXPECT_EQ(l.label(phrase(1.0f)), std::nullopt);
  EXPECT_EQ(f.state->loads.size(), 1u);
  EXPECT_EQ(logs.find("cannot load the speaker model; no speaker labels", "mu_asr::speaker").size(), 1u);
  l.reset();
  f.state->fail_load = false;
  EXPECT_EQ(l.label(phrase(1.0f)), 0u);
  EXPECT_EQ(f.state->loads.size(), 2u);
}

TEST(VoicePrintLabeller, PhrasesWithoutAUsablePrintGetNoLabel) {
  struct Case {
    std::string name;
    VoicePrint print;
    // The expected debug message, or nothing when the outcome must leave no record.
    std::optional<std::string> debug;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The last two report Ok but hold a number that is not finite. They are treated like a missing
  // embedding, since such a value would spoil the sum of any voice it was added to.
  const std::vector<Case> cases = {
      {"no_stream", {VoicePrint::Outcome::NoStream, {}}, std::nullopt},
      {"too_short", {VoicePrint::Outcome::TooShort, {}}, "phrase was too short for a voice print"},
      {"no_embedding", {VoicePrint::Outcome::NoEmbedding, {}}, "no voice print for this phrase"},
      {"not_a_number", {VoicePrint::Outcome::Ok, {1.0f, nan}}, "no voice print for this phrase"},
      {"infinite", {VoicePrint::Outcome::Ok, {inf, 0.0f}}, "no voice print for this phrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that the count of one record covers this case alone.
    LogCapture logs;
    LabellerFixture f;
    f.state->script = [&](std::span<const float>) { return c.print; };
    VoicePrintLabeller l = f.make();
    EXPECT_EQ(l.label(phrase(1.0f)), std::nullopt);
    // An unusable print must not leave a voice behind, or later speakers would get shifted
    // numbers.
    EXPECT_TRUE(l.speakers().empty());
    const auto records = speaker_records(logs);
    if (c.debug) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, *c.debug);
      EXPECT_EQ(records[0].level, core::log::Level::Debug);
      EXPECT_EQ(records[0].target, "mu_asr::speaker");
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

// ---- sherpa-onnx -------------------------------------------------------------

// The extractor prints the configuration it read when debug is set: each
// text field holds its own name and the number a distinct value, and what
// lies past the struct points to "PAST-THE-END".
TEST(SherpaLayout, SpeakerEmbeddingExtractorConfigMatchesTheLibrary) {
  // The 64 bytes after the struct belong to the same buffer, so a library that believes the struct
  // is longer reads the marker pointers there and not unrelated memory.
  alignas(SherpaOnnxSpeakerEmbeddingExtractorConfig) unsigned char bytes[sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) + 64];
  static const char* const past = "PAST-THE-END";
  for (std::size_t i = sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig); i + sizeof past <= sizeof bytes;
       i += sizeof past) {
    std::memcpy(bytes + i, &past, sizeof past);
  }
  auto& c = *reinterpret_cast<SherpaOnnxSpeakerEmbeddingExtractorConfig*>(bytes);
  // Clears the struct but leaves the markers behind it in place.
  std::memset(&c, 0, sizeof c);
  c.model = "model";
  c.num_threads = 3;
  c.debug = 1;
  c.provider = "provider";

  ::testing::internal::CaptureStderr();
  // The file does not exist, so creation fails, but the configuration has been printed by then,
  // and that output is what the test needs.
  const SherpaOnnxSpeakerEmbeddingExtractor* e = SherpaOnnxCreateSpeakerEmbeddingExtractor(&c);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, nullptr);  // no such file
  // EXPECT_EQ lets the test go on, so an extractor made against expectation is still released.
  if (e) SherpaOnnxDestroySpeakerEmbeddingExtractor(e);
  EXPECT_EQ(printed.find("PAST-THE-END"), std::string::npos) << printed;
  // Text fields and numbers in the wrong place would show up here as another field's value, which
  // the distinct values make visible.
  EXPECT_NE(printed.find("model=\"model\", num_threads=3, debug=True, provider=\"provider\""), std::string::npos)
      << printed;
}

TEST(SherpaSpeaker, MissingAndBrokenFilesAreAFailedLoad) {
  testing::ModelFolder folder;
  EXPECT_EQ(load_sherpa_extractor(folder.path() / "absent.onnx"), nullptr);
  const fs::path junk = folder.path() / "junk.onnx";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load below.
  std::ofstream(junk) << "this is not an onnx model";
  ::testing::internal::CaptureStderr();
  auto loaded = load_sherpa_extractor(junk);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded, nullptr);
}

}  // namespace
}  // namespace mu::asr
