// A meeting recorded from a real, private PulseAudio server: the microphone is
// a virtual source fed by one null sink, the computer's audio the monitor of
// another, both captured by real AudioCapture threads while paplay plays tone
// bursts into them; a recogniser scripted by pitch stands in for the model.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meeting_signals.h"
#include "mu/audio/capture.h"
#include "mu/audio/testing/pulse_server.h"
#include "mu/core/testing/core_driver.h"
#include "mu/core/testing/skip.h"
#include "mu/vad/energy_vad.h"

namespace mu::road {
namespace {

using namespace std::chrono_literals;
using audio::testing::PulseServer;
using core::Samples;

// A 16 kHz mono 16-bit WAV file.
void write_wav(const std::string& path, const Samples& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  // Samples must lie within -1 to 1 to fit 16 bits; 0.5 becomes 16383, as the cast drops the
  // fraction.
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767.0f)));
}

Samples burst(int silence_before_ms, double hz, int tone_ms, int silence_after_ms) {
  Samples out(static_cast<std::size_t>(silence_before_ms) * 16, 0.0f);
  const Samples tone = sine(hz, tone_ms, 0.5f);
  out.insert(out.end(), tone.begin(), tone.end());
  out.resize(out.size() + static_cast<std::size_t>(silence_after_ms) * 16, 0.0f);
  return out;
}

TEST(MeetingPulseRoad, BothTracksOfARealServerBecomeSegments) {
  if (!PulseServer::available()) MU_SKIP_UNLESS_CI("pulseaudio is not installed");
  // The remapped source reads the monitor of mic_feed, so that sink stands before it in the list.
  auto started = PulseServer::start({
      "module-null-sink sink_name=test_out rate=16000 channels=1 format=s16le norewinds=1",
      "module-null-sink sink_name=mic_feed rate=16000 channels=1 format=s16le norewinds=1",
      "module-remap-source master=mic_feed.monitor source_name=test_mic",
  });
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(*started);
  // The captures below are spawned without a device name, so the defaults are set first.
  ASSERT_EQ(PulseServer::run({"pactl", "set-default-source", "test_mic"}), 0);
  ASSERT_EQ(PulseServer::run({"pactl", "set-default-sink", "test_out"}), 0);

  const std::string far_end = server->dir() + "/far.wav", near_end = server->dir() + "/near.wav";
  // The far tone lasts from 200 to 1000 ms and the near one starts at 1200 ms. This offset gives
  // the two segments their order, although both players start almost together.
  write_wav(far_end, burst(200, 300, 800, 1000));
  write_wav(near_end, burst(1200, 700, 800, 600));
  // The keys are the pitches of the two bursts. Text follows the pitch and the speaker follows the
  // track, so crossed tracks would show up as a wrong pair in the final comparison.
  const std::map<double, std::string> texts = {{300, "the far end speaks"}, {700, "and I answer"}};

  auto microphone = audio::AudioCapture::spawn();
  auto loopback = audio::AudioCapture::spawn();
  ASSERT_TRUE(microphone && loopback);
  core::testing::CoreDriver d(core::Settings{}, [&](core::EnginePorts& ports) {
    ports.microphone = std::move(*microphone);
    ports.computer_audio = std::move(*loopback);
    ports.segmenter = std::make_unique<vad::EnergyVad>();
  });
  d.fakes.transcriber->script = [&](std::span<const float> samples, const core::ModelRequest&) {
    return recognise_by_pitch(texts, samples);
  };

  // The meeting starts before the players, so that the beginning of neither burst is missed.
  ASSERT_TRUE(d.start_meeting("Call"));
  const pid_t players[] = {PulseServer::spawn({"paplay", "-d", "test_out", far_end}),
                           PulseServer::spawn({"paplay", "-d", "mic_feed", near_end})};
  ASSERT_GT(players[0], 0);
  ASSERT_GT(players[1], 0);
  // At least 3 s; longer when the players are slow to finish (a loaded machine).
  const auto begun = std::chrono::steady_clock::now();
  bool ended[2] = {false, false};
  std::optional<std::chrono::steady_clock::time_point> both_ended;
  while (std::chrono::steady_clock::now() - begun < 30s) {
    std::this_thread::sleep_for(50ms);
    d.wait_out(50ms);
    // Once a player has ended the flag stays set, and the short circuit means it is not asked
    // again.
    for (int i = 0; i < 2; ++i) ended[i] = ended[i] || PulseServer::ended(players[i]);
    if (ended[0] && ended[1] && !both_ended) both_ended = std::chrono::steady_clock::now();
    // The extra 500 ms leaves time for audio still on its way through the server. If both players
    // end at 2.2 s, the 3 s minimum decides; if they end at 2.8 s, the loop runs on to about 3.3
    // s.
    if (both_ended && std::chrono::steady_clock::now() - *both_ended > 500ms &&
        std::chrono::steady_clock::now() - begun >= 3s) {
      break;
    }
  }
  // A failure here does not end the test, so the meeting is still stopped and the segments written
  // so far are compared.
  EXPECT_TRUE(both_ended) << "paplay did not finish";
  d.send(core::command::StopMeeting{});

  std::vector<std::pair<std::string, std::string>> written;
  // A segment without a speaker becomes an empty name, which then fails the comparison.
  for (const auto& s : d.fakes.meetings->segments) written.emplace_back(s.speaker.value_or(""), s.text);
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{{"Others", "the far end speaks"},
                                                                       {"You", "and I answer"}}));
  const auto& segments = d.fakes.meetings->segments;
  // The comparison above does not stop the test, so the size is checked again before indexing.
  if (segments.size() == 2) {
    EXPECT_LT(segments[0].start_ms, segments[1].start_ms);
  }
}

}  // namespace
}  // namespace mu::road
