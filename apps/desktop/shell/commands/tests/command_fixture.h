/*
 * Gives tests a real application state over fake platform parts and sends commands through
 * dispatch as a window would. The constructor swaps in the fakes, manage() builds and registers
 * the state, and call() submits an invocation and waits for its Answer. Tests may dispatch before
 * manage() to see how commands behave without a state. The destructor stops downloads before it
 * releases the state.
 */
#pragma once
// A real state over the shell's fakes, and invocations of handle_invoke from
// the test thread as the UI thread would make them.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "mu/core/testing/eventually.h"
#include "mu/core/testing/temp_dir.h"
#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/bootstrap.h"
#include "murmel/commands/commands.h"
#include "murmel/commands/dispatch.h"
#include "murmel/commands/testing/fake_launcher.h"
#include "murmel/lib.h"
#include "murmel/testing/fake_desktop.h"
#include "murmel/testing/fake_platform.h"

namespace murmel::commands::testing {

struct Answer {
  bool ok = false;
  std::string payload;  // the JSON value, or the error text
  // Both fields count, so an error never equals a success with the same text.
  bool operator==(const Answer&) const = default;
};

// Lets googletest print an Answer readably when a comparison fails.
inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "ok " : "error ") << a.payload;
}

inline Answer ok(std::string json) { return {true, std::move(json)}; }
inline Answer error(std::string text) { return {false, std::move(text)}; }

using mu::core::testing::eventually;

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    // Replaced before any command runs, so that opening an address is recorded and no real browser
    // starts.
    context->launcher = launcher;
    fakes->facility = murmel::testing::fake_audio_facility();
    context->capture = fakes->facility;
  }
  ~CommandTest() override {
    // The state is null when manage() was not called or failed. Downloads are joined first, so
    // that none of their threads still uses the state while it is released.
    if (state) {
      state->downloads.cancel_all_and_join();
      release_state(*state);
    }
  }

  // Builds the state and registers it, as set-up does.
  void manage() {
    auto built = bootstrap(paths, murmel::testing::fake_platform(fakes));
    ASSERT_TRUE(built) << built.error().display();
    state = *built;
    ASSERT_TRUE(app->manage(state));
  }

  // Dispatches without waiting for the reply.
  std::future<Answer> submit(const std::string& name, const std::string& args = "{}",
                             const std::string& window = "main", std::span<const Command> table = command_table()) {
    // Shared with the reply, which may be called on another thread after submit() has returned or
    // after wait() has given up.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
    // A false result means that the name is unknown and no reply was sent, so the promise is
    // settled here; setting it twice would throw.
    if (!dispatch(table, *app, context, Invocation{window, name, args}, reply)) {
      promise->set_value(error("Command " + name + " not found"));
    }
    return future;
  }

  static Answer wait(std::future<Answer>& future) {
    // The limit turns a lost reply into a plain failure instead of a hanging test run.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return error("no reply");
    return future.get();
  }

  Answer call(const std::string& name, const std::string& args = "{}", const std::string& window = "main",
              std::span<const Command> table = command_table()) {
    auto future = submit(name, args, window, table);
    return wait(future);
  }

  murmel::testing::FakeDesktop& desktop() { return *facilities.desktop; }
  std::size_t emitted(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : facilities.desktop->emitted()) n += e.event == event;
    return n;
  }

  // Members are built in this order and destroyed in reverse: paths needs dir, app needs
  // facilities, and the folder is removed only after the state is gone.
  mu::core::testing::TempDir dir{"mu-commands"};
  AppPaths paths = app_paths(dir.path());
  std::shared_ptr<murmel::testing::FakePlatformState> fakes = std::make_shared<murmel::testing::FakePlatformState>();
  murmel::testing::FakeFacilities facilities;
  std::shared_ptr<App> app = facilities.app();
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<CommandContext> context = std::make_shared<CommandContext>(default_context());
  std::shared_ptr<AppState> state;
};

}  // namespace murmel::commands::testing
