#pragma once
// AudioCapture: the AudioSource of the engine. Each instance owns one thread
// "mu-audio" that owns at most one capture stream and turns what the device
// delivers into a growing 16 kHz mono recording. The handle's operations are
// requests to that thread, handled one at a time in arrival order, each
// answered on a reply channel of its own; while a stream runs, the thread
// pumps the device's samples into the recording between requests at least
// every 10 ms, and with no stream it sleeps until the next request.
//
// Device texts of start(): none for the default microphone, a device id of
// devices.h, or "loopback:" (the default output) / "loopback:<id>" for what an
// output plays. Ids that cannot be found fall back to the default microphone
// with a warning. Computer-audio recordings ("loopback:" texts) are padded
// with silence while the output plays nothing, so that they stay as long as
// the wall-clock time since the start.
//
// Every failure is CoreError::Audio.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "mu/audio/capture_facility.h"
#include "mu/core/channel.h"
#include "mu/core/clock.h"
#include "mu/core/ports.h"

namespace mu::audio {

inline constexpr std::chrono::milliseconds kReplyLimit{10'000};
inline constexpr std::chrono::milliseconds kPumpInterval{10};

// What the handle sends to its thread. Every reply end is a fresh channel of one slot.
struct AudioCommand {
  struct Start {
    std::optional<std::string> device;
    core::Sender<core::Result<void>> reply;
  };
  struct Stop {
    core::Sender<core::Result<core::Samples>> reply;
  };
  struct Snapshot {
    std::uint64_t from = 0;
    core::Sender<core::Result<core::Samples>> reply;
  };
  struct Drain {
    core::Sender<core::Result<core::Samples>> reply;
  };
  struct Shutdown {};

  std::variant<Start, Stop, Snapshot, Drain, Shutdown> value;
};

class AudioCapture final : public core::AudioSource {
 public:
  // A capture thread over the machine's own facility and steady clock.
  static core::Result<std::unique_ptr<AudioCapture>> spawn();
  // reply_limit: how long a request waits for its answer.
  static core::Result<std::unique_ptr<AudioCapture>> spawn(std::shared_ptr<CaptureFacility> facility,
                                                           std::shared_ptr<core::Clock> clock,
                                                           std::chrono::milliseconds reply_limit = kReplyLimit);

  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  // Shuts the thread down.
  ~AudioCapture() override;

  core::Result<void> start(std::optional<std::string> device) override;
  core::Result<core::Samples> stop() override;
  // The last level the thread wrote; sends nothing.
  float level() override;
  core::Result<core::Samples> snapshot(std::uint64_t from) override;
  core::Result<core::Samples> drain() override;

  // Sends Shutdown and joins the thread; later requests fail with "audio thread stopped".
  void shutdown();

 private:
  AudioCapture(core::Sender<AudioCommand> commands, std::shared_ptr<std::atomic<float>> shared_level,
               std::chrono::milliseconds reply_limit);

  template <class T, class Make>
  core::Result<T> request(Make make);

  core::Sender<AudioCommand> commands_;
  std::shared_ptr<std::atomic<float>> shared_level_;
  std::optional<std::jthread> thread_;
  std::chrono::milliseconds reply_limit_;
};

}  // namespace mu::audio
