#pragma once
// A data folder in a temporary folder, the fake desktop and the fake platform:
// what set-up needs to run for real over fakes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "mu/core/testing/temp_dir.h"
#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/bootstrap.h"
#include "murmel/lib.h"
#include "murmel/testing/fake_desktop.h"
#include "murmel/testing/fake_platform.h"

namespace murmel::testing {

// The threads of this process now.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads of this process once their count has held for 20 ms: a thread
// just joined can stay listed for a moment after the join returns.
inline std::size_t settled_thread_count() {
  std::size_t last = thread_count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = thread_count();
    if (now == last) return now;
    last = now;
  }
  return last;
}

struct Shell {
  Shell() : paths(app_paths(dir.path())) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Platform platform() { return fake_platform(fakes); }

  // The configured windows, as the desktop builds them before set-up.
  void build_configured_windows() {
    for (const auto& spec : configured_windows()) ASSERT_TRUE(desktop().build_window(spec));
  }

  // bootstrap over the fakes; fails the test on error.
  std::shared_ptr<AppState> boot() {
    auto state = bootstrap(paths, platform());
    EXPECT_TRUE(state) << (state ? "" : state.error().display());
    return state ? *state : nullptr;
  }

  // The whole set-up with the configured windows; the state it registered.
  std::shared_ptr<AppState> set_up(SetupOptions options = {}) {
    build_configured_windows();
    auto done = setup_app(app, paths, platform(), options);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return app->state();
  }

  FakeDesktop& desktop() { return *facilities.desktop; }
  FakeShortcuts& shortcuts() { return *facilities.shortcuts; }

  mu::core::testing::TempDir dir{"mu-shell"};
  AppPaths paths;
  std::shared_ptr<FakePlatformState> fakes = std::make_shared<FakePlatformState>();
  FakeFacilities facilities;
  std::shared_ptr<App> app = facilities.app();
};

class ShellFixture : public ::testing::Test, public Shell {};

}  // namespace murmel::testing
