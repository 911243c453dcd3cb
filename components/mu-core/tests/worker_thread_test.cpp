// The worker's thread and handle. These run the real "mu-dictation" thread;
// waits are on events or on the handle, with generous bounds.

#include "mu/core/worker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

#include "mu/core/testing/core_driver.h"
#include "mu/core/testing/fake_ports.h"
#include "mu/core/testing/log_capture.h"

namespace mu::core {
namespace {

using namespace std::chrono_literals;
using testing::FakePorts;
using testing::LogCapture;

// A wait ends as soon as its event arrives, so a passing run does not spend this time; only a
// failing one does.
constexpr auto kBound = 20s;

// Receives until `wanted` holds for an event; false when the bound ran out or
// the worker went away first.
template <class Pred>
bool receive_until(Receiver<CoreEvent>& events, Pred wanted) {
  // Fixed once before the loop, so a steady stream of unwanted events cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (auto e = events.recv_deadline(deadline)) {
    if (wanted(*e)) return true;
  }
  return false;
}

// std::get_if gives null for an event of another type, which therefore counts as no match.
bool is_state(const CoreEvent& e, SessionState s) {
  const auto* state = std::get_if<event::State>(&e);
  return state && state->state == s;
}

// Waits until the worker thread has gone: its end of the event channel closes.
bool wait_until_gone(Receiver<CoreEvent>& events) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    auto e = events.recv_deadline(deadline);
    // Events still queued are read and dropped on the way. Running out of time also ends the loop,
    // but returns false.
    if (!e) return e.error() == RecvTimeoutError::Disconnected;
  }
}

TEST(DictationWorkerThread, DictatesAndStopsOnDestruction) {
  LogCapture logs;
  FakePorts fakes;
  fakes.microphone->on_start = [](testing::FakeAudioSource::State& s) { s.recording.assign(8000, 0.3f); };
  // Declared outside the block so that it outlives the worker; otherwise nothing would be left to
  // see the channel close.
  Receiver<CoreEvent> events;
  {
    auto worker = DictationWorker::spawn(Settings{}, fakes.make());
    ASSERT_TRUE(worker.has_value());
    events = worker->events();
    ASSERT_TRUE(worker->hotkey(HotkeyEvent::Pressed).has_value());
    ASSERT_TRUE(worker->hotkey(HotkeyEvent::Released).has_value());
    // The dictation must finish before the block ends, since destroying a worker that is still
    // recording discards the recording.
    ASSERT_TRUE(receive_until(events, [](const CoreEvent& e) { return std::holds_alternative<event::Done>(e); }));
  }
  EXPECT_TRUE(wait_until_gone(events));
  EXPECT_EQ(fakes.inserter->texts, std::vector<std::string>{"text"});
  const auto started = logs.find("dictation worker started", "mu_core::runtime");
  ASSERT_EQ(started.size(), 1u);
  // The thread name shows that the message was logged on the worker's own thread and not by the
  // caller of spawn().
  EXPECT_EQ(started[0].thread, "mu-dictation");
  EXPECT_TRUE(logs.has("dictation worker stopped", "mu_core::runtime"));
}

TEST(DictationWorkerThread, DestroyingWhileRecordingDiscardsWithoutEvents) {
  FakePorts fakes;
  Receiver<CoreEvent> events;
  {
    auto worker = DictationWorker::spawn(Settings{}, fakes.make());
    ASSERT_TRUE(worker.has_value());
    events = worker->events();
    ASSERT_TRUE(worker->hotkey(HotkeyEvent::Pressed).has_value());
    // This takes the Recording event off the channel, so the drain after the block sees only what
    // came later. No release is sent, so the worker is destroyed in the middle of a recording.
    ASSERT_TRUE(receive_until(events, [](const CoreEvent& e) { return is_state(e, SessionState::Recording); }));
  }
  while (auto e = events.try_recv()) EXPECT_TRUE(std::holds_alternative<event::Level>(*e));
  // Exactly one stop: destruction has to stop the microphone, and must not do so twice.
  EXPECT_EQ(fakes.microphone->stops, 1);
  EXPECT_FALSE(fakes.microphone->is_running());
}

TEST(DictationWorkerThread, OperationsAfterAFatalErrorReturnStopped) {
  LogCapture logs;
  FakePorts fakes;
  fakes.microphone->on_start = [](testing::FakeAudioSource::State& s) { s.recording.assign(8000, 0.3f); };
  // The exception is thrown while the released dictation is being cleaned, and it ends the worker
  // thread while the handle lives on.
  fakes.cleaner->script = [](std::string_view, const CleanRequest&) -> std::string {
    throw std::runtime_error("cleaner bug");
  };
  auto worker = DictationWorker::spawn(Settings{}, fakes.make());
  ASSERT_TRUE(worker.has_value());
  auto events = worker->events();
  ASSERT_TRUE(worker->hotkey(HotkeyEvent::Pressed).has_value());
  ASSERT_TRUE(worker->hotkey(HotkeyEvent::Released).has_value());
  // Without this wait the calls below could reach a worker that has not failed yet and be
  // accepted.
  ASSERT_TRUE(wait_until_gone(events));

  const CoreError stopped = CoreError::stopped();
  EXPECT_EQ(worker->hotkey(HotkeyEvent::Pressed), Result<void>(fail(stopped)));
  EXPECT_EQ(worker->update_settings(Settings{}), Result<void>(fail(stopped)));
  EXPECT_EQ(worker->reload_model(), Result<void>(fail(stopped)));
  EXPECT_EQ(worker->stop_meeting(), Result<void>(fail(stopped)));
  EXPECT_EQ(worker->start_meeting("x"), Result<std::int64_t>(fail(stopped)));
  // The thread is already gone here, yet nothing has been logged: the failure is reported by
  // shutdown(), not at the moment it happens.
  EXPECT_FALSE(logs.has("dictation worker panicked"));
  worker->shutdown();
  const auto panicked = logs.find("dictation worker panicked", "mu_core::runtime");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0].level, log::Level::Error);
  // The record carries no fields, so the exception's text, "cleaner bug", is not passed on in one.
  EXPECT_TRUE(panicked[0].fields.empty());
}

TEST(DictationWorkerThread, StartMeetingRepliesWithTheId) {
  FakePorts fakes;
  auto worker = DictationWorker::spawn(Settings{}, fakes.make());
  ASSERT_TRUE(worker.has_value());
  auto events = worker->events();
  // The first meeting gets id 1. It is still running at the second call, which is therefore
  // refused with a config error instead of a second id.
  EXPECT_EQ(worker->start_meeting("Weekly"), Result<std::int64_t>(1));
  EXPECT_EQ(worker->start_meeting("Again"),
            Result<std::int64_t>(fail(CoreError::config("finish the current dictation before starting a meeting"))));
  ASSERT_TRUE(worker->stop_meeting().has_value());
  EXPECT_TRUE(receive_until(events, [](const CoreEvent& e) { return std::holds_alternative<event::MeetingEnded>(e); }));
}

// The worker is busy loading a model while the caller's wait runs out: the
// caller gets Stopped and the worker, once free, starts no meeting.
TEST(DictationWorkerThread, StartMeetingThatTimesOutStartsNothing) {
  LogCapture logs;
  FakePorts fakes;
  std::promise<void> release;
  // A shared future can be copied into the lambda, and once the promise is fulfilled later waits
  // return at once.
  auto released = release.get_future().share();
  fakes.transcriber->on_load = [released] { released.wait(); };
  {
    auto worker = DictationWorker::spawn(Settings{}, fakes.make(), WorkerOptions{.meeting_reply_wait = 20ms});
    ASSERT_TRUE(worker.has_value());
    // Queued ahead of the meeting request, this load keeps the worker in on_load, so the 20 ms run
    // out before the request is looked at.
    ASSERT_TRUE(worker->reload_model().has_value());
    EXPECT_EQ(worker->start_meeting("Too late"), Result<std::int64_t>(fail(CoreError::stopped())));
    // Has to come before the block ends, because the worker is still held in on_load and could not
    // finish otherwise.
    release.set_value();
  }
  EXPECT_TRUE(fakes.meetings->opened.empty());
  EXPECT_TRUE(fakes.microphone->starts.empty());
  EXPECT_TRUE(logs.has("meeting request expired; nothing started", "mu_core::runtime::meeting"));
}

// The reply arrives after the caller's wait ran out but before the caller
// left the reply channel: the caller still gets Stopped and ends the meeting.
TEST(DictationWorkerThread, StartMeetingReplyAfterTheWaitEndsTheMeeting) {
  LogCapture logs;
  FakePorts fakes;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Can be fulfilled only once: a third load would make set_value() throw, so the test relies on
  // exactly two.
  std::promise<void> second_load;
  auto second_loaded = second_load.get_future();
  std::atomic<int> loads{0};
  // The first load holds the worker until the caller's wait is over.
  fakes.transcriber->on_load = [&loads, released, &second_load] {
    // fetch_add returns the count before the addition: the first load sees 0 and waits, the second
    // sees 1 and signals.
    if (loads.fetch_add(1) == 0) {
      released.wait();
    } else {
      second_load.set_value();
    }
  };
  // The callback needs the worker, but the options must exist before spawn(). The pointer is
  // filled in after spawn() and before start_meeting(), whose expired wait runs the callback.
  DictationWorker* handle = nullptr;
  WorkerOptions options;
  options.meeting_reply_wait = 1ms;
  options.on_reply_timeout = [&] {
    // The model reload queued behind the StartMeeting runs only once the worker
    // has sent its reply.
    release.set_value();
    (void)handle->reload_model();
    // Holds the caller between the end of its wait and its leaving the reply channel, until the
    // second load proves that the reply was sent.
    second_loaded.wait();
  };
  {
    auto worker = DictationWorker::spawn(Settings{}, fakes.make(), options);
    ASSERT_TRUE(worker.has_value());
    handle = &*worker;
    auto events = worker->events();
    ASSERT_TRUE(worker->reload_model().has_value());
    EXPECT_EQ(worker->start_meeting("Late"), Result<std::int64_t>(fail(CoreError::stopped())));
    EXPECT_TRUE(
        receive_until(events, [](const CoreEvent& e) { return std::holds_alternative<event::MeetingEnded>(e); }));
  }
  // Unlike in the test before, the meeting really was opened, so it must also be closed, under its
  // id 1.
  EXPECT_EQ(fakes.meetings->opened, std::vector<std::string>{"Late"});
  ASSERT_EQ(fakes.meetings->closed.size(), 1u);
  EXPECT_EQ(fakes.meetings->closed[0].first, 1);
  EXPECT_TRUE(logs.has("meeting reply came too late; ending the meeting", "mu_core::runtime::meeting"));
  // This other message must be absent, because the reply did reach the channel while the caller
  // still held it.
  EXPECT_FALSE(logs.has("meeting reply not delivered; ending the meeting"));
}

// A model loaded before the worker starts and due for release at a moment of
// the steady clock; the release fulfils the promise.
class DueTranscriber final : public Transcriber {
 public:
  DueTranscriber(std::chrono::steady_clock::time_point due, std::promise<void> released)
      : due_(due), released_(std::move(released)) {}
  Result<Transcript> transcribe(std::span<const float>, const ModelRequest&) override {
    return Transcript{"", std::nullopt};
  }
  Result<void> load(const ModelRequest&) override { return {}; }
  // Returns the time left until the release, or none when there is nothing to wait for. Asked 30
  // ms into a 100 ms delay, it answers 70 ms; asked at or after the due time, it releases.
  std::optional<Duration> unload_idle(std::uint64_t) override {
    if (!loaded_) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now < due_) return due_ - now;
    // Cleared so that later calls return early; fulfilling the promise a second time would throw.
    loaded_ = false;
    released_.set_value();
    return std::nullopt;
  }

 private:
  std::chrono::steady_clock::time_point due_;
  std::promise<void> released_;
  bool loaded_ = true;
};

// No request follows spawn(), so the release can come only from the worker waking by itself after
// the time unload_idle() gave it.
TEST(DictationWorkerThread, IdleWorkerWakesUnaskedToReleaseTheModelWhenDue) {
  FakePorts fakes;
  std::promise<void> released;
  // Taken before the promise is moved into the transcriber, since a moved-from promise has no
  // shared state left.
  auto done = released.get_future();
  EnginePorts ports = fakes.make();
  ports.transcriber = std::make_unique<DueTranscriber>(std::chrono::steady_clock::now() + 100ms, std::move(released));
  auto worker = DictationWorker::spawn(Settings{}, std::move(ports));
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST(DictationWorkerThread, SpawnRefusesMissingRequiredPorts) {
  FakePorts fakes;
  EnginePorts ports = fakes.make();
  // With one port empty, spawn() must return a config error instead of a worker.
  ports.inserter.reset();
  auto worker = DictationWorker::spawn(Settings{}, std::move(ports));
  ASSERT_FALSE(worker.has_value());
  EXPECT_EQ(worker.error().kind, CoreError::Kind::Config);
}

}  // namespace
}  // namespace mu::core
