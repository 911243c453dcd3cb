/*
 * Checks AudioCapture through its public calls, with a FakeFacility for the devices and a fake
 * clock for the recording time. A typical test scripts the endpoints, starts a recording, hands
 * over raw buffers with deliver, and compares what snapshot, drain or stop return, along with the
 * captured log lines. deliver runs the data callback on the calling thread, so the buffer has been
 * handed over when it returns. Tests about thread wake-ups and reply limits spend real time
 * instead of moving the fake clock.
 */
#include "mu/audio/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "mu/audio/resampler.h"
#include "mu/audio/testing/fake_facility.h"
#include "mu/core/testing/eventually.h"
#include "mu/core/testing/fake_clock.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/process.h"

namespace mu::audio {
namespace {

using namespace std::chrono_literals;
using core::CoreError;
using core::Samples;
using testing::fake_microphone;
using testing::fake_speaker;
using testing::FakeFacility;

// At 16 kHz the resampler copies its input, so tests on these two configurations can compare
// recordings sample for sample.
constexpr StreamConfig kMono16k{16000, 1, SampleFormat::F32};
constexpr StreamConfig kStereo16k{16000, 2, SampleFormat::F32};
constexpr std::string_view kNotRecording = "microphone was not recording";
constexpr std::string_view kMicNotFound = "selected microphone not found, using the default";
constexpr std::string_view kComputerAudioNotFound =
    "selected computer-audio device not found, using the default microphone";

// The values index the endpoints vector that the fixture fills, so both must keep the same order.
enum Endpoints : std::size_t { kMic1, kMic2, kSpeaker1, kSpeaker2 };

core::Result<Samples> audio_failure(std::string_view message) {
  return std::unexpected(CoreError::audio(std::string(message)));
}

class CaptureTest : public ::testing::Test {
 protected:
  // Two endpoints per direction let a test tell the default one from one chosen by its id.
  CaptureTest() {
    facility->with_state([](FakeFacility::State& s) {
      s.endpoints = {fake_microphone("mic1", "Desk Mic", kMono16k), fake_microphone("mic2", "USB Mic", kMono16k),
                     fake_speaker("spk1", "Speakers", kStereo16k), fake_speaker("spk2", "Headphones", kStereo16k)};
      s.default_capture = kMic1;
      s.default_render = kSpeaker1;
    });
  }

  // A capture thread that cannot start ends the test (GoogleTest reports the exception).
  std::unique_ptr<AudioCapture> spawn(std::chrono::milliseconds reply_limit = kReplyLimit) {
    // Facility and clock are shared with the capture, so a test can go on scripting both while a
    // recording runs.
    auto capture = AudioCapture::spawn(facility, clock, reply_limit);
    if (!capture) throw std::runtime_error("no capture thread: " + capture.error().display());
    return std::move(*capture);
  }

  // open_input adds an entry each time it succeeds and closing a stream removes none, so this
  // needs at least one opened stream and names the latest.
  std::size_t last_opened() {
    return facility->with_state([](FakeFacility::State& s) { return s.opened.back().endpoint; });
  }

  // f runs under the facility's lock, which is not recursive: calling the facility from inside f
  // would deadlock.
  void edit(const std::function<void(FakeFacility::State&)>& f) { facility->with_state(f); }

  core::testing::LogCapture logs;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  std::shared_ptr<core::testing::FakeClock> clock = std::make_shared<core::testing::FakeClock>();
};

TEST_F(CaptureTest, RecordsTheDefaultMicrophone) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  EXPECT_EQ(last_opened(), kMic1);
  const std::vector<float> samples = {0.1f, -0.2f, 0.3f, 0.25f};
  ASSERT_TRUE(facility->deliver_samples<float>(samples));
  // Nothing waits for the capture thread between the delivery and the stop, so the stop itself has
  // to collect what is still on its way.
  EXPECT_EQ(capture->stop(), samples);
  // The fake turns this false when the stream object is destroyed, so the device is already closed
  // when stop returns.
  EXPECT_FALSE(facility->streaming());

  const auto opening = logs.find("opening input stream", "mu_audio::capture");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].level, core::log::Level::Debug);
  EXPECT_EQ(opening[0].field_text("rate"), "16000");
  EXPECT_EQ(opening[0].field_text("channels"), "1");
  EXPECT_EQ(opening[0].field_text("format"), "F32");
  // The stream is opened on the capture thread and not on the caller's.
  EXPECT_EQ(opening[0].thread, "mu-audio");
}

// Which endpoint a device text opens, whether it warns, and whether the
// recording is padded with silence (seen as zeros after two idle seconds).
TEST_F(CaptureTest, DeviceChoice) {
  // An empty warning means that neither of the two warnings may appear; padded is what the two
  // idle seconds at the end of each row reveal.
  struct Case {
    std::optional<std::string> device;
    std::size_t opened;
    std::string_view warning;
    bool padded;
  };
  // A device text is a host and an id joined by a colon, and "fake" is the host name of the
  // facility. The host matches in either case. A bare id, another host or an unknown id falls back
  // to the default microphone with a warning. With the "loopback:" prefix the recording is padded
  // even where it ends up on a microphone.
  const Case cases[] = {
      {std::nullopt, kMic1, {}, false},
      {"fake:mic2", kMic2, {}, false},
      {"FAKE:mic2", kMic2, {}, false},
      {"", kMic1, kMicNotFound, false},
      {"fake:nope", kMic1, kMicNotFound, false},
      {"other:mic2", kMic1, kMicNotFound, false},
      {"mic2", kMic1, kMicNotFound, false},
      {"loopback", kMic1, kMicNotFound, false},
      {"fake:spk2", kSpeaker2, {}, false},  // an output named as a microphone is captured as is
      {"loopback:", kSpeaker1, {}, true},
      {"loopback:fake:spk2", kSpeaker2, {}, true},
      {"loopback:FAKE:spk2", kSpeaker2, {}, true},
      {"loopback:fake:nope", kMic1, kComputerAudioNotFound, true},
      {"loopback:spk2", kMic1, kComputerAudioNotFound, true},
      {"loopback:fake:mic2", kMic2, {}, true},
  };
  // One capture serves all the rows, so each start after the first also replaces a running
  // recording.
  auto capture = spawn();
  for (const auto& c : cases) {
    const std::string what = c.device ? "\"" + *c.device + "\"" : "none";
    logs.sink().clear();
    ASSERT_TRUE(capture->start(c.device)) << what;
    EXPECT_EQ(last_opened(), c.opened) << what;
    EXPECT_EQ(logs.has(kMicNotFound, "mu_audio::capture"), c.warning == kMicNotFound) << what;
    EXPECT_EQ(logs.has(kComputerAudioNotFound, "mu_audio::capture"), c.warning == kComputerAudioNotFound) << what;
    // Two seconds at 16 samples per millisecond make the 32,000 zeros expected of a padded row.
    // Time spent in earlier rows does not count, as each start begins anew.
    clock->advance(2s);
    EXPECT_EQ(capture->snapshot(0)->size(), c.padded ? 32000u : 0u) << what;
  }
}

TEST_F(CaptureTest, LoopbackWithoutDefaultOutputFallsBackToTheMicrophone) {
  // The default microphone stays in place, so the fallback has somewhere to go; StartFailures
  // covers the case where it is missing too.
  edit([](FakeFacility::State& s) { s.default_render.reset(); });
  auto capture = spawn();
  ASSERT_TRUE(capture->start("loopback:"));
  EXPECT_EQ(last_opened(), kMic1);
  EXPECT_TRUE(logs.has(kComputerAudioNotFound));
}

TEST_F(CaptureTest, StartFailures) {
  struct Case {
    const char* what;
    std::function<void(FakeFacility::State&)> setup;
    std::optional<std::string> device;
    std::string_view error;
  };
  // The rows follow the stages of a start: finding an endpoint, asking for its format, accepting
  // the sample format, opening the stream and playing it. The text of the facility's own error is
  // kept after the prefix of the stage that failed.
  const Case cases[] = {
      {"no default microphone", [](auto& s) { s.default_capture.reset(); }, std::nullopt, "no microphone found"},
      {"unknown id and no default", [](auto& s) { s.default_capture.reset(); }, "fake:nope", "no microphone found"},
      {"unknown loopback id and no default", [](auto& s) { s.default_capture.reset(); }, "loopback:fake:nope",
       "no microphone found"},
      {"a microphone without input format",
       [](auto& s) { s.endpoints[kMic1].input_config = std::unexpected(std::string("device busy")); }, std::nullopt,
       "no usable input format: device busy"},
      {"an output without output format",
       [](auto& s) { s.endpoints[kSpeaker1].output_config = std::unexpected(std::string("device gone")); },
       "loopback:", "no usable input format: device gone"},
      {"8-bit unsigned", [](auto& s) { s.endpoints[kMic1].input_config = StreamConfig{16000, 1, SampleFormat::U8}; },
       std::nullopt, "unsupported sample format u8"},
      {"24-bit", [](auto& s) { s.endpoints[kMic1].input_config = StreamConfig{48000, 2, SampleFormat::I24}; },
       std::nullopt, "unsupported sample format i24"},
      {"64-bit float", [](auto& s) { s.endpoints[kMic1].input_config = StreamConfig{48000, 2, SampleFormat::F64}; },
       std::nullopt, "unsupported sample format f64"},
      {"DSD", [](auto& s) { s.endpoints[kMic1].input_config = StreamConfig{48000, 2, SampleFormat::DsdU16}; },
       std::nullopt, "unsupported sample format dsdu16"},
      {"stream refused", [](auto& s) { s.endpoints[kMic1].open_error = "device in use"; }, std::nullopt,
       "cannot open microphone: device in use"},
      {"start refused", [](auto& s) { s.endpoints[kMic1].play_error = "device unplugged"; }, std::nullopt,
       "cannot start microphone: device unplugged"},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<FakeFacility>();
    // Copies the fixture's endpoints into a new facility, so one row's setup cannot leak into the
    // next. The nested calls lock two different facilities and so two different mutexes.
    facility->with_state([&](FakeFacility::State& s) { fresh->with_state([&](FakeFacility::State& f) { f = s; }); });
    fresh->with_state(c.setup);
    auto spawned = AudioCapture::spawn(fresh, clock);
    ASSERT_TRUE(spawned);
    auto& capture = **spawned;
    EXPECT_EQ(capture.start(c.device), std::unexpected(CoreError::audio(std::string(c.error)))) << c.what;
    // A failed start leaves nothing behind: no level, no playing stream and no recording to stop.
    EXPECT_EQ(capture.level(), 0.0f) << c.what;
    EXPECT_FALSE(fresh->streaming()) << c.what;
    EXPECT_EQ(capture.stop(), audio_failure(kNotRecording)) << c.what;
  }
}

TEST_F(CaptureTest, FailedStartEndsTheRunningRecording) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  // Breaks just the second microphone; the recording already running on the first one is untouched
  // until the next start.
  edit([](auto& s) { s.endpoints[kMic2].open_error = "busy"; });
  EXPECT_FALSE(capture->start("fake:mic2"));
  EXPECT_FALSE(facility->streaming());
  // The earlier recording is given up as well, rather than going on after the failed switch.
  EXPECT_EQ(capture->snapshot(0), audio_failure(kNotRecording));
}

// Raw buffers of every accepted format, averaged per frame, on a 16 kHz
// device where the resampler passes samples through.
TEST_F(CaptureTest, SampleConversion) {
  struct Case {
    const char* what;
    StreamConfig config;
    std::vector<std::byte> buffer;
    Samples expected;
  };
  // The braced list deduces a single element type, so the values of one call must share it; hence
  // the casts such as I16(16384). The bytes come out in the machine's own order.
  auto bytes = [](auto... values) {
    std::vector<std::byte> out;
    for (auto v : {values...}) {
      const auto* p = reinterpret_cast<const std::byte*>(&v);
      out.insert(out.end(), p, p + sizeof v);
    }
    return out;
  };
  using I16 = std::int16_t;
  using U16 = std::uint16_t;
  using I32 = std::int32_t;
  // Integers are scaled to -1 up to just under 1. For i16, 16384 / 32768 = 0.5, and 32767 falls
  // one step short of 1. u16 is centred first, so 32768 gives 0 and 0 gives -1. For i32, 2^30 /
  // 2^31 = 0.5. Channels are averaged: (0.5 + 0.25) / 2 = 0.375. In the last row 8192 / 32768 =
  // 0.25 comes from the complete frame, and the lone 1000 is dropped.
  const Case cases[] = {
      {"i16 stereo cancels", {16000, 2, SampleFormat::I16}, bytes(I16(16384), I16(-16384)), {0.0f}},
      {"i16 mono extremes", {16000, 1, SampleFormat::I16}, bytes(I16(-32768), I16(16384), I16(32767)),
       {-1.0f, 0.5f, 32767.0f / 32768.0f}},
      {"u16 mono", {16000, 1, SampleFormat::U16}, bytes(U16(32768), U16(0), U16(65535)),
       {0.0f, -1.0f, 32767.0f / 32768.0f}},
      {"i32 mono", {16000, 1, SampleFormat::I32},
       bytes(std::numeric_limits<I32>::min(), I32(1 << 30), I32(0)), {-1.0f, 0.5f, 0.0f}},
      {"f32 stereo", {16000, 2, SampleFormat::F32}, bytes(0.5f, 0.25f, -1.0f, 1.0f), {0.375f, 0.0f}},
      {"f32 three channels", {16000, 3, SampleFormat::F32}, bytes(0.3f, 0.3f, 0.3f),
       {(0.3f + 0.3f + 0.3f) / 3.0f}},
      {"partial frame ignored", {16000, 2, SampleFormat::I16}, bytes(I16(8192), I16(8192), I16(1000)), {0.25f}},
  };
  auto capture = spawn();
  for (const auto& c : cases) {
    // Takes effect without a new capture, because each start asks the facility for the format
    // again.
    edit([&](auto& s) { s.endpoints[kMic1].input_config = c.config; });
    ASSERT_TRUE(capture->start(std::nullopt)) << c.what;
    ASSERT_TRUE(facility->deliver(c.buffer)) << c.what;
    EXPECT_EQ(capture->stop(), c.expected) << c.what;
  }
}

// A 48 kHz stereo device: the recording is the resampled average of its
// frames, however the device and the pumps split it.
TEST_F(CaptureTest, ResamplesWhatTheDeviceDelivers) {
  edit([](auto& s) { s.endpoints[kMic1].input_config = StreamConfig{48000, 2, SampleFormat::F32}; });
  // A fixed seed keeps the samples and the buffer sizes the same on each run.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  // Two floats per frame, so this is 48,000 frames or one second.
  std::vector<float> frames(2 * 48000);
  for (auto& v : frames) v = value(rng);
  Samples mono;
  for (std::size_t i = 0; i < frames.size(); i += 2) mono.push_back((frames[i] + frames[i + 1]) / 2.0f);
  // The reference gets everything in one push. Resampler tracks its position in integers and sums
  // the same taps in the same order however the input is split, so the comparison below can be
  // exact instead of within a tolerance.
  Resampler reference(48000);
  Samples expected;
  resample_push(reference, mono, expected);
  resample_flush(reference, expected);

  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  std::uniform_int_distribution<std::size_t> frames_per_buffer(1, 2000);
  for (std::size_t at = 0; at < frames.size();) {
    // Counted in floats and always even, so no buffer splits a stereo frame; the last one shrinks
    // to what is left.
    const std::size_t n = std::min(2 * frames_per_buffer(rng), frames.size() - at);
    ASSERT_TRUE(facility->deliver_samples<float>(std::span(frames).subspan(at, n)));
    at += n;
  }
  const auto recorded = capture->stop();
  ASSERT_TRUE(recorded);
  // One output for every three input frames: 48,000 / 3 = 16,000, the flush included.
  EXPECT_EQ(recorded->size(), 16000u);
  EXPECT_EQ(*recorded, expected);
}

TEST_F(CaptureTest, StopRules) {
  auto capture = spawn();
  // Within half a second of the start an empty recording is fine.
  ASSERT_TRUE(capture->start(std::nullopt));
  // Exactly half a second still counts as within the limit; the next case goes one millisecond
  // past it.
  clock->advance(500ms);
  EXPECT_EQ(capture->stop(), Samples{});
  // After it, a microphone that sent nothing is reported.
  ASSERT_TRUE(capture->start(std::nullopt));
  clock->advance(501ms);
  EXPECT_EQ(capture->stop(), audio_failure("the microphone sent no audio; pick another microphone in settings"));
  // A clock that went backwards counts as no time at all.
  ASSERT_TRUE(capture->start(std::nullopt));
  // The elapsed time is now minus one hour; read as an unsigned number it would be huge and would
  // report a silent microphone.
  clock->set(clock->now() - 1h);
  EXPECT_EQ(capture->stop(), Samples{});
  // A drain that took every sample still leaves a valid, empty stop.
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({0.5f, 0.5f}));
  EXPECT_EQ(capture->drain(), (Samples{0.5f, 0.5f}));
  // Long past the half second with nothing left to return: what matters is that samples arrived at
  // some point, not that any remain.
  clock->advance(3s);
  EXPECT_EQ(capture->stop(), Samples{});
  // Nothing recording, and a second stop in a row.
  EXPECT_EQ(capture->stop(), audio_failure(kNotRecording));
  EXPECT_EQ(capture->snapshot(0), audio_failure(kNotRecording));
  EXPECT_EQ(capture->drain(), audio_failure(kNotRecording));
}

TEST_F(CaptureTest, FourSamplesAt48kHzAppendNothingUntilTheStop) {
  edit([](auto& s) { s.endpoints[kMic1].input_config = StreamConfig{48000, 1, SampleFormat::F32}; });
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({1.0f, 1.0f, 1.0f, 1.0f}));
  // At 48 kHz the filter reaches 36 input samples to each side. The resampler starts with 36
  // zeros, so its first output is centred on index 36 and needs more than 72 samples, while 36 + 4
  // = 40 are there.
  EXPECT_EQ(capture->snapshot(0), Samples{});
  EXPECT_EQ(capture->level(), 0.0f);
  // The flush completes the two outputs whose windows reach past the input.
  clock->advance(2s);
  // The flush adds 36 zeros, which makes 76 samples. Centres 36 and 39 need more than 72 and 75
  // and so complete; centre 42 would need more than 78. The stop also succeeds past the half
  // second, although nothing had been appended before it.
  const auto stopped = capture->stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->size(), 2u);
}

TEST_F(CaptureTest, RestartDiscardsTheOldRecording) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({0.1f, 0.2f}));
  ASSERT_TRUE(capture->start("fake:mic2"));
  // The first stream is closed and the second still open.
  EXPECT_EQ(facility->with_state([](auto& s) { return s.streams_closed; }), 1);
  ASSERT_TRUE(facility->deliver_samples<float>({0.3f}));
  EXPECT_EQ(capture->stop(), Samples{0.3f});
}

TEST_F(CaptureTest, SnapshotAndDrain) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(capture->snapshot(0), (Samples{0.1f, 0.2f, 0.3f}));
  // The argument is the index of the first sample wanted. An index equal to the size, or far
  // beyond it, gives an empty result and no error.
  EXPECT_EQ(capture->snapshot(1), (Samples{0.2f, 0.3f}));
  EXPECT_EQ(capture->snapshot(3), Samples{});
  EXPECT_EQ(capture->snapshot(std::numeric_limits<std::uint64_t>::max()), Samples{});
  // Asking again from 0 returns everything, so a snapshot takes nothing out of the recording.
  EXPECT_EQ(capture->snapshot(0), (Samples{0.1f, 0.2f, 0.3f}));

  // A drain does take the samples out, so the next one starts empty.
  EXPECT_EQ(capture->drain(), (Samples{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(capture->drain(), Samples{});
  ASSERT_TRUE(facility->deliver_samples<float>({0.4f}));
  EXPECT_EQ(capture->drain(), Samples{0.4f});
  ASSERT_TRUE(facility->deliver_samples<float>({0.5f, 0.6f}));
  // Index 0 now means the first sample after the last drain, and the stop likewise returns just
  // what was not drained.
  EXPECT_EQ(capture->snapshot(0), (Samples{0.5f, 0.6f}));
  EXPECT_EQ(capture->stop(), (Samples{0.5f, 0.6f}));
}

TEST_F(CaptureTest, LevelFollowsThePumps) {
  auto capture = spawn();
  EXPECT_EQ(capture->level(), 0.0f);
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({1.0f, -1.0f, 1.0f, -1.0f}));
  // The snapshot collects what was delivered, so the level can be checked without waiting for the
  // thread.
  ASSERT_TRUE(capture->snapshot(0));
  EXPECT_EQ(capture->level(), 1.0f);
  ASSERT_TRUE(facility->deliver_samples<float>({0.0f, 0.0f}));
  ASSERT_TRUE(capture->snapshot(0));
  // A silent block lowers the level from 1 to 0.85 rather than straight to 0.
  EXPECT_FLOAT_EQ(capture->level(), 0.85f);
  // A microphone that delivers nothing keeps the level.
  clock->advance(1s);
  ASSERT_TRUE(capture->snapshot(0));
  EXPECT_FLOAT_EQ(capture->level(), 0.85f);
  ASSERT_TRUE(capture->stop());
  EXPECT_EQ(capture->level(), 0.0f);
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({1.0f}));
  ASSERT_TRUE(capture->snapshot(0));
  // Restarting without a stop must clear the level too, so that the old recording's loudness does
  // not show in the new one.
  ASSERT_TRUE(capture->start(std::nullopt));
  EXPECT_EQ(capture->level(), 0.0f);
}

// The thread pumps on its own while a stream runs (the level follows the
// device without any request) and sleeps without a period when none does.
TEST_F(CaptureTest, TheThreadWakesOnItsOwnOnlyWhileAStreamRuns) {
  using core::testing::thread_wakeups;
  auto capture = spawn();
  // Sleeps in real time, since the wake-ups counted are those of the real thread; the fake clock
  // stands still here.
  auto quiet_for_a_while = [] {
    const std::uint64_t from = thread_wakeups("mu-audio");
    std::this_thread::sleep_for(300ms);
    return thread_wakeups("mu-audio") - from;
  };
  // A request that reaches the loop: the thread is past its start-up.
  EXPECT_FALSE(capture->drain());
  // Two wake-ups leave room for strays and stay well below the five or more that a recording
  // thread must show in the same time.
  EXPECT_LE(quiet_for_a_while(), 2u) << "an idle capture thread keeps waking";

  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({1.0f, -1.0f, 1.0f, -1.0f}));
  // No request is made after the delivery, so just a pump by the thread itself can raise the
  // level.
  EXPECT_TRUE(core::testing::eventually([&] { return capture->level() == 1.0f; }, 10s, 5ms));
  // Five wake-ups in 300 ms is one every 60 ms on average.
  EXPECT_GE(quiet_for_a_while(), 5u) << "a recording thread does not pump";

  ASSERT_TRUE(capture->stop());
  EXPECT_LE(quiet_for_a_while(), 2u) << "the thread keeps waking after the stop";
}

// Computer audio is padded up to 16 samples per elapsed millisecond once it
// lags more than 8,000 samples behind.
TEST_F(CaptureTest, SilencePaddingBoundaries) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start("loopback:"));
  clock->advance(500ms + 50us);  // 8,000.8 samples due: 8,000 behind, not padded
  EXPECT_EQ(capture->snapshot(0)->size(), 0u);
  clock->advance(50us);  // 8,001.6 due: padded to 8,001
  const auto padded = capture->snapshot(0);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, Samples(8001, 0.0f));

  // A drain does not reset the count the padding works from.
  EXPECT_EQ(capture->drain()->size(), 8001u);
  clock->advance(500ms);  // 16,001.6 due, 8,000 behind
  EXPECT_EQ(capture->snapshot(0)->size(), 0u);
  clock->advance(1ms);
  // 1,001.1 ms have passed in all, so 1,001.1 x 16 = 17.6 past 16,000 are due, cut to 16,017. The
  // drain took 8,001 of them, which leaves 8,016.
  EXPECT_EQ(capture->snapshot(0)->size(), 8016u);  // up to 16,017

  // Padding counts as audio: stopping after it was drained is no silent-device error.
  ASSERT_TRUE(capture->drain());
  EXPECT_EQ(capture->stop(), Samples{});
}

TEST_F(CaptureTest, SilencePaddingComesInSteps) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start("loopback:fake:spk2"));
  std::size_t held = 0;
  // Each step makes 160 more samples due. Padding waits until the lag exceeds 8,000, which happens
  // first at step 51 with 51 x 160 = 8,160 samples, then at steps 102 and 153.
  for (int step = 1; step <= 200; ++step) {
    clock->advance(10ms);
    const auto now = capture->snapshot(0);
    ASSERT_TRUE(now);
    if (now->size() != held) {
      // Each step brings the recording up to exactly the expected count.
      EXPECT_NEAR(static_cast<double>(now->size()), step * 160.0, 1.0) << step;
      EXPECT_GT(now->size(), held + 8000) << step;
    }
    held = now->size();
  }
  // The last padding reaches 153 x 160 = 24,480 samples. At step 200 there are 32,000 due, a lag
  // of 7,520, so the stop adds no more.
  EXPECT_GE(held, 24000u);
  EXPECT_LE(held, 32000u);
  EXPECT_EQ(*capture->stop(), Samples(held, 0.0f));
}

TEST_F(CaptureTest, SilentMicrophoneIsNotPadded) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  clock->advance(2s);
  // The same two idle seconds give computer audio 32,000 zeros in DeviceChoice. A microphone gets
  // none, so the stop can still tell that nothing arrived.
  EXPECT_EQ(capture->snapshot(0), Samples{});
  EXPECT_EQ(capture->stop(), audio_failure("the microphone sent no audio; pick another microphone in settings"));
}

// A burst larger than the ring (two seconds) loses samples; the stop says how many.
TEST_F(CaptureTest, SamplesAFullRingDropsAreCountedOncePerRecording) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  const std::vector<float> burst(10 * 32000, 0.25f);  // five rings' worth in one callback
  ASSERT_TRUE(facility->deliver_samples<float>(burst));
  const auto recorded = capture->stop();
  ASSERT_TRUE(recorded);
  ASSERT_LT(recorded->size(), burst.size());
  const auto warnings = logs.find("the capture fell behind; audio was lost", "mu_audio::capture");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  // How much survives depends on how far the thread empties the ring during the callback, so the
  // expected loss is worked out from the recording and not fixed in advance.
  EXPECT_EQ(warnings[0].field_text("dropped_samples"), std::to_string(burst.size() - recorded->size()));

  // A recording that kept up logs nothing.
  logs.sink().clear();
  ASSERT_TRUE(capture->start(std::nullopt));
  // One second of audio at 16 kHz, which the ring takes whole.
  ASSERT_TRUE(facility->deliver_samples<float>(std::span(burst).first(16000)));
  ASSERT_TRUE(capture->stop());
  EXPECT_FALSE(logs.has("the capture fell behind; audio was lost"));
}

TEST_F(CaptureTest, StreamErrorIsLoggedAndRecordingGoesOn) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({0.5f}));
  ASSERT_TRUE(facility->fail_stream("device unplugged"));
  // fail_stream runs the error callback on this thread, so the warning is expected to be there as
  // soon as it returns.
  const auto warnings = logs.find("microphone stream error", "mu_audio::capture");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("error"), "device unplugged");
  clock->advance(1s);
  // The sample from before the error is kept, and because it arrived, the idle second after it
  // raises no silent-microphone error.
  EXPECT_EQ(capture->stop(), Samples{0.5f});
}

TEST_F(CaptureTest, RequestsAfterShutdownReportTheThreadStopped) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  ASSERT_TRUE(facility->deliver_samples<float>({1.0f, -1.0f}));
  ASSERT_TRUE(capture->snapshot(0));
  capture->shutdown();
  EXPECT_FALSE(facility->streaming());
  const auto stopped = std::unexpected(CoreError::audio("audio thread stopped"));
  EXPECT_EQ(capture->start(std::nullopt), stopped);
  EXPECT_EQ(capture->stop(), stopped);
  EXPECT_EQ(capture->snapshot(0), stopped);
  EXPECT_EQ(capture->drain(), stopped);
  // Unlike a stop, a shutdown leaves the last level standing.
  EXPECT_EQ(capture->level(), 1.0f);
  // A second shutdown must be harmless.
  capture->shutdown();
}

// A thread that ends on an internal failure (here a device configuration
// without a sample rate) drops the pending reply rather than letting its
// caller wait out the limit.
TEST_F(CaptureTest, InternalFailureDropsTheReplyAndEndsTheThread) {
  // The Resampler constructor throws std::invalid_argument for a rate of 0.
  edit([](auto& s) { s.endpoints[kMic1].input_config = StreamConfig{0, 1, SampleFormat::F32}; });
  auto capture = spawn();
  // The caller gets the same text as after a timeout; later requests are told that the thread
  // stopped.
  EXPECT_EQ(capture->start(std::nullopt), std::unexpected(CoreError::audio("audio thread did not answer")));
  EXPECT_FALSE(facility->streaming());
  capture->shutdown();
  EXPECT_EQ(capture->stop(), audio_failure("audio thread stopped"));
}

// A request whose answer takes too long gives up; the late answer is dropped
// and the thread goes on with the next request.
TEST_F(CaptureTest, CallerGivesUpOnASlowThread) {
  std::promise<void> release;
  // The hook is kept in a std::function, which needs a copyable callable; a shared_future can be
  // captured by copy, a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  facility->on_open([released] { released.wait(); });
  // A one-second limit keeps the test short. It passes in real time, as the fake clock is not
  // moved here.
  auto capture = spawn(1s);
  EXPECT_EQ(capture->start(std::nullopt), std::unexpected(CoreError::audio("audio thread did not answer")));
  release.set_value();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!facility->streaming() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(facility->streaming()) << "the late start never opened the stream";
  // The start took effect after its caller had given up, so there is a recording to stop. It is
  // empty, and no time has passed on the fake clock, so that is no error.
  EXPECT_EQ(capture->stop(), Samples{});
}

// One handle used from several threads while the device delivers.
TEST_F(CaptureTest, ConcurrentCallers) {
  auto capture = spawn();
  ASSERT_TRUE(capture->start(std::nullopt));
  std::atomic<bool> done{false};
  std::thread device([&] {
    const std::vector<float> buffer(160, 0.25f);
    for (int i = 0; i < 200; ++i) facility->deliver_samples<float>(buffer);
    // Set after the last delivery. The callers may leave before taking the final samples, which
    // then fall to the stop below.
    done = true;
  });
  std::vector<std::thread> callers;
  std::atomic<std::size_t> drained{0};
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!done) {
        auto taken = capture->drain();
        // A failure here returns from the lambda and ends this one caller; the other threads and
        // the test go on.
        ASSERT_TRUE(taken);
        drained += taken->size();
        (void)capture->level();
      }
    });
  }
  device.join();
  for (auto& c : callers) c.join();
  const auto rest = capture->stop();
  ASSERT_TRUE(rest);
  // Each delivered sample must turn up in exactly one drain or in the final stop: a loss makes the
  // sum too small, a sample handed out twice makes it too large.
  EXPECT_EQ(drained + rest->size(), 200u * 160u);
}

}  // namespace
}  // namespace mu::audio
