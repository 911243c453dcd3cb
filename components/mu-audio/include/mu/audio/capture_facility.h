#pragma once
// The audio capture facility: what the program asks of the operating system's
// sound service. It lists the active endpoints, names the defaults, describes
// each endpoint's default configuration and opens input streams whose
// callbacks run on a thread of the facility's own. An input stream opened on a
// render endpoint captures what that endpoint plays (loopback).
//
// Failures carry the facility's own text; callers put their prefix in front.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mu::audio {

enum class Direction : std::uint8_t { Capture, Render };

// Interleaved sample formats a device may offer. Only I16, I32, U16 and F32 are
// recorded; the others exist so that a refusal can name them.
enum class SampleFormat : std::uint8_t {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

// "I16", "F32", "DsdU8", ...: the debug form used in log records.
std::string_view debug_name(SampleFormat format);
// "i16", "f32", "dsdu8", ...
std::string_view lower_name(SampleFormat format);
// Bytes per sample.
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;

  bool operator==(const StreamConfig&) const = default;
};

struct Endpoint {
  std::uint64_t key = 0;  // the facility's own handle; meaningless to others
  Direction direction = Direction::Capture;
  std::optional<std::string> id;    // the endpoint's own id; none when it cannot be read
  std::optional<std::string> name;  // display name; none when it cannot be described

  bool operator==(const Endpoint&) const = default;
};

// Called with a buffer of interleaved samples in the stream's format. Runs on
// the facility's stream thread: it must not allocate, lock, log or wait.
using DataCallback = std::move_only_function<void(std::span<const std::byte>)>;
// Called with the facility's text when a running stream fails.
using ErrorCallback = std::move_only_function<void(std::string_view)>;

class InputStream {
 public:
  // Stops the capture. Once the destructor returns, no callback runs any more.
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

// Usable from several threads at once.
class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;

  // The first part of every device id text ("pulse" for the Linux sound server).
  virtual std::string host_name() const = 0;
  virtual std::optional<Endpoint> default_capture() = 0;
  virtual std::optional<Endpoint> default_render() = 0;
  // Every active endpoint, capture and render alike.
  virtual std::expected<std::vector<Endpoint>, std::string> endpoints() = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config(const Endpoint& endpoint) = 0;
  // Only render endpoints have one.
  virtual std::expected<StreamConfig, std::string> default_output_config(const Endpoint& endpoint) = 0;
  // A stream in the facility's default buffer size; it delivers nothing until play().
  virtual std::expected<std::unique_ptr<InputStream>, std::string> open_input(const Endpoint& endpoint,
                                                                              const StreamConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) = 0;
};

// The machine's own facility: the Linux sound server (PulseAudio, or PipeWire's
// Pulse server), reached through the usual client environment (PULSE_SERVER ...).
// It connects on first use and again after the server went away.
std::shared_ptr<CaptureFacility> system_capture_facility();

}  // namespace mu::audio
