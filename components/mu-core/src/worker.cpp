/*
 * Runs dictation and meetings on a thread of their own. DictationWorker is the handle: its methods
 * queue commands on an unbounded channel, and events come back through a bounded one. The thread's
 * loop sleeps for as long as WorkerCore::wait allows, then passes a command to on_command or, when
 * the wait runs out, calls on_timeout. Apart from a shutdown, both end in a tick, which moves a
 * running recording or meeting along.
 */
#include "mu/core/worker.h"

#include <chrono>
#include <expected>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "mu/core/log.h"
#include "mu/core/thread.h"
#include "worker_state.h"

namespace mu::core {
namespace {

using std::chrono::milliseconds;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// In Hold mode a press starts and the release finishes; otherwise a second press finishes and the
// release in between is ignored. Cancel counts only while recording, and no key event has an
// effect during transcription, insertion or a meeting.
void handle_hotkey(WorkerState& w, HotkeyEvent event) {
  switch (w.state) {
    case SessionState::Idle:
      if (event == HotkeyEvent::Pressed) start_dictation(w);
      return;
    case SessionState::Recording: {
      if (event == HotkeyEvent::Cancel) {
        cancel_dictation(w);
        return;
      }
      const HotkeyEvent finishes = w.settings.hotkey_mode == HotkeyMode::Hold ? HotkeyEvent::Released
                                                                               : HotkeyEvent::Pressed;
      if (event == finishes) finish_dictation(w);
      return;
    }
    case SessionState::Transcribing:
    case SessionState::Inserting:
    case SessionState::Meeting:
      return;
  }
}

void reload_model(WorkerState& w) {
  // A failed load is only logged here: the session state stays and no event goes out.
  if (auto loaded = w.ports.transcriber->load(model_request(w.settings)); !loaded) {
    log::warn(kRuntimeTarget, "model warm-up failed", {{"error", loaded.error().display()}});
  }
}

void handle_start_meeting(WorkerState& w, command::StartMeeting& request) {
  Result<std::int64_t> reply =
      start_meeting(w, request.title, [&] { return !request.reply.is_disconnected(); });
  // Outcome and id are copied out first, because the reply is moved into try_send below.
  const bool opened = reply.has_value();
  const std::int64_t id = reply.value_or(0);
  if (!request.reply.try_send(std::move(reply)) && opened) {
    // The requester gave up while the meeting was being opened; nobody asked for it any more.
    log::warn(kMeetingTarget, "meeting reply not delivered; ending the meeting", {{"meeting", id}});
    end_meeting(w);
  }
}

// A command, or why none came: the wait ran out, or every sender is gone.
std::expected<WorkerCommand, RecvTimeoutError> next_command(Receiver<WorkerCommand>& inbox,
                                                            std::optional<Duration> wait) {
  if (wait) return inbox.recv_timeout(*wait);
  auto command = inbox.recv();
  if (!command) return std::unexpected(RecvTimeoutError::Disconnected);
  return std::move(*command);
}

}  // namespace

void emit_event(WorkerState& w, CoreEvent event) {
  // try_send does not wait for room, so a slow listener cannot stall the worker; a full queue
  // costs the event, and a closed one is passed over silently.
  auto sent = w.events.try_send(std::move(event));
  if (!sent && sent.error().kind == TrySendErrorKind::Full) {
    log::debug(kRuntimeTarget, "event queue full, dropping event");
  }
}

void set_state(WorkerState& w, SessionState state) {
  if (state == w.state) return;
  log::debug(kRuntimeTarget, "session state", {{"state", debug_name(state)}});
  w.state = state;
  emit_event(w, event::State{state});
}

// Listeners are sent the error before the change to Idle. Logging comes first, since the error is
// then moved into the event.
void fail_dictation(WorkerState& w, CoreError error) {
  log::error(kRuntimeTarget, "dictation failed", {{"error", error.display()}});
  w.recording_started_at.reset();
  emit_event(w, error_event(std::move(error)));
  set_state(w, SessionState::Idle);
}

ModelRequest model_request(const Settings& settings) { return {settings.model_id, settings.language}; }

WorkerCore::WorkerCore(Settings settings, EnginePorts ports, Sender<CoreEvent> events,
                       std::shared_ptr<Clock> clock)
    : w_(std::make_unique<WorkerState>()) {
  w_->events = std::move(events);
  w_->settings = std::move(settings);
  w_->ports = std::move(ports);
  w_->clock = std::move(clock);
  w_->last_level_at = w_->last_live_at = w_->now();
  // No tick has run yet, so the first wait() gets its limit from here.
  unload_due_ = w_->ports.transcriber->unload_idle(w_->settings.model_idle_unload_secs);
  log::info(kRuntimeTarget, "dictation worker started");
}

WorkerCore::~WorkerCore() = default;

std::optional<Duration> WorkerCore::wait() const {
  const bool busy = w_->state == SessionState::Recording || w_->state == SessionState::Meeting;
  // 50 ms gives a recording or meeting up to about 20 ticks a second when no command comes;
  // otherwise the limit is whatever unload_idle last returned, and an empty one means waiting for
  // the next command.
  return busy ? Duration(milliseconds(50)) : unload_due_;
}

SessionState WorkerCore::state() const { return w_->state; }

bool WorkerCore::on_command(WorkerCommand command) {
  WorkerState& w = *w_;
  // command is this function's own object, so the handlers take it by mutable reference and may
  // move its contents out. Only Shutdown yields false.
  const bool go_on = std::visit(
      Overloaded{
          [&](command::HotkeyInput& c) {
            handle_hotkey(w, c.event);
            return true;
          },
          [&](command::UpdateSettings& c) {
            w.settings = std::move(c.settings);
            return true;
          },
          [&](command::ReloadModel&) {
            reload_model(w);
            return true;
          },
          [&](command::StartMeeting& c) {
            handle_start_meeting(w, c);
            return true;
          },
          [&](command::StopMeeting&) {
            end_meeting(w);
            return true;
          },
          [&](command::Shutdown&) { return false; },
      },
      command);
  if (!go_on) {
    shutdown();
    return false;
  }
  // Ticking after commands too keeps a recording moving when they arrive faster than the wait runs
  // out, and when idle it refreshes the unload time after a settings change.
  tick();
  return true;
}

void WorkerCore::on_timeout() { tick(); }

void WorkerCore::tick() {
  WorkerState& w = *w_;
  switch (w.state) {
    case SessionState::Idle:
      break;
    case SessionState::Recording:
      recording_tick(w);
      break;
    case SessionState::Meeting:
      meeting_tick(w);
      break;
    case SessionState::Transcribing:
    case SessionState::Inserting:
      return;
  }
  // Also when a recording or meeting has just ended by itself (the recording
  // limit): the wait until the next command must cover the model's release.
  if (w.state == SessionState::Idle) {
    unload_due_ = w.ports.transcriber->unload_idle(w.settings.model_idle_unload_secs);
  }
}

void WorkerCore::shutdown() {
  // Both the Shutdown command and the loop's disconnect branch lead here, and a repeated call does
  // nothing.
  if (stopped_) return;
  stopped_ = true;
  WorkerState& w = *w_;
  end_meeting(w);
  if (w.state == SessionState::Recording) {
    // Discarded without an event: nobody is listening for the outcome any more.
    (void)w.ports.microphone->stop();
    w.live.reset();
    w.recording_started_at.reset();
  }
  log::info(kRuntimeTarget, "dictation worker stopped");
}

Result<DictationWorker> DictationWorker::spawn(Settings settings, EnginePorts ports, WorkerOptions options) {
  // Checked before the thread exists, because the worker uses ports without testing them: its
  // constructor already calls the transcriber.
  if (!ports.microphone || !ports.segmenter || !ports.transcriber || !ports.cleaner || !ports.inserter) {
    return fail(CoreError::config("cannot start worker: a required port is missing"));
  }
  auto [command_tx, command_rx] = unbounded<WorkerCommand>();
  auto [event_tx, event_rx] = bounded<CoreEvent>(kEventQueueCapacity);

  DictationWorker worker;
  worker.commands_ = std::move(command_tx);
  worker.events_ = std::move(event_rx);
  worker.panicked_ = std::make_shared<std::atomic<bool>>(false);
  worker.options_ = options;

  auto body = [commands = std::move(command_rx), events = std::move(event_tx), settings = std::move(settings),
               ports = std::move(ports), panicked = worker.panicked_]() mutable {
    // Everything the thread owns dies when the body returns. The command end
    // goes before the core's event end, so that once the event channel has
    // closed, every handle operation is refused.
    std::optional<WorkerCore> core;
    // Locals are destroyed in reverse order, so declaring inbox after core is what closes the
    // command end first.
    Receiver<WorkerCommand> inbox = std::move(commands);
    try {
      core.emplace(std::move(settings), std::move(ports), std::move(events), system_clock());
      for (;;) {
        auto command = next_command(inbox, core->wait());
        if (command) {
          if (!core->on_command(std::move(*command))) break;
        } else if (command.error() == RecvTimeoutError::Disconnected) {
          core->shutdown();
          break;
        } else {
          core->on_timeout();
        }
      }
    } catch (...) {
      // An exception leaving a thread function would end the whole process; the flag lets shutdown
      // report it after the join.
      panicked->store(true);
    }
  };
  try {
    worker.thread_ = spawn_named("mu-dictation", std::move(body));
  } catch (const std::system_error& e) {
    return fail(CoreError::config("cannot start worker: " + e.code().message()));
  }
  return worker;
}

DictationWorker& DictationWorker::operator=(DictationWorker&& other) noexcept {
  if (this != &other) {
    // The thread this handle already runs is stopped and joined before its channels and thread
    // object are replaced.
    shutdown();
    commands_ = std::move(other.commands_);
    events_ = std::move(other.events_);
    thread_ = std::move(other.thread_);
    panicked_ = std::move(other.panicked_);
    options_ = other.options_;
  }
  return *this;
}

DictationWorker::~DictationWorker() { shutdown(); }

void DictationWorker::shutdown() {
  if (!thread_.joinable()) return;
  (void)send(command::Shutdown{});
  // The send fails if the worker has already ended, but the thread must be joined all the same.
  // The flag is read only afterwards, when the body can no longer change it.
  thread_.join();
  if (panicked_ && panicked_->load()) log::error(kRuntimeTarget, "dictation worker panicked");
}

Result<void> DictationWorker::send(WorkerCommand command) {
  // Success means the command was queued, not carried out.
  if (!commands_.send(std::move(command))) return fail(CoreError::stopped());
  return {};
}

Result<void> DictationWorker::hotkey(HotkeyEvent event) { return send(command::HotkeyInput{event}); }

Result<void> DictationWorker::update_settings(Settings settings) {
  return send(command::UpdateSettings{std::move(settings)});
}

Result<void> DictationWorker::reload_model() { return send(command::ReloadModel{}); }

Result<void> DictationWorker::stop_meeting() { return send(command::StopMeeting{}); }

Receiver<CoreEvent> DictationWorker::events() const { return events_; }

Result<std::int64_t> DictationWorker::start_meeting(std::string_view title) {
  auto [reply_tx, reply_rx] = bounded<Result<std::int64_t>>(1);
  if (!send(command::StartMeeting{std::string(title), std::move(reply_tx)})) return fail(CoreError::stopped());
  const auto sent_at = std::chrono::steady_clock::now();
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.meeting_reply_wait);
  std::optional<Result<std::int64_t>> reply;
  // Arranged so that a huge wait does not overflow the sum: a wait of duration::max() leaves 0 on
  // the right, a positive time since the epoch exceeds it, and the code waits without a deadline.
  if (sent_at.time_since_epoch() <= std::chrono::steady_clock::duration::max() - wait) {
    if (auto r = reply_rx.recv_deadline(sent_at + wait); r) reply = std::move(*r);
  } else if (auto r = reply_rx.recv(); r) {
    reply = std::move(*r);
  }
  if (!reply) {
    // The worker may have answered since the wait ran out. Leaving the channel
    // settles it: a reply is either handed back here or refused to the worker,
    // which then ends the meeting itself.
    if (options_.on_reply_timeout) options_.on_reply_timeout();
    for (Result<std::int64_t>& late : reply_rx.disconnect()) {
      // A late failure opened no meeting, so there is nothing to stop.
      if (!late) continue;
      log::warn(kMeetingTarget, "meeting reply came too late; ending the meeting", {{"meeting", *late}});
      (void)send(command::StopMeeting{});
    }
    // The same error covers a wait that ran out and a worker that ended without answering.
    return fail(CoreError::stopped());
  }
  return std::move(*reply);
}

}  // namespace mu::core
