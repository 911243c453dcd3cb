/*
 * Turns a facility's endpoints into a device list and a device id text back into an endpoint. An
 * id text is the host name, a colon and the endpoint's own id, so device_id_text and
 * parse_device_id must stay inverse to each other. Render endpoints are listed after the
 * microphones under a prefixed id, and find_endpoint does not strip that prefix.
 */
#include "mu/audio/devices.h"

#include <algorithm>

namespace mu::audio {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::optional<std::string> device_id_text(const CaptureFacility& facility, const Endpoint& endpoint) {
  if (!endpoint.id) return std::nullopt;
  return facility.host_name() + ":" + *endpoint.id;
}

std::optional<std::string_view> parse_device_id(const CaptureFacility& facility, std::string_view text) {
  // Splits at the first colon, so an endpoint id may contain colons itself: "pulse:a:b" gives the
  // id "a:b". The result is a view into text and must not outlive it.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!equal_ignoring_case(text.substr(0, colon), facility.host_name())) return std::nullopt;
  return text.substr(colon + 1);
}

std::optional<Endpoint> find_endpoint(CaptureFacility& facility, std::string_view text) {
  const auto id = parse_device_id(facility, text);
  if (!id) return std::nullopt;
  auto endpoints = facility.endpoints();
  if (!endpoints) return std::nullopt;
  for (auto& endpoint : *endpoints) {
    if (endpoint.id && *endpoint.id == *id) return std::move(endpoint);
  }
  return std::nullopt;
}

std::vector<AudioDevice> enumerate_microphones(const CaptureFacility& facility, const std::vector<Endpoint>& endpoints,
                                               const std::optional<std::string>& default_id) {
  std::vector<AudioDevice> devices;
  for (const auto& endpoint : endpoints) {
    if (endpoint.direction != Direction::Capture) continue;
    auto id = device_id_text(facility, endpoint);
    if (!id) continue;
    // Compares whole id texts, host included; without a default nothing is marked.
    const bool is_default = default_id && *id == *default_id;
    std::string name = endpoint.name ? *endpoint.name : *id;
    // The id is moved last, because the default check and the fallback name still read it.
    devices.push_back({std::move(*id), std::move(name), is_default});
  }
  return devices;
}

std::vector<AudioDevice> enumerate_computer_audio(const CaptureFacility& facility,
                                                  const std::vector<Endpoint>& endpoints) {
  std::vector<AudioDevice> devices;
  for (const auto& endpoint : endpoints) {
    if (endpoint.direction != Direction::Render) continue;
    auto id = device_id_text(facility, endpoint);
    if (!id) continue;
    std::string name = (endpoint.name ? *endpoint.name : *id) + std::string(kComputerAudioSuffix);
    devices.push_back({std::string(kLoopbackPrefix) + *id, std::move(name), false});
  }
  return devices;
}

core::Result<std::vector<AudioDevice>> list_audio_devices(CaptureFacility& facility) {
  std::optional<std::string> default_id;
  // Having no default microphone is no error; the list then simply marks none.
  if (auto endpoint = facility.default_capture()) default_id = device_id_text(facility, *endpoint);

  auto first = facility.endpoints();
  if (!first) return core::fail(core::CoreError::audio(std::move(first.error())));
  auto devices = enumerate_microphones(facility, *first, default_id);

  // Only the first listing can fail the call. If this one fails, the microphones are still
  // returned.
  if (auto second = facility.endpoints()) {
    auto computer_audio = enumerate_computer_audio(facility, *second);
    devices.insert(devices.end(), std::make_move_iterator(computer_audio.begin()),
                   std::make_move_iterator(computer_audio.end()));
  }
  return devices;
}

core::Result<std::vector<AudioDevice>> list_audio_devices() {
  auto facility = system_capture_facility();
  return list_audio_devices(*facility);
}

}  // namespace mu::audio
