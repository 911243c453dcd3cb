// The "mu-uia" thread: answers in time, late answers dropped by number, one
// question at a time, looks ahead, and the mapping of accessible roles and states.

#include "mu/insert/focus_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "mu/core/thread.h"

namespace mu::insert {
namespace {

using namespace std::chrono_literals;

FocusInfo numbered(int n) {
  // The answer's read_only says which read produced it.
  return FocusInfo{.password = Tristate::No, .read_only = n % 2 ? Tristate::Yes : Tristate::No, .terminal = n > 1};
}

TEST(FocusProbeThread, AnswersOnItsOwnNamedThread) {
  std::string name;
  FocusProbeThread probe([&] {
    name = std::string(core::current_thread_name());
    return [](FocusProbeThread::Look) { return numbered(1); };
  });
  EXPECT_EQ(probe.probe(2s), numbered(1));
  EXPECT_EQ(name, "mu-uia");
}

TEST(FocusProbeThread, LateAnswersAreDroppedAndReadsNeverOverlap) {
  struct Script {
    std::vector<std::chrono::milliseconds> delays;  // per read, in turn
    std::atomic<int> reads{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
  } s;
  s.delays = {600ms, 0ms, 0ms};
  FocusProbeThread probe([&] {
    return [&](FocusProbeThread::Look) {
      if (s.running.fetch_add(1) != 0) s.overlapped = true;
      const int n = s.reads.fetch_add(1);
      std::this_thread::sleep_for(s.delays[std::min<std::size_t>(n, s.delays.size() - 1)]);
      s.running.fetch_sub(1);
      return numbered(n);
    };
  });
  // The first read takes longer than its caller waits.
  EXPECT_EQ(probe.probe(100ms), std::nullopt);
  // The next question waits behind it; the first read's answer is not taken for its own.
  EXPECT_EQ(probe.probe(5s), numbered(1));
  EXPECT_EQ(probe.probe(5s), numbered(2));
  EXPECT_FALSE(s.overlapped);
}

TEST(FocusProbeThread, QuestionsQueuedBehindASlowReadAreAnsweredOnce) {
  std::atomic<int> reads{0};
  FocusProbeThread probe([&] {
    return [&](FocusProbeThread::Look) {
      const int n = reads.fetch_add(1);
      if (n == 0) std::this_thread::sleep_for(2s);
      return numbered(n);
    };
  });
  EXPECT_EQ(probe.probe(50ms), std::nullopt);
  EXPECT_EQ(probe.probe(50ms), std::nullopt);
  EXPECT_EQ(probe.probe(5s), numbered(1));
  EXPECT_EQ(reads.load(), 2);
}

TEST(FocusProbeThread, AProbeAfterALookAheadReadsAgainAndWaitsOutTheLookAhead) {
  using Look = FocusProbeThread::Look;
  std::mutex mutex;
  std::vector<Look> looks;
  std::promise<void> looking;
  FocusProbeThread probe([&] {
    return [&](Look look) {
      std::unique_lock lock(mutex);
      looks.push_back(look);
      const int n = static_cast<int>(looks.size());
      lock.unlock();
      if (n == 1) looking.set_value();
      // Together longer than the probe's wait, each well within it.
      if (n <= 2) std::this_thread::sleep_for(600ms);
      return numbered(n);
    };
  });
  probe.look_ahead();
  looking.get_future().wait();
  EXPECT_EQ(probe.probe(1s), numbered(2));
  // Without a look-ahead before it, a probe looks afresh.
  EXPECT_EQ(probe.probe(2s), numbered(3));
  std::lock_guard lock(mutex);
  EXPECT_EQ(looks, (std::vector{Look::Ahead, Look::Again, Look::Fresh}));
}

// The reader answers within its own time limit, a starved thread past it:
// the look-ahead's answer then stands for the read again that came too late.
TEST(FocusProbeThread, TheLookAheadsAnswerStandsWhenTheReadAgainComesTooLate) {
  using Look = FocusProbeThread::Look;
  const FocusInfo password{.password = Tristate::Yes, .read_only = Tristate::No, .terminal = false};
  std::promise<void> looking, late;
  const std::shared_future<void> released = late.get_future().share();
  FocusProbeThread probe([&] {
    return [&, released](Look look) {
      if (look == Look::Ahead) looking.set_value();
      if (look == Look::Again) released.wait();
      return look == Look::Ahead ? password : numbered(0);
    };
  });
  probe.look_ahead();
  looking.get_future().wait();
  EXPECT_EQ(probe.probe(50ms), password);
  late.set_value();
  // Without a look-ahead there is nothing to stand in.
  EXPECT_EQ(probe.probe(5s), numbered(0));
}

TEST(FocusProbeThread, AReaderThatCannotBeMadeGivesUndetermined) {
  FocusProbeThread probe([] { return FocusProbeThread::Reader{}; });
  EXPECT_EQ(probe.probe(2s), FocusInfo{});
}

TEST(FocusFromAccessible, RolesAndStates) {
  using enum Tristate;
  struct Case {
    std::string_view role;
    bool editable;
    bool read_only;
    FocusInfo expected;
  };
  const Case cases[] = {
      {"password text", true, false, {Yes, No, false}},
      {"password text", false, false, {Yes, Yes, false}},
      {"text", true, false, {No, No, false}},
      {"text", false, false, {No, Yes, false}},
      {"entry", false, false, {No, Yes, false}},
      {"text", true, true, {No, Yes, false}},
      {"document web", false, true, {No, Yes, false}},
      {"document web", true, false, {No, No, false}},
      {"push button", false, false, {No, Undetermined, false}},
      {"terminal", false, false, {No, Undetermined, true}},
      {"terminal", true, false, {No, No, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(focus_from_accessible(c.role, c.editable, c.read_only), c.expected) << c.role << c.editable << c.read_only;
  }
}

}  // namespace
}  // namespace mu::insert
