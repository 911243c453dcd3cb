#pragma once
// The dictation worker: the engine's one thread "mu-dictation", the only
// caller of the engine's ports. Other threads talk to it through commands on an
// unbounded channel; it reports through events on a channel of 256 entries that
// it never waits on.
//
// WorkerCore is the worker without its thread: commands and the ends of waits
// are handed to it one at a time, and it reads time only from its Clock, so it
// can be driven step by step. DictationWorker runs a WorkerCore on its thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "mu/core/channel.h"
#include "mu/core/clock.h"
#include "mu/core/error.h"
#include "mu/core/ports.h"
#include "mu/core/settings.h"
#include "mu/core/types.h"

namespace mu::core {

inline constexpr std::size_t kEventQueueCapacity = 256;

struct WorkerState;

class WorkerCore {
 public:
  // Logs "dictation worker started"; the state is Idle.
  WorkerCore(Settings settings, EnginePorts ports, Sender<CoreEvent> events, std::shared_ptr<Clock> clock);
  ~WorkerCore();
  WorkerCore(const WorkerCore&) = delete;
  WorkerCore& operator=(const WorkerCore&) = delete;

  // How long the loop waits for the next command: 50 ms while recording or in
  // a meeting; otherwise until the idle model falls due for release, or
  // without limit (none) when no release is pending.
  std::optional<Duration> wait() const;
  // One loop iteration that received a command: handles it, then runs the tick
  // of the state that holds. Shutdown runs the shutdown steps instead and
  // returns false; the core must not be driven further.
  bool on_command(WorkerCommand command);
  // One loop iteration whose wait ran out: the tick alone.
  void on_timeout();
  // The shutdown steps: ends a meeting, discards a recording, logs
  // "dictation worker stopped". Also for a closed command channel. Runs once.
  void shutdown();

  SessionState state() const;

 private:
  void tick();

  std::unique_ptr<WorkerState> w_;
  std::optional<Duration> unload_due_;  // as the last idle tick left it
  bool stopped_ = false;
};

// For tests of the handle; the program uses the defaults.
struct WorkerOptions {
  // How long start_meeting waits for the worker's reply.
  Duration meeting_reply_wait = std::chrono::seconds(15);
  // Runs once that wait has run out, before start_meeting leaves the reply
  // channel, so that a test can have the reply arrive in between.
  std::function<void()> on_reply_timeout;
};

// The handle the application state holds. Its operations may be called from
// any thread; each only sends a command (start_meeting also waits for the
// reply). Once the worker thread has gone they return Stopped.
class DictationWorker {
 public:
  // Starts "mu-dictation" with the settings copy and the ports (the first five
  // required). Fails with Config "cannot start worker: ..." when the thread
  // cannot be created or a required port is missing.
  static Result<DictationWorker> spawn(Settings settings, EnginePorts ports, WorkerOptions options = {});

  DictationWorker(DictationWorker&& other) noexcept = default;
  DictationWorker& operator=(DictationWorker&& other) noexcept;
  DictationWorker(const DictationWorker&) = delete;
  DictationWorker& operator=(const DictationWorker&) = delete;
  // shutdown().
  ~DictationWorker();

  Result<void> hotkey(HotkeyEvent event);
  Result<void> update_settings(Settings settings);
  // Returns at once; the model loads on the worker.
  Result<void> reload_model();
  // The new meeting's id or the worker's refusal; Stopped when the worker is
  // gone or does not answer in time (the meeting is then not started, or ended
  // at once when the reply came too late).
  Result<std::int64_t> start_meeting(std::string_view title);
  Result<void> stop_meeting();
  // One more receiving end of the one event queue; each event goes to one of them.
  Receiver<CoreEvent> events() const;

  // Sends Shutdown and waits for the thread without limit. Logs "dictation
  // worker panicked" when the thread ended through an uncaught exception.
  // Does nothing the second time.
  void shutdown();

 private:
  DictationWorker() = default;
  Result<void> send(WorkerCommand command);

  Sender<WorkerCommand> commands_;
  Receiver<CoreEvent> events_;
  std::jthread thread_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  WorkerOptions options_;
};

}  // namespace mu::core
