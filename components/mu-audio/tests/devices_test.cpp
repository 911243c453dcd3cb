/*
 * Checks how endpoints reported by a capture facility become the device list, and how a device
 * id's text leads back to an endpoint. Both tests load a FakeFacility through with_state before
 * calling the code under test, so no sound server is needed. The listing test compares whole
 * results, which pins order, names, default flags and error text together.
 */
#include "mu/audio/devices.h"

#include <gtest/gtest.h>

#include "mu/audio/testing/fake_facility.h"

namespace mu::audio {
namespace {

using testing::fake_microphone;
using testing::fake_speaker;
using testing::FakeEndpoint;
using testing::FakeFacility;

constexpr StreamConfig kConfig{48000, 2, SampleFormat::F32};

// Takes its argument by value, so the caller's endpoint keeps its name and can be reused in other
// rows.
FakeEndpoint nameless(FakeEndpoint e) {
  e.name.reset();
  return e;
}
FakeEndpoint idless(FakeEndpoint e) {
  e.id.reset();
  return e;
}

struct Machine {
  const char* what;
  std::vector<FakeEndpoint> endpoints;
  // Both defaults are positions in `endpoints`, not in the expected list: with {speaker, mic,
  // mic2}, a 2 marks mic2, which is listed second.
  std::optional<std::size_t> default_capture;
  std::optional<std::size_t> default_render;
  // One entry per enumeration, in call order. An empty optional lets that enumeration succeed, so
  // {nullopt, "server gone"} fails just the second.
  std::vector<std::optional<std::string>> enumeration_errors;
  core::Result<std::vector<AudioDevice>> expected;
};

TEST(ListAudioDevices, MachineSetUps) {
  const auto mic = fake_microphone("mic-a", "Desk Mic", kConfig);
  const auto mic2 = fake_microphone("mic-b", "Headset Mic", kConfig);
  const auto speaker = fake_speaker("out-a", "Speakers", kConfig);
  const auto speaker2 = fake_speaker("out-b", "HDMI", kConfig);
  // Microphones are expected before outputs, whatever the endpoint order. An output keeps a false
  // flag even when default_render points at it.
  const std::vector<Machine> machines = {
      {"one microphone and one speaker", {mic, speaker}, 0, 1, {},
       std::vector<AudioDevice>{{"fake:mic-a", "Desk Mic", true},
                                {"loopback:fake:out-a", "Speakers (computer audio)", false}}},
      {"no capture endpoint", {speaker, speaker2}, std::nullopt, 0, {},
       std::vector<AudioDevice>{{"loopback:fake:out-a", "Speakers (computer audio)", false},
                                {"loopback:fake:out-b", "HDMI (computer audio)", false}}},
      {"microphones without a default", {mic, mic2}, std::nullopt, std::nullopt, {},
       std::vector<AudioDevice>{{"fake:mic-a", "Desk Mic", false}, {"fake:mic-b", "Headset Mic", false}}},
      {"second microphone is the default, enumeration order kept", {speaker, mic, mic2}, 2, 0, {},
       std::vector<AudioDevice>{{"fake:mic-a", "Desk Mic", false},
                                {"fake:mic-b", "Headset Mic", true},
                                {"loopback:fake:out-a", "Speakers (computer audio)", false}}},
      {"nameless endpoints listed under their id text", {nameless(mic), nameless(speaker)}, 0, 1, {},
       std::vector<AudioDevice>{{"fake:mic-a", "fake:mic-a", true},
                                {"loopback:fake:out-a", "fake:out-a (computer audio)", false}}},
      {"endpoints whose id cannot be read are left out", {idless(mic), mic2, idless(speaker)}, 0, 2, {},
       std::vector<AudioDevice>{{"fake:mic-b", "Headset Mic", false}}},
      {"duplicates are kept", {mic, mic}, 0, std::nullopt, {},
       std::vector<AudioDevice>{{"fake:mic-a", "Desk Mic", true}, {"fake:mic-a", "Desk Mic", true}}},
      {"first enumeration fails", {mic, speaker}, 0, 1, {"server gone"},
       std::unexpected(core::CoreError::audio("server gone"))},
      {"second enumeration fails: microphones alone", {mic, speaker}, 0, 1, {std::nullopt, "server gone"},
       std::vector<AudioDevice>{{"fake:mic-a", "Desk Mic", true}}},
      {"nothing at all", {}, std::nullopt, std::nullopt, {}, std::vector<AudioDevice>{}},
  };
  for (const auto& m : machines) {
    // A new facility per row keeps endpoints and the enumeration count from carrying over into the
    // next row.
    FakeFacility facility;
    facility.with_state([&](FakeFacility::State& s) {
      s.endpoints = m.endpoints;
      s.default_capture = m.default_capture;
      s.default_render = m.default_render;
      s.enumeration_errors = m.enumeration_errors;
    });
    EXPECT_EQ(list_audio_devices(facility), m.expected) << m.what;
  }
}

TEST(DeviceIds, ParseAndFind) {
  FakeFacility facility;
  facility.with_state([](FakeFacility::State& s) {
    s.endpoints = {fake_microphone("mic-a", "Desk Mic", kConfig), fake_speaker("a:b", "Colons", kConfig)};
  });
  struct Case {
    std::string_view text;
    // Empty optional means the text doesn't belong to this facility; an empty string means the
    // prefix matched with nothing after it, as for "fake:".
    std::optional<std::string_view> endpoint_id;
  };
  const Case cases[] = {
      {"fake:mic-a", "mic-a"}, {"FaKe:mic-a", "mic-a"}, {"fake:", ""},      {"fake", std::nullopt},
      {"", std::nullopt},      {"other:mic-a", std::nullopt},               {"fake:a:b", "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_id(facility, c.text), c.endpoint_id) << c.text;

  // The expected keys are the endpoints' positions in the list set above. The second id contains a
  // colon itself, so only the first colon may split the text.
  EXPECT_EQ(find_endpoint(facility, "FAKE:mic-a")->key, 0u);
  EXPECT_EQ(find_endpoint(facility, "fake:a:b")->key, 1u);
  // Case is ignored in the prefix but not in the endpoint id.
  EXPECT_FALSE(find_endpoint(facility, "fake:mic-A"));
  EXPECT_FALSE(find_endpoint(facility, "fake:"));
  facility.with_state([](FakeFacility::State& s) {
    // Sized from the enumerations already made, so the next one fails too: after four, five
    // entries are needed to reach it.
    s.enumeration_errors.assign(static_cast<std::size_t>(s.enumerations) + 1, "gone");
  });
  // The endpoint is still in the state, so the empty result comes from the failed enumeration.
  EXPECT_FALSE(find_endpoint(facility, "fake:mic-a"));
}

}  // namespace
}  // namespace mu::audio
