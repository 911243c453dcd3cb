// One meeting through the engine's ports: two scripted sources (the
// microphone and the computer's audio), the real energy segmenter, a
// recogniser scripted by pitch, the real voice-print labeller on a tiny
// generated speaker model, and the real store.

#include <chrono>
#include <cmath>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting_signals.h"
#include "speaker_model.h"
#include "mu/asr/manifest.h"
#include "mu/asr/speaker.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/core/testing/core_driver.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/store/database.h"
#include "mu/store/sinks.h"
#include "mu/vad/energy_vad.h"

namespace mu::road {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Samples;

// Track builder: tones placed at given times, silence between.
struct Track {
  Samples samples;
  void put(int at_ms, const Samples& s) {
    const std::size_t at = static_cast<std::size_t>(at_ms) * 16;
    if (samples.size() < at + s.size()) samples.resize(at + s.size(), 0.0f);
    for (std::size_t i = 0; i < s.size(); ++i) samples[at + i] += s[i];
  }
};

// A phrase as the segmenter hands it over: the tone with its padding of silence.
Samples padded(const Samples& tone) {
  Samples out(2400, 0.0f);
  out.insert(out.end(), tone.begin(), tone.end());
  out.resize(out.size() + 2400, 0.0f);
  return out;
}

TEST(MeetingRoad, TwoSourcesBecomeLabelledSegmentsWithoutEchoes) {
  core::testing::TempDir dir("mu-meeting-road");
  const fs::path model = dir.path() / "models" / "tiny-speaker" / "model.onnx";
  const std::string problem = make_tiny_speaker(model);
  ASSERT_TRUE(problem.empty()) << problem;

  // The second far-end voice: a pitch whose print is far from the first's.
  auto extractor = asr::load_sherpa_extractor(model);
  ASSERT_NE(extractor, nullptr);
  const double first_hz = 300;
  const auto first_print = extractor->embed(padded(sine(first_hz, 1500))).values;
  std::optional<double> second_hz;
  for (double hz : {3000.0, 1200.0, 6000.0, 2000.0}) {
    if (cosine(first_print, extractor->embed(padded(sine(hz, 1500))).values) < 0.5) {
      second_hz = hz;
      break;
    }
  }
  ASSERT_TRUE(second_hz) << "no pitch gives a print far enough from the first voice";
  extractor.reset();

  const std::map<double, std::string> texts = {
      {first_hz, "hello from the far side"}, {*second_hz, "a second voice speaks now"}, {500, "this is me talking"}};

  asr::ModelEntry entry = *asr::find_model(asr::builtin_manifest(), "speaker-wespeaker-en");
  entry.id = "tiny-speaker";
  entry = asr::testing::describe_files(std::move(entry), dir.path() / "models");

  auto db = store::open_store(dir.path() / "murmel.db");
  ASSERT_TRUE(db) << db.error().message;
  std::shared_ptr<store::Database> database = std::move(*db);

  core::testing::CoreDriver d(core::Settings{}, [&](core::EnginePorts& ports) {
    ports.segmenter = std::make_unique<vad::EnergyVad>();
    ports.meetings = store::meeting_sink(database);
    ports.labeller = std::make_unique<asr::VoicePrintLabeller>(dir.path() / "models", std::vector{entry});
  });
  d.fakes.transcriber->script = [&](std::span<const float> samples, const core::ModelRequest&) {
    return recognise_by_pitch(texts, samples);
  };

  Track computer, microphone;
  computer.put(500, sine(first_hz, 1500));
  computer.put(4000, sine(*second_hz, 1500));
  computer.put(7500, sine(first_hz, 1500));
  microphone.put(600, sine(first_hz, 1500, 0.1f));  // the loudspeakers heard by the microphone
  microphone.put(3000, sine(500, 1000));
  computer.samples.resize(11'000 * 16, 0.0f);
  microphone.samples.resize(11'000 * 16, 0.0f);

  const auto id = d.start_meeting("Road");
  ASSERT_TRUE(id) << id.error().display();
  constexpr std::size_t kChunk = 800;  // 50 ms
  for (std::size_t at = 0; at < computer.samples.size(); at += kChunk) {
    d.fakes.computer_audio->feed(std::span<const float>(computer.samples).subspan(at, kChunk));
    d.fakes.microphone->feed(std::span<const float>(microphone.samples).subspan(at, kChunk));
    d.wait_out(50ms);
  }
  d.send(core::command::StopMeeting{});

  // Five phrases were heard; the microphone's copy of the far end was dropped as an echo.
  EXPECT_EQ(d.fakes.transcriber->calls.size(), 5u);
  auto segments = database->meeting_segments(*id);
  ASSERT_TRUE(segments) << segments.error().message;
  struct Expected {
    std::uint64_t near_ms;
    std::string speaker;
    std::string text;
  };
  const std::vector<Expected> expected = {{500, "Speaker 1", "hello from the far side"},
                                          {3000, "You", "this is me talking"},
                                          {4000, "Speaker 2", "a second voice speaks now"},
                                          {7500, "Speaker 1", "hello from the far side"}};
  ASSERT_EQ(segments->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = (*segments)[i];
    EXPECT_EQ(s.speaker, expected[i].speaker);
    EXPECT_EQ(s.text, expected[i].text);
    // The segmenter pads each phrase by up to 150 ms.
    EXPECT_LE(s.start_ms, expected[i].near_ms);
    EXPECT_GE(s.start_ms + 200, expected[i].near_ms);
  }
  auto meeting = database->get_meeting(*id);
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->status, store::MeetingStatus::Done);
  EXPECT_EQ(meeting->segments, 4u);
}

}  // namespace
}  // namespace mu::road
