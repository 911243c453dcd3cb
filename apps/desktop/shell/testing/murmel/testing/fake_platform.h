#pragma once
// Fakes of the platform record's seams, with their shared state for the test
// to script and inspect. The audio threads are the real AudioCapture over the
// scripted capture facility; the recogniser is the real LocalTranscriber over
// scripted engines.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mu/asr/testing/fake_engine.h"
#include "mu/audio/capture.h"
#include "mu/audio/testing/fake_facility.h"
#include "mu/core/testing/fake_ports.h"
#include "mu/store/database.h"
#include "murmel/platform.h"

namespace murmel::testing {

class FakeHotkey final : public HotkeyHandle {
 public:
  struct State {
    std::mutex mutex;
    std::optional<mu::core::CoreError> fail_start;
    std::vector<mu::core::KeyCombo> starts;
    std::vector<mu::core::KeyCombo> combos;  // set_combo calls
    int running = 0;                         // handles alive
    mu::core::Sender<mu::core::HotkeyEvent> sender;  // of the latest handle
    std::function<void()> on_stop;  // runs when a handle is destroyed, outside the lock

    int live() {
      std::lock_guard lock(mutex);
      return running;
    }
  };

  FakeHotkey(std::shared_ptr<State> state, mu::core::Receiver<mu::core::HotkeyEvent> events)
      : state_(std::move(state)), events_(std::move(events)) {}
  ~FakeHotkey() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->on_stop;
    }
    if (hook) hook();
    std::lock_guard lock(state_->mutex);
    --state_->running;
    state_->sender = {};
  }
  mu::core::Receiver<mu::core::HotkeyEvent> events() override { return events_; }
  void set_combo(const mu::core::KeyCombo& combo) override {
    std::lock_guard lock(state_->mutex);
    state_->combos.push_back(combo);
  }

 private:
  std::shared_ptr<State> state_;
  mu::core::Receiver<mu::core::HotkeyEvent> events_;
};

class FakeCredentials final : public CredentialStore {
 public:
  struct State {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> entries;
    std::optional<std::string> fail;  // every operation fails with this text
    std::vector<std::string> calls;   // "read user", "write user", "remove user"
  };

  explicit FakeCredentials(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view user) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("read " + std::string(user));
    if (state_->fail) return std::unexpected(*state_->fail);
    auto it = state_->entries.find({std::string(service), std::string(user)});
    if (it == state_->entries.end()) return std::optional<std::string>{};
    return it->second;
  }
  std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("write " + std::string(user));
    if (state_->fail) return std::unexpected(*state_->fail);
    state_->entries[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("remove " + std::string(user));
    if (state_->fail) return std::unexpected(*state_->fail);
    state_->entries.erase({std::string(service), std::string(user)});
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

// A client that remembers what it was made from.
class FakeCloudClient final : public CloudClient {
 public:
  FakeCloudClient(std::string key, mu::core::CloudSettings cloud) : key(std::move(key)), cloud(std::move(cloud)) {}
  mu::core::Result<void> test_connection() override { return {}; }
  std::string key;
  mu::core::CloudSettings cloud;
};

// Everything the fakes share with the test.
struct FakePlatformState {
  std::shared_ptr<mu::audio::testing::FakeFacility> facility;
  // Audio spawn n (0 = microphone, 1 = computer audio) fails with this error.
  std::map<int, mu::core::CoreError> fail_audio;
  int audio_spawns = 0;
  std::shared_ptr<mu::core::testing::RecordingInserter::State> inserter =
      std::make_shared<mu::core::testing::RecordingInserter::State>();
  std::vector<InserterTuning> inserter_tunings;
  std::shared_ptr<FakeHotkey::State> hotkey = std::make_shared<FakeHotkey::State>();
  std::shared_ptr<FakeCredentials::State> credentials = std::make_shared<FakeCredentials::State>();
  std::shared_ptr<mu::core::testing::FakeSpeakerLabeller::State> labeller =
      std::make_shared<mu::core::testing::FakeSpeakerLabeller::State>();
  std::shared_ptr<mu::asr::testing::FakeEngineLoader> engines = std::make_shared<mu::asr::testing::FakeEngineLoader>();
  // Addresses check_service_address refuses, with their texts; every other
  // address passes trimmed of blanks and trailing "/".
  std::map<std::string, std::string> refused_addresses;
  std::vector<std::string> checked_addresses;
  int refreshes = 0;
  std::mutex mutex;
};

// The platform record over the fakes of `state`. Not thread-safe to script
// while set-up runs.
Platform fake_platform(const std::shared_ptr<FakePlatformState>& state);

// A capture facility with one microphone and one speaker at 16 kHz mono.
std::shared_ptr<mu::audio::testing::FakeFacility> fake_audio_facility();

}  // namespace murmel::testing
