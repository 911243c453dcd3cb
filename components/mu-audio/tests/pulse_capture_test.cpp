// AudioCapture and the device list on a real, private PulseAudio server: a
// virtual microphone (a null sink remapped as a source) and an output (a null
// sink) that the tests play generated tones into.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "mu/audio/capture.h"
#include "mu/audio/capture_facility.h"
#include "mu/audio/devices.h"
#include "mu/audio/testing/pulse_server.h"
#include "mu/core/clock.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/skip.h"

namespace mu::audio {
namespace {

using namespace std::chrono_literals;
using core::CoreError;
using core::Samples;
using testing::PulseServer;

constexpr float kLoud = 0.05f;

// Where a tone lies in a recording and what it measures.
struct Tone {
  std::size_t first = 0;
  std::size_t length = 0;  // samples from the first to the last loud one
  double frequency = 0;    // Hz at 16 kHz
  double rms = 0;
};

std::optional<Tone> find_tone(const Samples& s) {
  auto loud = [](float x) { return std::abs(x) > kLoud; };
  const auto first = std::find_if(s.begin(), s.end(), loud);
  if (first == s.end()) return std::nullopt;
  const auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  Tone t;
  t.first = static_cast<std::size_t>(first - s.begin());
  t.length = static_cast<std::size_t>(last - first);
  // Measure the middle 80%, away from the edges of the tone.
  const std::size_t from = t.first + t.length / 10;
  const std::size_t to = t.first + t.length * 9 / 10;
  std::size_t crossings = 0;
  double squares = 0;
  for (std::size_t i = from; i < to; ++i) {
    squares += double(s[i]) * s[i];
    if (i > from && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  const double seconds = double(to - from) / 16000.0;
  t.frequency = double(crossings) / 2.0 / seconds;
  t.rms = std::sqrt(squares / double(to - from));
  return t;
}

// The tone has been heard and has been followed by 100 ms of quiet.
bool tone_finished(const Samples& s) {
  const auto tone = find_tone(s);
  return tone && s.size() >= tone->first + tone->length + 1600;
}

// The longest run of exact zeros (silence padding; a recorded tone has none).
std::size_t longest_zero_run(const Samples& s, std::size_t from, std::size_t to) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) {
    run = s[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Holds whoever calls wait() while it is closed: the test stalls the capture
// thread and the sound server's client thread with it, as a stopped process would.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

// The machine's clock, read through the gate: the capture thread's pump asks it.
class GatedClock final : public core::Clock {
 public:
  explicit GatedClock(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  core::Instant now() const override {
    gate_->wait();
    return std::chrono::steady_clock::now();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// The system facility with every data callback passed through the gate.
class GatedFacility final : public CaptureFacility {
 public:
  explicit GatedFacility(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::string host_name() const override { return real_->host_name(); }
  std::optional<Endpoint> default_capture() override { return real_->default_capture(); }
  std::optional<Endpoint> default_render() override { return real_->default_render(); }
  std::expected<std::vector<Endpoint>, std::string> endpoints() override { return real_->endpoints(); }
  std::expected<StreamConfig, std::string> default_input_config(const Endpoint& e) override {
    return real_->default_input_config(e);
  }
  std::expected<StreamConfig, std::string> default_output_config(const Endpoint& e) override {
    return real_->default_output_config(e);
  }
  std::expected<std::unique_ptr<InputStream>, std::string> open_input(const Endpoint& endpoint,
                                                                      const StreamConfig& config,
                                                                      DataCallback on_data,
                                                                      ErrorCallback on_error) override {
    DataCallback gated = [gate = gate_, inner = std::move(on_data)](std::span<const std::byte> buffer) mutable {
      gate->wait();
      inner(buffer);
    };
    return real_->open_input(endpoint, config, std::move(gated), std::move(on_error));
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<CaptureFacility> real_ = system_capture_facility();
};

const std::vector<std::string>& server_modules() {
  static const std::vector<std::string> modules = {
      "module-null-sink sink_name=test_out rate=48000 channels=2 format=float32le norewinds=1 "
      "sink_properties=device.description=Test-Speakers",
      "module-null-sink sink_name=mic_feed rate=44100 channels=1 format=s16le norewinds=1 "
      "sink_properties=device.description=Mic-Feed",
      "module-null-sink sink_name=u8_out rate=8000 channels=1 format=u8 norewinds=1 "
      "sink_properties=device.description=Old-Speaker",
      "module-remap-source master=mic_feed.monitor source_name=test_mic "
      "source_properties=device.description=Test-Microphone",
  };
  return modules;
}

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::available()) MU_SKIP_UNLESS_CI("pulseaudio is not installed");
    start_server();
  }

  void start_server() {
    auto started = PulseServer::start(server_modules());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    ASSERT_EQ(PulseServer::run({"pactl", "set-default-source", "test_mic"}), 0);
    ASSERT_EQ(PulseServer::run({"pactl", "set-default-sink", "test_out"}), 0);
  }

  // A mono 16-bit tone at half of full scale (-9 dBFS rms), made by sox.
  std::string tone_file(int hz, double seconds) {
    const std::string path = server_->dir() + "/tone" + std::to_string(hz) + ".wav";
    EXPECT_EQ(PulseServer::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth",
                                std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"}),
              0);
    return path;
  }

  std::unique_ptr<AudioCapture> spawn() {
    auto capture = AudioCapture::spawn();
    EXPECT_TRUE(capture);
    return capture ? std::move(*capture) : nullptr;
  }

  // Plays `file` into `sink` while watching the level; returns the highest level
  // seen, once the tone has come out of the capture.
  float play_and_watch(AudioCapture& capture, const std::string& sink, const std::string& file) {
    const pid_t player = PulseServer::spawn({"paplay", "-d", sink, file});
    EXPECT_GT(player, 0);
    float peak = 0.0f;
    // Generous for loaded machines; normally the tone is through in about a second.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    bool finished = false;
    bool played = false;
    while (std::chrono::steady_clock::now() < give_up) {
      peak = std::max(peak, capture.level());
      played = played || PulseServer::ended(player);
      if (played) {
        auto sofar = capture.snapshot(0);
        if (!sofar) break;
        if (tone_finished(*sofar)) {
          finished = true;
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(finished) << "the tone did not come out of the capture";
    return peak;
  }

  struct Heard {
    core::Result<Samples> recording;
    float peak = 0.0f;
  };
  // Starts a capture on `device`, plays a tone into `sink` and stops once it came through.
  Heard capture_tone(const std::optional<std::string>& device, const std::string& sink, int hz, double seconds) {
    const auto tone = tone_file(hz, seconds);
    auto capture = spawn();
    if (!capture) return {std::unexpected(CoreError::audio("no capture thread")), 0.0f};
    if (auto started = capture->start(device); !started) return {std::unexpected(started.error()), 0.0f};
    const float peak = play_and_watch(*capture, sink, tone);
    return {capture->stop(), peak};
  }

  // Whether the record has been written within a few seconds.
  bool logged_soon(std::string_view message) {
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    while (!logs.has(message, "mu_audio::capture") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return logs.has(message, "mu_audio::capture");
  }

  core::testing::LogCapture logs;
  std::unique_ptr<PulseServer> server_;
};

TEST_F(PulseCaptureTest, DeviceListShowsTheVirtualMicrophoneAndTheOutputs) {
  const auto devices = list_audio_devices();
  ASSERT_TRUE(devices) << devices.error().display();
  const std::vector<AudioDevice> expected = {
      {"pulse:test_mic", "Test-Microphone", true},
      {"loopback:pulse:test_out", "Test-Speakers (computer audio)", false},
      {"loopback:pulse:mic_feed", "Mic-Feed (computer audio)", false},
      {"loopback:pulse:u8_out", "Old-Speaker (computer audio)", false},
  };
  EXPECT_EQ(*devices, expected);
}

TEST_F(PulseCaptureTest, MicrophoneToneArrivesAs16kHzMono) {
  const auto tone = tone_file(440, 1.0);
  auto capture = spawn();
  ASSERT_TRUE(capture);
  logs.sink().clear();
  ASSERT_TRUE(capture->start("pulse:test_mic"));
  const auto started = std::chrono::steady_clock::now();
  const auto opening = logs.find("opening input stream");
  ASSERT_EQ(opening.size(), 1u);
  EXPECT_EQ(opening[0].field_text("rate"), "44100");
  EXPECT_EQ(opening[0].field_text("format"), "I16");

  const float peak = play_and_watch(*capture, "mic_feed", tone);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto recording = capture->stop();
  ASSERT_TRUE(recording) << recording.error().display();
  EXPECT_EQ(capture->level(), 0.0f);

  const auto found = find_tone(*recording);
  ASSERT_TRUE(found);
  // One second at 16 kHz; the suite runs alone (RUN_SERIAL), the margin is for
  // a player starved on a loaded machine or under the sanitizers.
  EXPECT_NEAR(double(found->length), 16000.0, 1600.0);
  EXPECT_NEAR(found->frequency, 440.0, 5.0);
  EXPECT_NEAR(found->rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_GT(peak, 0.75f);  // -9 dBFS reads about 0.85
  // The virtual microphone is clocked: the silence around the tone is recorded
  // too, and the recording keeps up with the wall clock.
  // (A source that sent only the tone would hold about a second.)
  const double seconds = double(recording->size()) / 16000.0;
  EXPECT_GT(seconds, elapsed - 0.4);
  EXPECT_LT(seconds, elapsed + 0.5);
}

TEST_F(PulseCaptureTest, ComputerAudioThroughItsListedId) {
  const auto heard = capture_tone("loopback:pulse:test_out", "test_out", 880, 1.0);
  EXPECT_FALSE(logs.has("selected computer-audio device not found, using the default microphone"));
  ASSERT_TRUE(heard.recording) << heard.recording.error().display();
  const auto found = find_tone(*heard.recording);
  ASSERT_TRUE(found);
  EXPECT_NEAR(double(found->length), 16000.0, 1600.0);
  EXPECT_NEAR(found->frequency, 880.0, 8.0);
  EXPECT_NEAR(found->rms, 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_GT(heard.peak, 0.75f);
}

TEST_F(PulseCaptureTest, BareLoopbackRecordsTheDefaultOutput) {
  const auto heard = capture_tone("loopback:", "test_out", 660, 0.5);
  ASSERT_TRUE(heard.recording) << heard.recording.error().display();
  const auto found = find_tone(*heard.recording);
  ASSERT_TRUE(found);
  EXPECT_NEAR(found->frequency, 660.0, 8.0);
}

TEST_F(PulseCaptureTest, UnknownIdFallsBackToTheDefaultMicrophone) {
  const auto heard = capture_tone("pulse:no_such_source", "mic_feed", 440, 0.5);
  EXPECT_TRUE(logs.has("selected microphone not found, using the default"));
  ASSERT_TRUE(heard.recording) << heard.recording.error().display();
  EXPECT_TRUE(find_tone(*heard.recording));
}

TEST_F(PulseCaptureTest, UnsupportedServerFormat) {
  auto capture = spawn();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->start("loopback:pulse:u8_out"),
            std::unexpected(CoreError::audio("unsupported sample format u8")));
  EXPECT_EQ(capture->level(), 0.0f);
}

TEST_F(PulseCaptureTest, MicrophoneRemovedMidRecording) {
  const auto tone = tone_file(440, 0.5);
  auto capture = spawn();
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->start("pulse:test_mic"));
  play_and_watch(*capture, "mic_feed", tone);
  ASSERT_EQ(PulseServer::run({"pactl", "unload-module", "module-remap-source"}), 0);
  ASSERT_TRUE(logged_soon("microphone stream error"));
  const auto errors = logs.find("microphone stream error", "mu_audio::capture");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].field_text("error").has_value());
  // What was recorded before the device went is kept.
  const auto recording = capture->stop();
  ASSERT_TRUE(recording) << recording.error().display();
  EXPECT_TRUE(find_tone(*recording));
  // Only monitors are left: there is no microphone any more.
  EXPECT_EQ(capture->start(std::nullopt), std::unexpected(CoreError::audio("no microphone found")));
}

TEST_F(PulseCaptureTest, ServerGoesAwayMidRecording) {
  const auto tone = tone_file(440, 0.5);
  auto capture = spawn();
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->start(std::nullopt));
  play_and_watch(*capture, "mic_feed", tone);
  server_->stop();
  EXPECT_TRUE(logged_soon("microphone stream error"));
  const auto recording = capture->stop();
  ASSERT_TRUE(recording) << recording.error().display();
  EXPECT_TRUE(find_tone(*recording));
  EXPECT_EQ(capture->start(std::nullopt), std::unexpected(CoreError::audio("no microphone found")));
  EXPECT_FALSE(list_audio_devices());
}

// The capture thread and the server's client thread held together for 0.7 s
// while a tone plays: the server holds the audio back and sends it once its
// client reads again. No silence may be padded in for that time, and the
// recording stays as long as the wall-clock time. Repeated: the late audio
// and the first pump after the stall race.
TEST_F(PulseCaptureTest, StalledReaderGetsNoSilenceInTheComputerAudio) {
  const std::string tone = tone_file(500, 30.0);
  const pid_t player = PulseServer::spawn({"paplay", "-d", "test_out", tone});
  ASSERT_GT(player, 0);
  struct StopPlayer {
    pid_t pid;
    ~StopPlayer() {
      ::kill(pid, SIGTERM);
      PulseServer::wait(pid);
    }
  } stop_player{player};

  auto gate = std::make_shared<Gate>();
  auto spawned = AudioCapture::spawn(std::make_shared<GatedFacility>(gate), std::make_shared<GatedClock>(gate));
  ASSERT_TRUE(spawned);
  AudioCapture& capture = **spawned;
  for (int trial = 1; trial <= 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture.start("loopback:pulse:test_out"));
    // The tone flows: a fifth of a second of it is in.
    const auto give_up = started + 20s;
    bool flowing = false;
    while (!flowing && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      const auto sofar = capture.snapshot(0);
      ASSERT_TRUE(sofar);
      const auto heard = find_tone(*sofar);
      flowing = heard && heard->length > 3200;
    }
    ASSERT_TRUE(flowing) << "the tone did not come through";

    gate->close();
    std::this_thread::sleep_for(700ms);
    gate->open();
    std::this_thread::sleep_for(800ms);
    const auto recording = capture.stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(recording) << recording.error().display();

    const auto heard = find_tone(*recording);
    ASSERT_TRUE(heard);
    EXPECT_LT(longest_zero_run(*recording, heard->first, heard->first + heard->length), 800u)
        << "silence was padded into the tone";
    const double seconds = double(recording->size()) / 16000.0;
    EXPECT_LT(seconds, elapsed + 0.3) << "padding overtook the late audio";
    EXPECT_GT(seconds, elapsed - 0.5) << "audio of the stall was lost";
  }
}

// The facility connects again after the server went away: a new server at a
// new address between two recordings of one process.
TEST_F(PulseCaptureTest, RecordsAgainAfterTheServerRestarted) {
  const auto before = capture_tone(std::nullopt, "mic_feed", 440, 0.5);
  ASSERT_TRUE(before.recording) << before.recording.error().display();
  EXPECT_TRUE(find_tone(*before.recording));

  server_->stop();
  EXPECT_FALSE(list_audio_devices());
  server_.reset();
  ASSERT_NO_FATAL_FAILURE(start_server());

  const auto devices = list_audio_devices();
  ASSERT_TRUE(devices) << devices.error().display();
  EXPECT_EQ(devices->size(), 4u);
  const auto after = capture_tone(std::nullopt, "mic_feed", 440, 0.5);
  ASSERT_TRUE(after.recording) << after.recording.error().display();
  const auto found = find_tone(*after.recording);
  ASSERT_TRUE(found);
  EXPECT_NEAR(found->frequency, 440.0, 5.0);
}

// Needs no server at all: the client finds nothing to talk to.
TEST(PulseWithoutServer, EveryRequestAnswers) {
  setenv("PULSE_SERVER", "unix:/nonexistent/murmel-test/native", 1);
  setenv("PULSE_COOKIE", "/nonexistent/murmel-test/cookie", 1);
  core::testing::LogCapture logs;

  const auto devices = list_audio_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind, CoreError::Kind::Audio);
  EXPECT_TRUE(devices.error().message.starts_with("cannot connect to the sound server: ")) << devices.error().message;

  auto capture = AudioCapture::spawn();
  ASSERT_TRUE(capture);
  const auto no_microphone = std::unexpected(CoreError::audio("no microphone found"));
  EXPECT_EQ((*capture)->start(std::nullopt), no_microphone);
  EXPECT_EQ((*capture)->start("loopback:"), no_microphone);
  EXPECT_TRUE(logs.has("selected computer-audio device not found, using the default microphone"));
  EXPECT_EQ((*capture)->start("pulse:test_mic"), no_microphone);
  EXPECT_EQ((*capture)->stop(), std::unexpected(CoreError::audio("microphone was not recording")));
}

}  // namespace
}  // namespace mu::audio
