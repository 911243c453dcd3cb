// What the hotkey hook adds to a key that one of its grabs catches and that it
// then replays to the focused window: F9 is the combination, and the letter A
// is held throughout, so every F9 press freezes the keyboard, reaches the hook
// and must pass. Timed from the injection of the press (through the X
// server's own keyboard) until the test window has it, against the same key
// with no hook running (the floor), on one private X server in the same run.
//
//   mu_hotkey_bench [presses]

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mu/hotkey/hotkey.h"
#include "mu/hotkey/testing/x_keyboard.h"
#include "mu/hotkey/testing/xvfb_server.h"

using Clock = std::chrono::steady_clock;
using namespace mu::hotkey;
using namespace mu::hotkey::testing;

namespace {

struct Stats {
  double mean_us = 0;
  double median_us = 0;
  double p99_us = 0;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Stats s;
  for (double v : us) s.mean_us += v;
  s.mean_us /= static_cast<double>(us.size());
  s.median_us = us[us.size() / 2];
  s.p99_us = us[us.size() * 99 / 100];
  return s;
}

bool arrived(KeyWindow& window, std::uint32_t keysym, bool down) {
  return window.wait_until(
      [&](const std::vector<ReceivedKey>& keys) {
        return std::any_of(keys.begin(), keys.end(),
                           [&](const ReceivedKey& k) { return k.keysym == keysym && k.down == down; });
      },
      std::chrono::seconds(5));
}

// Microseconds from each press until the window has it, with A held.
std::vector<double> run(UserKeyboard& user, KeyWindow& window, int presses) {
  user.key(XK_a, true);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(presses));
  for (int i = 0; i < presses; ++i) {
    window.clear();
    const auto start = Clock::now();
    user.key(XK_F9, true);
    if (!arrived(window, XK_F9, true)) {
      std::fprintf(stderr, "press %d never reached the window\n", i);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    user.key(XK_F9, false);
    if (!arrived(window, XK_F9, false)) {
      std::fprintf(stderr, "release %d never reached the window\n", i);
      std::exit(1);
    }
  }
  user.key(XK_a, false);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto server = XvfbServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  auto window = KeyWindow::open();
  auto user = UserKeyboard::open();
  if (!window || !user) {
    std::fprintf(stderr, "%s\n", !window ? window.error().c_str() : user.error().c_str());
    return 1;
  }
  // The held letter would otherwise repeat into the window all along.
  (*user)->set_autorepeat(false);

  run(**user, **window, 50);  // warm-up
  const Stats floor = stats(run(**user, **window, presses));

  auto service = start_hotkey(mu::core::KeyCombo{mu::core::Key::function(9)});
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().display().c_str());
    return 1;
  }
  run(**user, **window, 50);
  const Stats hooked = stats(run(**user, **window, presses));
  const bool fired = (*service)->events.try_recv().has_value();
  (*service)->shutdown();

  const double added = hooked.mean_us - floor.mean_us;
  const double allowed = std::max(3 * floor.mean_us, 1000.0);
  std::printf("%d presses, each until the window has it (us): mean / median / p99\n", presses);
  std::printf("  no hook (floor)        %8.1f %8.1f %8.1f\n", floor.mean_us, floor.median_us, floor.p99_us);
  std::printf("  hook, grab and replay  %8.1f %8.1f %8.1f\n", hooked.mean_us, hooked.median_us, hooked.p99_us);
  std::printf("  added by the hook      %8.1f us a key (%.2f x the floor); goal: at most %.1f us: %s\n", added,
              added / floor.mean_us, allowed, added <= allowed ? "met" : "MISSED");
  if (fired) std::printf("  unexpected: the hook sent an event\n");
  return fired ? 1 : 0;
}
