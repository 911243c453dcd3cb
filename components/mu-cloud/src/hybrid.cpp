/*
 * Sends a recording to the online service when that is possible and otherwise to the inner
 * on-device engine. transcribe copies the client and hints from the shared cell, asks
 * reachable_now and tries the service; whatever goes wrong online ends in the inner engine, so the
 * caller does not see online errors. Loading and unloading concern the inner engine alone.
 */
#include "mu/cloud/hybrid.h"

#include <chrono>
#include <mutex>

#include "mu/core/log.h"

namespace mu::cloud {
namespace {

constexpr const char* kTarget = "mu_cloud::hybrid";

}  // namespace

HybridTranscriber::HybridTranscriber(std::unique_ptr<core::Transcriber> inner, std::shared_ptr<OnlineCell> online,
                                     std::shared_ptr<core::Clock> clock)
    : inner_(std::move(inner)), online_(std::move(online)), clock_(std::move(clock)) {}

bool HybridTranscriber::reachable_now(const CloudClient& client) {
  if (last_probe_) {
    // Both outcomes of a probe are reused until the interval is over. Whole seconds are compared,
    // so 1.9 seconds count as 1.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - *last_probe_).count();
    if (elapsed < kProbeIntervalSecs) return reachable_;
  }
  reachable_ = client.is_reachable();
  // Read after the probe, so the time a slow probe takes does not shorten the interval.
  last_probe_ = clock_->now();
  if (!reachable_) core::log::info(kTarget, "online service not reachable, using the on-device engine");
  return reachable_;
}

core::Result<core::Transcript> HybridTranscriber::transcribe(std::span<const float> samples,
                                                             const core::ModelRequest& request) {
  if (samples.size() < kMinOnlineSamples || !online_) return inner_->transcribe(samples, request);

  std::optional<CloudClient> client;
  std::vector<std::string> hint_words;
  {
    // The lock covers only the copying. Probe and upload then work on the copies, so a slow
    // network does not hold up a writer of the cell.
    std::shared_lock lock(online_->mutex);
    if (online_->state.flag && online_->state.client) {
      client = online_->state.client;
      hint_words = online_->state.hint_words;
    }
  }
  if (client && reachable_now(*client)) {
    auto text = client->transcribe(samples, request.language, hint_words);
    if (text) return core::Transcript{std::move(*text), request.language};
    core::log::warn(kTarget, "online recognition failed, using the on-device engine",
                    {{"error", text.error().display()}});
    // Forgets the probe, so the next long enough recording checks the service again instead of
    // relying on the earlier "reachable".
    last_probe_.reset();
  }
  return inner_->transcribe(samples, request);
}

core::Result<void> HybridTranscriber::load(const core::ModelRequest& request) { return inner_->load(request); }

std::optional<core::Duration> HybridTranscriber::unload_idle(std::uint64_t idle_secs) {
  return inner_->unload_idle(idle_secs);
}

}  // namespace mu::cloud
