#pragma once
// The device list offered to the user, and the device id texts that start
// requests accept. Ids are persistent (they are stored in the settings):
//   microphone:      "<host>:<endpoint id>", for example "pulse:alsa_input.usb-mic"
//   computer audio:  "loopback:" followed by an output's id text in the same form
// The host is the facility's host name, matched in any letter case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mu/audio/capture_facility.h"
#include "mu/core/error.h"

namespace mu::audio {

inline constexpr std::string_view kLoopbackPrefix = "loopback:";
inline constexpr std::string_view kComputerAudioSuffix = " (computer audio)";

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;  // only the system's default microphone

  bool operator==(const AudioDevice&) const = default;
};

// "<host>:<id>", or none when the endpoint's id cannot be read.
std::optional<std::string> device_id_text(const CaptureFacility& facility, const Endpoint& endpoint);

// The endpoint id inside a device id text: split at the first colon, the part
// before it must be the facility's host name in any letter case.
std::optional<std::string_view> parse_device_id(const CaptureFacility& facility, std::string_view text);

// The active endpoint (capture or render) whose id text is `text`; none when
// the text does not parse, nothing matches or the endpoints cannot be listed.
std::optional<Endpoint> find_endpoint(CaptureFacility& facility, std::string_view text);

// The capture endpoints of `endpoints` in order, the default one marked.
std::vector<AudioDevice> enumerate_microphones(const CaptureFacility& facility, const std::vector<Endpoint>& endpoints,
                                               const std::optional<std::string>& default_id);
// The render endpoints of `endpoints` in order, as "loopback:" entries.
std::vector<AudioDevice> enumerate_computer_audio(const CaptureFacility& facility,
                                                  const std::vector<Endpoint>& endpoints);

// Microphones, then computer-audio entries; Audio with the facility's text when
// the endpoints cannot be listed at all.
core::Result<std::vector<AudioDevice>> list_audio_devices(CaptureFacility& facility);
// The same over the machine's own facility.
core::Result<std::vector<AudioDevice>> list_audio_devices();

}  // namespace mu::audio
