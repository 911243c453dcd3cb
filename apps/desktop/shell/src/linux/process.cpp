#include "process.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include "mu/core/thread.h"
#include "murmel/logging.h"

namespace murmel {

namespace {

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void make_new_files_private() { ::umask(077); }

void block_quit_signals() {
  const sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::jthread watch_quit_signals(std::function<void()> on_signal) {
  return mu::core::spawn_named("mu-signals", [on_signal = std::move(on_signal)](std::stop_token stop) {
    const sigset_t set = quit_signals();
    // Woken every 100 ms to see whether the handle is gone.
    const timespec wait{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &wait) < 0) continue;
      guarded(on_signal);
    }
  });
}

}  // namespace murmel
