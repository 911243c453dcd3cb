/*
 * Builds a Platform whose members are closures over one shared FakePlatformState: the test scripts
 * failures there beforehand and reads counts and recorded arguments afterwards. Audio still goes
 * through audio_threads, over a scripted facility. The closures hold the state, or the part of it
 * they need, by shared pointer, so they may outlive the caller's own reference. Those that touch
 * its plain members lock state->mutex, while the hotkey part has a mutex of its own.
 */
#include "murmel/testing/fake_platform.h"

#include "mu/cloud/secrets.h"
#include "mu/core/identity.h"
#include "mu/core/unicode.h"

namespace murmel::testing {

namespace {

using mu::core::Result;

}  // namespace

std::shared_ptr<mu::audio::testing::FakeFacility> fake_audio_facility() {
  auto facility = std::make_shared<mu::audio::testing::FakeFacility>();
  facility->with_state([](mu::audio::testing::FakeFacility::State& s) {
    const mu::audio::StreamConfig mono{16'000, 1, mu::audio::SampleFormat::F32};
    s.endpoints.push_back(mu::audio::testing::fake_microphone("mic", "Microphone", mono));
    s.endpoints.push_back(mu::audio::testing::fake_speaker("out", "Speakers", mono));
    // These index into endpoints and so depend on the push order above: 0 is the microphone, 1 the
    // speakers.
    s.default_capture = 0;
    s.default_render = 1;
  });
  return facility;
}

Platform fake_platform(const std::shared_ptr<FakePlatformState>& state) {
  // Stored in the caller's state, so a facility the test brought is kept, and one made here can
  // still be reached by the test.
  if (!state->facility) state->facility = fake_audio_facility();
  Platform p;
  auto real_audio = audio_threads(state->facility);
  p.spawn_audio = [state, real_audio]() -> Result<std::unique_ptr<mu::core::AudioSource>> {
    int n = 0;
    {
      std::lock_guard lock(state->mutex);
      // The count rises for refused spawns too. With an error scripted for 1 alone, the first call
      // gets n = 0 and real audio, the second n = 1 and the error, the third n = 2 and real audio.
      n = state->audio_spawns++;
      if (auto it = state->fail_audio.find(n); it != state->fail_audio.end()) return std::unexpected(it->second);
    }
    return real_audio();
  };
  p.make_inserter = [state](const InserterTuning& tuning) -> std::unique_ptr<mu::core::TextInserter> {
    std::lock_guard lock(state->mutex);
    state->inserter_tunings.push_back(tuning);
    return std::make_unique<mu::core::testing::RecordingInserter>(state->inserter);
  };
  p.start_hotkey = [hotkey = state->hotkey](const mu::core::KeyCombo& combo) -> Result<std::unique_ptr<HotkeyHandle>> {
    std::lock_guard lock(hotkey->mutex);
    hotkey->starts.push_back(combo);
    if (hotkey->fail_start) return std::unexpected(*hotkey->fail_start);
    auto [sender, receiver] = mu::core::make_channel<mu::core::HotkeyEvent>(std::nullopt);
    hotkey->sender = std::move(sender);
    // Lowered again by the FakeHotkey destructor. A refused start has returned above, so it is
    // listed in starts but not counted here.
    ++hotkey->running;
    return std::unique_ptr<HotkeyHandle>(std::make_unique<FakeHotkey>(hotkey, std::move(receiver)));
  };
  p.make_labeller = [labeller = state->labeller](const std::filesystem::path&, std::vector<mu::asr::ModelEntry>) {
    return std::unique_ptr<mu::core::SpeakerLabeller>(
        std::make_unique<mu::core::testing::FakeSpeakerLabeller>(labeller));
  };
  p.credentials = std::make_shared<FakeCredentials>(state->credentials);
  p.engine_loader = state->engines;

  p.online.hybrid = [](std::unique_ptr<mu::core::Transcriber> local, std::shared_ptr<OnlineCell>) {
    return local;
  };
  p.online.make_client = [](const std::optional<std::string>& key, const mu::core::CloudSettings& cloud,
                            const std::shared_ptr<mu::store::Database>&) -> std::shared_ptr<CloudClient> {
    if (!key || key->empty()) return nullptr;
    return std::make_shared<FakeCloudClient>(*key, cloud);
  };
  p.online.refresh = [state, make = p.online.make_client](OnlineCell& online, const mu::core::Settings& settings,
                                                          const std::optional<std::string>& key,
                                                          const std::shared_ptr<mu::store::Database>& store) {
    // The next state is built without a lock and moved in whole under online.mutex, so a reader
    // holding that mutex sees the old state or the new one, not a mix. A dictionary that cannot be
    // listed leaves the hints empty.
    OnlineState next;
    if (settings.cloud.send_dictionary_hints && store) {
      if (auto entries = store->list_dictionary()) {
        for (auto& e : *entries) next.hint_words.push_back(e.written);
      }
    }
    next.hybrid = settings.processing == mu::core::Processing::Hybrid;
    next.client = make(key, settings.cloud, store);
    {
      std::unique_lock lock(online.mutex);
      online.state = std::move(next);
    }
    std::lock_guard lock(state->mutex);
    ++state->refreshes;
  };
  p.online.load_api_key = [](CredentialStore& store) -> std::optional<std::string> {
    auto key = store.read(mu::core::kAppIdentifier, mu::cloud::kApiKeyUser);
    // A failed read, a missing entry and a blank key give the same answer, no key. A key that
    // passes is returned as stored, not trimmed.
    if (!key || !*key || mu::core::trim_whitespace(**key).empty()) return std::nullopt;
    return **key;
  };
  p.online.delete_api_key = [](CredentialStore& store) -> std::expected<void, std::string> {
    auto removed = store.remove(mu::core::kAppIdentifier, mu::cloud::kApiKeyUser);
    if (!removed) return std::unexpected("cannot remove the stored key: " + removed.error());
    return {};
  };
  p.online.check_service_address = [state](std::string_view address) -> std::expected<std::string, std::string> {
    std::lock_guard lock(state->mutex);
    state->checked_addresses.emplace_back(address);
    // Looked up as given, before trimming, so the script must hold the exact text the caller
    // passes.
    if (auto it = state->refused_addresses.find(std::string(address)); it != state->refused_addresses.end()) {
      return std::unexpected(it->second);
    }
    // " host// " becomes "host"; an address of slashes alone becomes empty and is still accepted.
    std::string normal = mu::core::trim_whitespace(address);
    while (!normal.empty() && normal.back() == '/') normal.pop_back();
    return normal;
  };
  return p;
}

}  // namespace murmel::testing
