// One dictation through the engine's ports: 16 kHz samples from a scripted
// microphone, a pressed and a released hotkey event, the real energy
// segmenter, live recognition while the key is held, and the real text rules.

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mu/core/testing/core_driver.h"
#include "mu/core/unicode.h"
#include "mu/text/rules.h"
#include "mu/vad/energy_vad.h"

namespace {

using namespace mu::core;
using mu::core::testing::CoreDriver;

// Silence and 220 Hz tones of amplitude 0.3 standing in for speech, by duration in ms.
Samples tones(const std::vector<std::pair<bool, int>>& parts) {
  Samples out;
  for (const auto& [voiced, ms] : parts) {
    for (int i = 0; i < ms * 16; ++i) {
      const double t = static_cast<double>(out.size()) / 16000.0;
      out.push_back(voiced ? static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t)) : 0.0f);
    }
  }
  return out;
}

TEST(DictationRoad, SamplesAndHotkeyEventsBecomeInsertedTextHistoryAndDone) {
  Settings settings;
  settings.model_id = "moonshine-tiny";
  const std::vector<DictionaryEntry> dictionary = {{"murmel", "Murmel"}};
  CoreDriver d(settings, [&](EnginePorts& ports) {
    ports.segmenter = std::make_unique<mu::vad::EnergyVad>();
    ports.cleaner = mu::text::SharedTextRules::create(dictionary, {});
  });
  const std::vector<std::string> heard = {"um hello murmel", " how are you question mark "};
  std::size_t next = 0;
  d.fakes.transcriber->script = [&](std::span<const float>, const ModelRequest&) {
    return Result<Transcript>(Transcript{heard.at(next++), "en"});
  };

  d.press();
  d.record(tones({{false, 500}, {true, 1200}, {false, 1000}, {true, 1000}, {false, 300}}));
  EXPECT_EQ(d.fakes.transcriber->calls.size(), 1u) << "the first phrase is recognised while the key is held";
  d.release();

  const std::string text = "Hello Murmel how are you?";
  EXPECT_EQ(d.fakes.inserter->texts, std::vector<std::string>{text});
  ASSERT_EQ(d.fakes.history->records.size(), 1u);
  const HistoryRecord& row = d.fakes.history->records[0];
  EXPECT_EQ(row.text, text);
  EXPECT_EQ(row.model_id, "moonshine-tiny");
  // Two phrases of 1.2 s and 1 s, each padded by up to 150 ms on both sides;
  // the rest after live recognition is framed from its own start, which may
  // add a partly voiced 20 ms frame at either edge.
  EXPECT_GE(row.speech_ms, 2200u);
  EXPECT_LE(row.speech_ms, 2840u);

  const auto events = d.take_without_levels();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], CoreEvent(event::State{SessionState::Recording}));
  EXPECT_EQ(events[1], CoreEvent(event::State{SessionState::Transcribing}));
  EXPECT_EQ(events[2], CoreEvent(event::State{SessionState::Inserting}));
  EXPECT_EQ(events[3], CoreEvent(event::Done{count_scalars(text), InsertOutcome::pasted(), 0}));
  EXPECT_EQ(events[4], CoreEvent(event::State{SessionState::Idle}));
}

}  // namespace
