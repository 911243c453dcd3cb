#pragma once
// A scriptable capture facility: the test lists the endpoints, names the
// defaults, scripts failures, and drives the running stream's callbacks with
// raw buffers in any sample format.

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mu/audio/capture_facility.h"

namespace mu::audio::testing {

struct FakeEndpoint {
  Direction direction = Direction::Capture;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::expected<StreamConfig, std::string> input_config = std::unexpected(std::string("the device does not support input"));
  std::expected<StreamConfig, std::string> output_config =
      std::unexpected(std::string("the device does not support output"));
  std::optional<std::string> open_error;  // open_input refuses with this text
  std::optional<std::string> play_error;  // play refuses with this text
};

inline FakeEndpoint fake_microphone(std::string id, std::string name, StreamConfig config) {
  FakeEndpoint e;
  e.direction = Direction::Capture;
  e.id = std::move(id);
  e.name = std::move(name);
  e.input_config = config;
  return e;
}

inline FakeEndpoint fake_speaker(std::string id, std::string name, StreamConfig config) {
  FakeEndpoint e;
  e.direction = Direction::Render;
  e.id = std::move(id);
  e.name = std::move(name);
  e.output_config = config;
  return e;
}

class FakeFacility final : public CaptureFacility {
 public:
  struct Opened {
    std::size_t endpoint;  // index into endpoints
    StreamConfig config;
  };

  // Everything a test scripts or inspects; guarded by `mutex` once a capture thread runs.
  struct State {
    std::string host = "fake";
    std::vector<FakeEndpoint> endpoints;
    std::optional<std::size_t> default_capture;  // index into endpoints
    std::optional<std::size_t> default_render;
    // Enumeration n fails with enumeration_errors[n] when that holds a text.
    std::vector<std::optional<std::string>> enumeration_errors;
    int enumerations = 0;
    std::vector<Opened> opened;
    int streams_closed = 0;
  };

  std::string host_name() const override {
    std::lock_guard lock(mutex_);
    return state_.host;
  }

  std::optional<Endpoint> default_capture() override {
    std::lock_guard lock(mutex_);
    if (!state_.default_capture) return std::nullopt;
    return endpoint_at(*state_.default_capture);
  }

  std::optional<Endpoint> default_render() override {
    std::lock_guard lock(mutex_);
    if (!state_.default_render) return std::nullopt;
    return endpoint_at(*state_.default_render);
  }

  std::expected<std::vector<Endpoint>, std::string> endpoints() override {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<std::size_t>(state_.enumerations++);
    if (n < state_.enumeration_errors.size() && state_.enumeration_errors[n]) {
      return std::unexpected(*state_.enumeration_errors[n]);
    }
    std::vector<Endpoint> all;
    for (std::size_t i = 0; i < state_.endpoints.size(); ++i) all.push_back(endpoint_at(i));
    return all;
  }

  std::expected<StreamConfig, std::string> default_input_config(const Endpoint& endpoint) override {
    std::lock_guard lock(mutex_);
    return state_.endpoints.at(endpoint.key).input_config;
  }

  std::expected<StreamConfig, std::string> default_output_config(const Endpoint& endpoint) override {
    std::lock_guard lock(mutex_);
    return state_.endpoints.at(endpoint.key).output_config;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> open_input(const Endpoint& endpoint,
                                                                      const StreamConfig& config, DataCallback on_data,
                                                                      ErrorCallback on_error) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_open_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    const FakeEndpoint& e = state_.endpoints.at(endpoint.key);
    if (e.open_error) return std::unexpected(*e.open_error);
    state_.opened.push_back({endpoint.key, config});
    live_ = Live{std::move(on_data), std::move(on_error), e.play_error, false, ++next_stream_};
    return std::make_unique<Stream>(*this, next_stream_);
  }

  // Scripting and inspection, under the facility's lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }
  // Runs inside open_input before anything else, outside the lock: a test may block here.
  void on_open(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_open_ = std::move(hook);
  }

  // Hands a raw buffer to the playing stream's data callback; false when no
  // stream plays. Call from one thread at a time, like a real device thread.
  bool deliver(std::span<const std::byte> buffer) {
    std::lock_guard lock(mutex_);
    if (!live_ || !live_->playing) return false;
    live_->on_data(buffer);
    return true;
  }
  template <class T>
  bool deliver_samples(std::span<const T> samples) {
    return deliver(std::as_bytes(samples));
  }
  template <class T>
  bool deliver_samples(std::initializer_list<T> samples) {
    return deliver(std::as_bytes(std::span(samples.begin(), samples.size())));
  }
  // Reports a stream error through the error callback.
  bool fail_stream(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    live_->on_error(text);
    return true;
  }
  bool streaming() const {
    std::lock_guard lock(mutex_);
    return live_ && live_->playing;
  }

 private:
  struct Live {
    DataCallback on_data;
    ErrorCallback on_error;
    std::optional<std::string> play_error;
    bool playing = false;
    int serial = 0;
  };

  class Stream final : public InputStream {
   public:
    Stream(FakeFacility& owner, int serial) : owner_(owner), serial_(serial) {}
    ~Stream() override {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.state_.streams_closed;
      if (owner_.live_ && owner_.live_->serial == serial_) owner_.live_.reset();
    }
    std::expected<void, std::string> play() override {
      std::lock_guard lock(owner_.mutex_);
      if (!owner_.live_ || owner_.live_->serial != serial_) return std::unexpected(std::string("stream is gone"));
      if (owner_.live_->play_error) return std::unexpected(*owner_.live_->play_error);
      owner_.live_->playing = true;
      return {};
    }

   private:
    FakeFacility& owner_;
    int serial_;
  };

  Endpoint endpoint_at(std::size_t i) const {
    const FakeEndpoint& e = state_.endpoints.at(i);
    return Endpoint{i, e.direction, e.id, e.name};
  }

  mutable std::mutex mutex_;
  State state_;
  std::function<void()> on_open_;
  std::optional<Live> live_;
  int next_stream_ = 0;
};

}  // namespace mu::audio::testing
