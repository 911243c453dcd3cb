#pragma once
// What the small-window tests share: monitors, a booted state behind a
// registered App, and the fake desktop's loop on a thread of its own.

#include <chrono>
#include <future>
#include <thread>

#include "mu/core/testing/log_capture.h"
#include "murmel/tray.h"
#include "shell_fixture.h"

namespace murmel::testing {

// A monitor at (x, y) of w × h with a work area shrunk by the given bars.
inline Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0,
                       std::uint32_t top_bar = 0, std::uint32_t right_bar = 0, std::uint32_t bottom_bar = 40) {
  Monitor m;
  m.name = "m" + std::to_string(x);
  m.area = {{x, y}, {w, h}};
  m.work_area = {{x, y + static_cast<std::int32_t>(top_bar)}, {w - right_bar, h - top_bar - bottom_bar}};
  m.scale_factor = scale;
  return m;
}

// The records captured under `target`.
inline std::size_t records_at(mu::core::testing::LogCapture& logs, std::string_view target) {
  std::size_t n = 0;
  for (const auto& r : logs.sink().records()) n += r.target == target;
  return n;
}

// The fake desktop's loop, for posted tasks and timers; ended on destruction.
class UiLoop {
 public:
  explicit UiLoop(FakeDesktop& desktop) : desktop_(desktop) {
    auto up = started_.get_future();
    thread_ = std::thread([this] { (void)desktop_.run({}, [this] { started_.set_value(); }); });
    if (up.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the fake desktop's loop did not start";
    }
  }
  ~UiLoop() {
    desktop_.exit(0);
    thread_.join();
  }
  // Waits until everything posted so far has run.
  void drain() {
    desktop_.on_loop([] {});
  }

 private:
  FakeDesktop& desktop_;
  std::promise<void> started_;
  std::thread thread_;
};

// A booted state registered with the App, the configured windows built.
class SmallWindowFixture : public ShellFixture {
 protected:
  void SetUp() override {
    build_configured_windows();
    state = boot();
    ASSERT_TRUE(state);
    app->manage(state);
    desktop().set_monitors({monitor(0, 0, 1920, 1080)});
    desktop().set_pointer(PhysicalPosition{100, 100});
    desktop().clear_requests();
  }
  std::vector<std::string> requests_for(std::string_view label) {
    std::vector<std::string> out;
    for (const auto& r : desktop().requests()) {
      const auto space = r.find(' ');
      if (space != std::string::npos && r.substr(space + 1).starts_with(label)) out.push_back(r);
    }
    return out;
  }
  std::shared_ptr<AppState> state;
};

}  // namespace murmel::testing
