/*
 * Checks the small building blocks under the desktop shell: a reply that settles once, the parser
 * for shortcut texts, the app's holder for the state and the pool for blocking work. The tests are
 * independent of each other and need no running engine. Where threads take part, results are read
 * after a join or through a promise with a limited wait, so a lost task fails the test and does
 * not hang it.
 */
#include "murmel/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/blocking_pool.h"
#include "murmel/autostart.h"
#include "murmel/lib.h"
#include "murmel/logging.h"
#include "murmel/settings_service.h"
#include "murmel/shortcuts.h"
#include "murmel/testing/fake_desktop.h"
#include "murmel/testing/fake_platform.h"
#include "murmel/tray.h"

namespace murmel {
namespace {

// Copies of a reply share one settlement: the first answer from any copy wins and the later ones
// are ignored.
TEST(ReplyTest, SettlesOnceAcrossCopiesAndThreads) {
  std::atomic<int> calls = 0;
  bool ok = false;
  std::string payload;
  Reply reply([&](bool o, std::string p) {
    ++calls;
    ok = o;
    payload = std::move(p);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread has its own copy. Threads 0 and 2 resolve, 1 and 3 reject, and which one is
    // first is left open.
    threads.emplace_back([reply, i] { i % 2 ? reply.reject("no") : reply.resolve("null"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(reply.settled());
  // The winner is unknown, but the flag and the text must come from the same call.
  EXPECT_EQ(payload, ok ? "null" : "no");
}

TEST(ParseShortcutTest, ReadsTheTranslatedForms) {
  struct Case {
    std::string text;
    std::optional<Shortcut> want;
  };
  // Modifiers may come in any order and case, with spaces around the parts, and a letter is stored
  // in upper case. Exactly one key is needed. Function keys run from F1 to F24, so F0 and F25
  // fail, as do an empty part and a repeated modifier.
  const std::vector<Case> cases = {
      {"Control+Alt+M", Shortcut{Shortcut::Control | Shortcut::Alt, "M"}},
      {"Control+alt+m", Shortcut{Shortcut::Control | Shortcut::Alt, "M"}},
      {"Alt+Control+M", Shortcut{Shortcut::Control | Shortcut::Alt, "M"}},
      {"Super+Shift+F12", Shortcut{Shortcut::Super | Shortcut::Shift, "F12"}},
      {"Control+Space", Shortcut{Shortcut::Control, "Space"}},
      {" Control + Shift + 7 ", Shortcut{Shortcut::Control | Shortcut::Shift, "7"}},
      {"F24", Shortcut{0, "F24"}},
      {"Control+Alt", std::nullopt},
      {"Control+M+N", std::nullopt},
      {"Control++M", std::nullopt},
      {"Control+F25", std::nullopt},
      {"Control+F0", std::nullopt},
      {"Control+Control+M", std::nullopt},
      {"Hyper+M", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_shortcut(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(AppTest, StateIsNullUntilManagedOnce) {
  testing::FakeFacilities fakes;
  auto app = fakes.app();
  EXPECT_EQ(app->state(), nullptr);
  auto worker_less = std::shared_ptr<AppState>();
  // An empty pointer is refused, so it cannot use up the one chance to manage a state.
  EXPECT_FALSE(app->manage(worker_less));
  EXPECT_NE(not_managed_text("get_settings").find("not managed"), std::string::npos);
}

TEST(BlockingPoolTest, RunsTasksOffTheCallerAndReportsFailures) {
  // Before the pool, which may still run a task when a check below gives up.
  std::promise<std::thread::id> ran;
  std::promise<std::string> failed;
  BlockingPool pool(2);
  auto ran_on = ran.get_future();
  pool.spawn([&] { ran.set_value(std::this_thread::get_id()); });
  ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the task never ran";
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());
  auto reported = failed.get_future();
  // The second function receives the text of an exception that the task throws.
  pool.spawn([] { throw std::runtime_error("boom"); }, [&](std::string reason) { failed.set_value(reason); });
  ASSERT_EQ(reported.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the failure was never reported";
  EXPECT_EQ(reported.get(), "boom");
  pool.shutdown();
  std::string after;
  pool.spawn([] {}, [&](std::string reason) { after = reason; });
  // Read without waiting: a stopped pool reports the refusal before spawn returns, on the caller's
  // thread.
  EXPECT_EQ(after, "the pool is stopped");
}

}  // namespace
}  // namespace murmel
