#pragma once
// The Transcriber the dictation worker uses for every phrase: the online
// service when processing is hybrid, a client exists, the phrase lasts at
// least 0.3 s and the service answered the last probe; the on-device
// recogniser otherwise and after every online failure. Online problems are
// logged (target "mu_cloud::hybrid"), never returned.
//
// Called from one thread at a time (the worker's); the probe memory has no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "mu/cloud/online.h"
#include "mu/core/clock.h"
#include "mu/core/ports.h"

namespace mu::cloud {

// Phrases shorter than this (0.3 s) always stay on the device.
inline constexpr std::size_t kMinOnlineSamples = 4'800;
// A new probe after this many whole seconds.
inline constexpr std::int64_t kProbeIntervalSecs = 20;

class HybridTranscriber final : public core::Transcriber {
 public:
  HybridTranscriber(std::unique_ptr<core::Transcriber> inner, std::shared_ptr<OnlineCell> online,
                    std::shared_ptr<core::Clock> clock = core::system_clock());

  // Online results carry the request's language (none when it has none).
  core::Result<core::Transcript> transcribe(std::span<const float> samples,
                                            const core::ModelRequest& request) override;
  // Forwarded to the on-device recogniser.
  core::Result<void> load(const core::ModelRequest& request) override;
  std::optional<core::Duration> unload_idle(std::uint64_t idle_secs) override;

 private:
  bool reachable_now(const CloudClient& client);

  std::unique_ptr<core::Transcriber> inner_;
  std::shared_ptr<OnlineCell> online_;
  std::shared_ptr<core::Clock> clock_;
  std::optional<core::Instant> last_probe_;  // absent at start and after a failed request
  bool reachable_ = false;
};

}  // namespace mu::cloud
