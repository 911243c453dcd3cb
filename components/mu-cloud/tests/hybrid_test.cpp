// The hybrid recogniser: when it goes online, how often it probes, and its
// fallback to the on-device recogniser (over scripted engines).

#include "mu/cloud/hybrid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud_fixture.h"
#include "mu/asr/local_transcriber.h"
#include "mu/asr/testing/fake_engine.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/core/testing/fake_clock.h"
#include "mu/core/testing/log_capture.h"

namespace mu::cloud::testing {
namespace {

using core::ModelRequest;
using core::Transcript;
using core::testing::LogCapture;
using std::chrono::seconds;

constexpr const char* kModel = "whisper-tiny-en-int8";
// These copies of the log texts tell the two fallbacks apart: the first means that the probe
// failed and no request was sent, the second that a request was sent and failed.
constexpr const char* kUnreachable = "online service not reachable, using the on-device engine";
constexpr const char* kFailed = "online recognition failed, using the on-device engine";

// Puts a HybridTranscriber over a scripted on-device engine and the loopback service. The text of
// a result shows which side answered: "hello" is the service's default reply, "fake text" the
// local engine's.
class HybridTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    catalogue_ = asr::builtin_manifest();
    folder_.install(*asr::find_model(catalogue_, kModel));
    auto inner = std::make_unique<asr::LocalTranscriber>(folder_.path(), catalogue_, 2, clock_, loader_);
    // Taken before the move, since inner is empty afterwards. The pointer stays usable only as
    // long as hybrid_ lives.
    inner_ = inner.get();
    hybrid_ = std::make_unique<HybridTranscriber>(std::move(inner), online_, clock_);
    go_online(client());
  }

  void go_online(std::optional<CloudClient> c, bool flag = true, std::vector<std::string> hints = {"Murmel"}) {
    // The recogniser reads the same cell, so the state is replaced under its mutex, just as
    // refresh_online_state does.
    std::unique_lock lock(online_->mutex);
    online_->state = OnlineState{std::move(hints), std::move(c), flag};
  }

  core::Result<Transcript> say(std::size_t samples, std::optional<std::string> language = "de") {
    return hybrid_->transcribe(std::vector<float>(samples, 0.1f), ModelRequest{kModel, std::move(language)});
  }

  CloudClient closed_client() const {
    return CloudClient("https://127.0.0.1:" + std::to_string(closed_port()) + "/v1", "k", "a", "l", sink, options);
  }

  asr::testing::ModelFolder folder_;
  std::vector<asr::ModelEntry> catalogue_;
  std::shared_ptr<core::testing::FakeClock> clock_ = std::make_shared<core::testing::FakeClock>();
  std::shared_ptr<asr::testing::FakeEngineLoader> loader_ = std::make_shared<asr::testing::FakeEngineLoader>();
  std::shared_ptr<OnlineCell> online_ = std::make_shared<OnlineCell>();
  asr::LocalTranscriber* inner_ = nullptr;
  std::unique_ptr<HybridTranscriber> hybrid_;
};

// 4800 samples at 16000 Hz are 0.3 s; one sample fewer stays on the device.
TEST_F(HybridTest, OnlyPhrasesOfAtLeast4800SamplesGoOnline) {
  EXPECT_EQ(say(4799), (Transcript{"fake text", std::nullopt}));
  EXPECT_TRUE(server->requests().empty());
  // An online transcript carries the language that was asked for, or none; the local one above has
  // none although "de" was requested.
  EXPECT_EQ(say(4800), (Transcript{"hello", "de"}));
  EXPECT_EQ(say(4800, std::nullopt), (Transcript{"hello", std::nullopt}));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("Names and terms: Murmel"), std::string::npos);
  EXPECT_NE(requests[0].body.find("name=\"language\""), std::string::npos);
  EXPECT_EQ(requests[1].body.find("name=\"language\""), std::string::npos);
  // Only the 4799-sample phrase reached the local engine.
  EXPECT_EQ(loader_->script->recognised, 1u);
}

TEST_F(HybridTest, LocalProcessingOrNoClientNeverProbesOrSends) {
  LogCapture logs;
  for (int round = 0; round < 2; ++round) {
    // The client of round 0 points to a closed port, so a probe would leave the kUnreachable
    // warning that is ruled out below.
    if (round == 0) go_online(closed_client(), /*flag=*/false);
    if (round == 1) go_online(std::nullopt, /*flag=*/true);
    EXPECT_EQ(say(16000), (Transcript{"fake text", std::nullopt}));
  }
  EXPECT_FALSE(logs.has(kUnreachable));
  EXPECT_TRUE(sink->receipts().empty());
}

TEST_F(HybridTest, AnUnreachableServiceIsProbedOncePerTwentySeconds) {
  go_online(closed_client());
  LogCapture logs;
  EXPECT_EQ(say(16000)->text, "fake text");
  EXPECT_EQ(logs.find(kUnreachable, "mu_cloud::hybrid").size(), 1u);
  clock_->advance(seconds(19));
  EXPECT_EQ(say(16000)->text, "fake text");
  // 19.999 s after the probe its result still holds; the next millisecond completes the 20 s and a
  // new probe runs.
  clock_->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(say(16000)->text, "fake text");
  EXPECT_EQ(logs.find(kUnreachable).size(), 1u);
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(say(16000)->text, "fake text");
  EXPECT_EQ(logs.find(kUnreachable).size(), 2u);
  // All four phrases were recognised on the device, whether or not a probe ran first.
  EXPECT_EQ(loader_->script->recognised, 4u);
  // A probe is no request, so it leaves no receipt.
  EXPECT_TRUE(sink->receipts().empty());
}

// A failed request discards the remembered "reachable" result, so the next phrase probes again
// instead of waiting out the 20 s.
TEST_F(HybridTest, AFailedRequestFallsBackAndProbesAgainAtOnce) {
  answer([](const ServerRequest&, int) { return json_reply("{}", 500); });
  LogCapture logs;
  EXPECT_EQ(say(16000), (Transcript{"fake text", std::nullopt}));
  const auto warnings = logs.find(kFailed, "mu_cloud::hybrid");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].field_text("error"), "transcription failed: online service: the service answered 500");
  EXPECT_EQ(sink->receipts().size(), 1u);

  // The service goes away: one second later the phrase probes again.
  server.reset();
  clock_->advance(seconds(1));
  EXPECT_EQ(say(16000)->text, "fake text");
  EXPECT_EQ(logs.find(kUnreachable).size(), 1u);
  // Still the one receipt from the first phrase: the failed probe kept the second one from being
  // sent.
  EXPECT_EQ(sink->receipts().size(), 1u);
}

TEST_F(HybridTest, AReachableServiceIsNotProbedAgainWithinTwentySeconds) {
  ASSERT_EQ(say(16000)->text, "hello");
  // Gone without a failed request: the remembered probe still says reachable.
  server.reset();
  LogCapture logs;
  // Well within the 20 s, so the phrase goes straight to a request that fails, and the log shows
  // kFailed without kUnreachable.
  clock_->advance(seconds(5));
  EXPECT_EQ(say(16000)->text, "fake text");  // the request fails
  EXPECT_TRUE(logs.has(kFailed));
  EXPECT_FALSE(logs.has(kUnreachable));
}

TEST_F(HybridTest, OnDeviceErrorsComeBackUnchanged) {
  go_online(std::nullopt);
  // Without a client only the local engine is left, so its failure has nothing to fall back on and
  // must reach the caller.
  loader_->fail_with = "broken";
  auto result = say(16000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, core::CoreError::Kind::Model);
}

TEST_F(HybridTest, LoadAndUnloadAreForwarded) {
  ASSERT_TRUE(hybrid_->load(ModelRequest{kModel, std::nullopt}));
  ASSERT_NE(inner_->loaded(), nullptr);
  EXPECT_EQ(inner_->loaded()->model_id, kModel);
  EXPECT_FALSE(hybrid_->load(ModelRequest{"no-such-model", std::nullopt}));
  ASSERT_TRUE(hybrid_->load(ModelRequest{kModel, std::nullopt}));
  clock_->advance(seconds(20));
  // The model has been idle for 20 of the 60 seconds, so the call returns the 40 s that remain.
  EXPECT_EQ(hybrid_->unload_idle(60), core::Duration(seconds(40)));  // when it falls due, too
  clock_->advance(seconds(41));
  // Now 61 s idle: the model is unloaded, and with nothing left to wait for there is no duration.
  EXPECT_EQ(hybrid_->unload_idle(60), std::nullopt);
  EXPECT_EQ(inner_->loaded(), nullptr);
}

// The shell replaces the state while the worker reads it.
TEST_F(HybridTest, StateMayBeReplacedWhileRecognising) {
  go_online(std::nullopt);
  std::atomic<bool> done{false};
  std::thread shell([&] {
    // Switches between no client and an unreachable one, so each phrase ends in the local text
    // whichever state it meets.
    for (int i = 0; !done; ++i) go_online(i % 2 ? std::optional<CloudClient>(closed_client()) : std::nullopt);
  });
  for (int i = 0; i < 30; ++i) {
    // 20 s per round make any remembered probe expire, so a phrase that finds a client has to
    // probe and use it while the other thread replaces the state.
    clock_->advance(seconds(20));
    EXPECT_EQ(say(4800)->text, "fake text");
  }
  // Must be set before the join, as the other thread loops until it sees it.
  done = true;
  shell.join();
}

}  // namespace
}  // namespace mu::cloud::testing
