#include "mu/audio/capture.h"

#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <type_traits>

#include "mu/audio/devices.h"
#include "mu/audio/level_meter.h"
#include "mu/audio/resampler.h"
#include "mu/audio/sample_ring.h"
#include "mu/core/log.h"
#include "mu/core/thread.h"

namespace mu::audio {
namespace {

namespace log = core::log;
using core::CoreError;
using core::Result;
using core::Samples;

constexpr std::string_view kTarget = "mu_audio::capture";
// A computer-audio recording may lag this many samples behind the clock before
// it is padded with silence.
constexpr std::uint64_t kPadLag = 8'000;
constexpr core::Duration kSilentStartGrace = std::chrono::milliseconds(500);
// Pumps run every 10 ms; a longer gap between two means the thread itself was
// held (the process stopped, the machine overloaded). The sound server kept
// the audio of that time back and sends it once its client reads again: it is
// given this long to arrive before any of the gap counts as missing.
constexpr auto kPumpStall = std::chrono::milliseconds(250);
constexpr auto kCatchUp = std::chrono::milliseconds(300);

std::unexpected<CoreError> audio_error(std::string message) { return core::fail(CoreError::audio(std::move(message))); }

// Device samples to f32, nominally in [-1, 1].
float to_f32(float x) { return x; }
float to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
float to_f32(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
float to_f32(std::uint16_t x) { return static_cast<float>(static_cast<std::int32_t>(x) - 32768) * 0x1p-15f; }

// The data callback: averages each complete frame to one mono sample and
// pushes it into the ring; a trailing partial frame is ignored and a full ring
// drops the sample, counted in `dropped`. Runs on the facility's stream thread,
// so it allocates nothing, takes no lock and logs nothing.
template <class T>
class OnAudioData {
 public:
  OnAudioData(RingProducer ring, std::size_t channels, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : ring_(std::move(ring)), channels_(channels), dropped_(std::move(dropped)) {}

  void operator()(std::span<const std::byte> buffer) {
    const std::size_t frame_bytes = channels_ * sizeof(T);
    const std::size_t frames = buffer.size() / frame_bytes;
    const std::byte* at = buffer.data();
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels_; ++c) {
        T x;
        std::memcpy(&x, at, sizeof x);
        at += sizeof x;
        sum = c == 0 ? to_f32(x) : sum + to_f32(x);
      }
      if (!ring_.push(sum / static_cast<float>(channels_))) dropped_->fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  RingProducer ring_;
  std::size_t channels_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

std::optional<DataCallback> data_callback_for(SampleFormat format, RingProducer ring, std::size_t channels,
                                              const std::shared_ptr<std::atomic<std::uint64_t>>& dropped) {
  switch (format) {
    case SampleFormat::I16: return DataCallback(OnAudioData<std::int16_t>(std::move(ring), channels, dropped));
    case SampleFormat::I32: return DataCallback(OnAudioData<std::int32_t>(std::move(ring), channels, dropped));
    case SampleFormat::U16: return DataCallback(OnAudioData<std::uint16_t>(std::move(ring), channels, dropped));
    case SampleFormat::F32: return DataCallback(OnAudioData<float>(std::move(ring), channels, dropped));
    default: return std::nullopt;
  }
}

void on_stream_error(std::string_view error) { log::warn(kTarget, "microphone stream error", {{"error", error}}); }

// One running recording.
struct Recorder {
  std::unique_ptr<InputStream> stream;
  Resampler resampler;
  std::vector<float> scratch;  // kept between pumps, cleared before each ring read
  Samples recording;           // since the start or the last drain
  core::Instant started_at;
  RingConsumer ring;
  std::uint64_t total_samples = 0;  // every sample appended since the start, padding included
  bool audio_seen = false;
  bool pad_silence = false;
  // Device samples a full ring could not take.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  // Real time, whatever the clock seam says: the pump's own schedule.
  std::chrono::steady_clock::time_point last_pump;
  std::chrono::steady_clock::time_point no_padding_until;
};

struct ThreadState {
  std::shared_ptr<CaptureFacility> facility;
  std::shared_ptr<core::Clock> clock;
  std::shared_ptr<std::atomic<float>> level;
  std::optional<Recorder> recorder;
};

core::Duration elapsed_since(const core::Clock& clock, core::Instant since) {
  const auto now = clock.now();
  return now > since ? now - since : core::Duration::zero();
}

// 16 kHz samples in `elapsed`, truncated.
std::uint64_t expected_samples(core::Duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const double samples = seconds * 16000.0;
  if (!(samples > 0.0)) return 0;
  if (samples >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

// Moves what the device delivered into the recording, keeps the level meter,
// and pads computer audio with silence while the ring stays empty.
//
// Padding never overtakes audio the stream still delivers: the clock is read
// before the ring, so whatever arrived while the clock was being read counts,
// and after a stall of the pump itself no padding is added until the stream
// had time to send what it held back.
void capture_pump(ThreadState& state) {
  if (!state.recorder) return;
  Recorder& rec = *state.recorder;
  std::optional<core::Instant> now;
  if (rec.pad_silence) {
    now = state.clock->now();
    const auto real_now = std::chrono::steady_clock::now();
    if (real_now - rec.last_pump > kPumpStall) rec.no_padding_until = real_now + kCatchUp;
    rec.last_pump = real_now;
  }
  rec.scratch.clear();
  rec.ring.read_all(rec.scratch);

  if (!rec.scratch.empty()) {
    const std::size_t before = rec.recording.size();
    resample_push(rec.resampler, rec.scratch, rec.recording);
    const std::size_t added = rec.recording.size() - before;
    rec.total_samples += added;
    if (added == 0) return;
    rec.audio_seen = true;
    const float reading = level_reading(std::span<const float>(rec.recording).subspan(before));
    const float old = state.level->load(std::memory_order_relaxed);
    state.level->store(next_level(old, reading), std::memory_order_relaxed);
    return;
  }

  if (!rec.pad_silence || std::chrono::steady_clock::now() < rec.no_padding_until) return;
  const std::uint64_t expected = expected_samples(*now > rec.started_at ? *now - rec.started_at : core::Duration::zero());
  if (expected > rec.total_samples + kPadLag) {
    rec.recording.resize(rec.recording.size() + (expected - rec.total_samples), 0.0f);
    rec.total_samples = expected;
    rec.audio_seen = true;
  }
}

Result<Endpoint> default_microphone(CaptureFacility& facility) {
  if (auto endpoint = facility.default_capture()) return std::move(*endpoint);
  return audio_error("no microphone found");
}

Result<Endpoint> choose_endpoint(CaptureFacility& facility, const std::optional<std::string>& device) {
  if (!device) return default_microphone(facility);
  const std::string_view text = *device;
  if (!text.starts_with(kLoopbackPrefix)) {
    if (auto endpoint = find_endpoint(facility, text)) return std::move(*endpoint);
    log::warn(kTarget, "selected microphone not found, using the default");
    return default_microphone(facility);
  }
  const std::string_view rest = text.substr(kLoopbackPrefix.size());
  auto endpoint = rest.empty() ? facility.default_render() : find_endpoint(facility, rest);
  if (endpoint) return std::move(*endpoint);
  log::warn(kTarget, "selected computer-audio device not found, using the default microphone");
  return default_microphone(facility);
}

Result<StreamConfig> choose_config(CaptureFacility& facility, const Endpoint& endpoint) {
  // Only render endpoints have an output configuration: a microphone's own
  // failure is the one to report.
  if (endpoint.direction == Direction::Capture) {
    auto input = facility.default_input_config(endpoint);
    if (input) return *input;
    return audio_error("no usable input format: " + input.error());
  }
  auto output = facility.default_output_config(endpoint);
  if (output) return *output;
  return audio_error("no usable input format: " + output.error());
}

Result<void> handle_start(ThreadState& state, const std::optional<std::string>& device) {
  state.recorder.reset();
  state.level->store(0.0f, std::memory_order_relaxed);

  auto endpoint = choose_endpoint(*state.facility, device);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto config = choose_config(*state.facility, *endpoint);
  if (!config) return std::unexpected(std::move(config.error()));

  log::debug(kTarget, "opening input stream",
             {{"rate", config->sample_rate}, {"channels", config->channels}, {"format", debug_name(config->format)}});

  const std::size_t channels = std::max<std::size_t>(config->channels, 1);
  auto [producer, consumer] = make_sample_ring(2 * std::size_t{config->sample_rate} * channels);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto on_data = data_callback_for(config->format, std::move(producer), channels, dropped);
  if (!on_data) return audio_error("unsupported sample format " + std::string(lower_name(config->format)));

  auto stream = state.facility->open_input(*endpoint, *config, std::move(*on_data), ErrorCallback(on_stream_error));
  if (!stream) return audio_error("cannot open microphone: " + stream.error());
  if (auto played = (*stream)->play(); !played) return audio_error("cannot start microphone: " + played.error());

  const core::Instant started_at = state.clock->now();
  state.recorder.emplace(Recorder{
      .stream = std::move(*stream),
      .resampler = Resampler(config->sample_rate),
      .scratch = {},
      .recording = {},
      .started_at = started_at,
      .ring = std::move(consumer),
      .total_samples = 0,
      .audio_seen = false,
      .pad_silence = device && device->starts_with(kLoopbackPrefix),
      .dropped = std::move(dropped),
      .last_pump = std::chrono::steady_clock::now(),
      .no_padding_until = {},
  });
  return {};
}

Result<Samples> handle_stop(ThreadState& state) {
  capture_pump(state);
  if (!state.recorder) return audio_error("microphone was not recording");
  Recorder rec = std::move(*state.recorder);
  state.recorder.reset();

  rec.stream.reset();
  // The stream is closed: no callback counts any more.
  if (const std::uint64_t dropped = rec.dropped->load(std::memory_order_relaxed); dropped > 0) {
    log::warn(kTarget, "the capture fell behind; audio was lost", {{"dropped_samples", dropped}});
  }
  rec.scratch.clear();
  rec.ring.read_all(rec.scratch);
  if (!rec.scratch.empty()) resample_push(rec.resampler, rec.scratch, rec.recording);
  resample_flush(rec.resampler, rec.recording);
  state.level->store(0.0f, std::memory_order_relaxed);

  if (!rec.recording.empty() || rec.audio_seen || elapsed_since(*state.clock, rec.started_at) <= kSilentStartGrace) {
    return std::move(rec.recording);
  }
  return audio_error("the microphone sent no audio; pick another microphone in settings");
}

Result<Samples> handle_snapshot(ThreadState& state, std::uint64_t from) {
  capture_pump(state);
  if (!state.recorder) return audio_error("microphone was not recording");
  const Samples& recording = state.recorder->recording;
  if (from >= recording.size()) return Samples{};
  return Samples(recording.begin() + static_cast<std::ptrdiff_t>(from), recording.end());
}

Result<Samples> handle_drain(ThreadState& state) {
  capture_pump(state);
  if (!state.recorder) return audio_error("microphone was not recording");
  return std::exchange(state.recorder->recording, Samples{});
}

template <class T>
void answer(core::Sender<Result<T>>& reply, Result<T> result) {
  // A caller that gave up has dropped its end; the answer is discarded.
  (void)reply.try_send(std::move(result));
}

// The next command; while a stream runs, none after kPumpInterval, so that
// the pump keeps pace with the device. With no stream there is nothing to
// pump and the thread sleeps until a command comes.
std::expected<AudioCommand, core::RecvTimeoutError> next_command(core::Receiver<AudioCommand>& commands,
                                                                 const ThreadState& state) {
  if (state.recorder) return commands.recv_deadline(std::chrono::steady_clock::now() + kPumpInterval);
  auto command = commands.recv();
  if (!command) return std::unexpected(core::RecvTimeoutError::Disconnected);
  return std::move(*command);
}

void run_loop(core::Receiver<AudioCommand>& commands, ThreadState& state) {
  for (;;) {
    auto command = next_command(commands, state);
    if (!command) {
      if (command.error() == core::RecvTimeoutError::Disconnected) return;
      capture_pump(state);
      continue;
    }
    if (std::holds_alternative<AudioCommand::Shutdown>(command->value)) return;
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, AudioCommand::Start>) {
            answer(c.reply, handle_start(state, c.device));
          } else if constexpr (std::is_same_v<C, AudioCommand::Stop>) {
            answer(c.reply, handle_stop(state));
          } else if constexpr (std::is_same_v<C, AudioCommand::Snapshot>) {
            answer(c.reply, handle_snapshot(state, c.from));
          } else if constexpr (std::is_same_v<C, AudioCommand::Drain>) {
            answer(c.reply, handle_drain(state));
          }
        },
        command->value);
    capture_pump(state);
  }
}

void audio_thread_main(core::Receiver<AudioCommand> commands, ThreadState state) {
  // An internal failure ends the thread like a shutdown: the state and the
  // receiving end go, and every later request reports the thread as stopped.
  try {
    run_loop(commands, state);
  } catch (const std::exception& e) {
    log::error(kTarget, "audio thread failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "audio thread failed");
  }
}

}  // namespace

AudioCapture::AudioCapture(core::Sender<AudioCommand> commands, std::shared_ptr<std::atomic<float>> shared_level,
                           std::chrono::milliseconds reply_limit)
    : commands_(std::move(commands)), shared_level_(std::move(shared_level)), reply_limit_(reply_limit) {}

Result<std::unique_ptr<AudioCapture>> AudioCapture::spawn() {
  return spawn(system_capture_facility(), core::system_clock());
}

Result<std::unique_ptr<AudioCapture>> AudioCapture::spawn(std::shared_ptr<CaptureFacility> facility,
                                                          std::shared_ptr<core::Clock> clock,
                                                          std::chrono::milliseconds reply_limit) {
  auto [sender, receiver] = core::bounded<AudioCommand>(4);
  auto shared_level = std::make_shared<std::atomic<float>>(0.0f);
  std::jthread thread;
  try {
    thread = core::spawn_named(
        "mu-audio", [receiver = std::move(receiver),
                     state = ThreadState{std::move(facility), std::move(clock), shared_level, std::nullopt}]() mutable {
          audio_thread_main(std::move(receiver), std::move(state));
        });
  } catch (const std::system_error& e) {
    return audio_error("cannot start audio thread: " + e.code().message());
  }
  std::unique_ptr<AudioCapture> capture(new AudioCapture(std::move(sender), std::move(shared_level), reply_limit));
  capture->thread_ = std::move(thread);
  return capture;
}

AudioCapture::~AudioCapture() { shutdown(); }

void AudioCapture::shutdown() {
  (void)commands_.send(AudioCommand{AudioCommand::Shutdown{}});
  if (thread_) {
    std::jthread thread = std::move(*thread_);
    thread_.reset();
    if (thread.joinable()) thread.join();
  }
}

template <class T, class Make>
Result<T> AudioCapture::request(Make make) {
  auto [reply, answer] = core::bounded<Result<T>>(1);
  if (!commands_.send(AudioCommand{make(std::move(reply))})) return audio_error("audio thread stopped");
  auto result = answer.recv_deadline(std::chrono::steady_clock::now() + reply_limit_);
  if (!result) return audio_error("audio thread did not answer");
  return std::move(*result);
}

Result<void> AudioCapture::start(std::optional<std::string> device) {
  return request<void>([&](core::Sender<Result<void>> reply) {
    return AudioCommand::Start{std::move(device), std::move(reply)};
  });
}

Result<Samples> AudioCapture::stop() {
  return request<Samples>([](core::Sender<Result<Samples>> reply) { return AudioCommand::Stop{std::move(reply)}; });
}

float AudioCapture::level() { return shared_level_->load(std::memory_order_relaxed); }

Result<Samples> AudioCapture::snapshot(std::uint64_t from) {
  return request<Samples>(
      [&](core::Sender<Result<Samples>> reply) { return AudioCommand::Snapshot{from, std::move(reply)}; });
}

Result<Samples> AudioCapture::drain() {
  return request<Samples>([](core::Sender<Result<Samples>> reply) { return AudioCommand::Drain{std::move(reply)}; });
}

}  // namespace mu::audio
