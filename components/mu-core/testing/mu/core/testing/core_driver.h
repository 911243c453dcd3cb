#pragma once
// Drives a WorkerCore over the fake ports and a fake clock, one loop iteration
// at a time, the way the worker thread would, without a thread.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "mu/core/testing/fake_clock.h"
#include "mu/core/testing/fake_ports.h"
#include "mu/core/worker.h"

namespace mu::core::event {
// Readable events in test failures.
inline void PrintTo(const CoreEvent& e, std::ostream* os) { *os << core_event_json(e); }
}  // namespace mu::core::event

namespace mu::core::testing {

class CoreDriver {
 public:
  // optional_ports false leaves out the history and meeting sinks, the
  // computer-audio source and the labeller.
  explicit CoreDriver(Settings settings = Settings::defaults(), bool optional_ports = true)
      : CoreDriver(std::move(settings), [](EnginePorts&) {}, optional_ports) {}
  // `adjust` may replace fakes with real ports before the core takes them.
  CoreDriver(Settings settings, const std::function<void(EnginePorts&)>& adjust, bool optional_ports = true) {
    auto [tx, rx] = bounded<CoreEvent>(kEventQueueCapacity);
    events_ = std::move(rx);
    EnginePorts ports = fakes.make(optional_ports);
    adjust(ports);
    core_ = std::make_unique<WorkerCore>(std::move(settings), std::move(ports), std::move(tx), clock);
  }

  FakePorts fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  WorkerCore& core() { return *core_; }
  SessionState state() const { return core_->state(); }

  // One iteration that received a command; false after Shutdown.
  bool send(WorkerCommand command) { return core_->on_command(std::move(command)); }
  void hotkey(HotkeyEvent event) { send(command::HotkeyInput{event}); }
  void press() { hotkey(HotkeyEvent::Pressed); }
  void release() { hotkey(HotkeyEvent::Released); }
  void cancel() { hotkey(HotkeyEvent::Cancel); }
  void update(Settings settings) { send(command::UpdateSettings{std::move(settings)}); }

  // One iteration whose wait ran out after `elapsed`.
  void wait_out(Duration elapsed) {
    clock->advance(elapsed);
    core_->on_timeout();
  }
  // Feeds the running microphone recording in 50 ms chunks, one timed-out wait per chunk.
  void record(const Samples& samples) {
    constexpr std::size_t kChunk = 800;
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, samples.size() - at);
      fakes.microphone->feed(std::span<const float>(samples).subspan(at, n));
      wait_out(std::chrono::milliseconds(50));
    }
  }

  // Sends StartMeeting and returns the reply the worker gave.
  Result<std::int64_t> start_meeting(std::string title = "Meeting") {
    auto [tx, rx] = bounded<Result<std::int64_t>>(1);
    send(command::StartMeeting{std::move(title), std::move(tx)});
    auto reply = rx.try_recv();
    if (!reply) return fail(CoreError::stopped());
    return std::move(*reply);
  }

  // Every queued event, in order.
  std::vector<CoreEvent> take() {
    std::vector<CoreEvent> out;
    while (auto e = events_.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Every queued event but Level.
  std::vector<CoreEvent> take_without_levels() {
    std::vector<CoreEvent> out;
    for (auto& e : take()) {
      if (!std::holds_alternative<event::Level>(e)) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  Receiver<CoreEvent> events_;
  std::unique_ptr<WorkerCore> core_;
};

}  // namespace mu::core::testing
