#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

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

// Libraries started later (the web engine among them) may unblock the quit
// signals in their own threads, the main thread too. A handler then takes the
// signal wherever it lands and wakes the watching thread through this pipe.
int g_quit_pipe[2] = {-1, -1};

extern "C" void note_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_quit_pipe[1], &byte, 1);
  errno = saved;
}

void install_quit_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = note_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
  });
}

}  // namespace

void make_new_files_private() { ::umask(077); }

void block_quit_signals() {
  const sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::jthread watch_quit_signals(std::function<void()> on_signal) {
  install_quit_handlers();
  return mu::core::spawn_named("mu-signals", [on_signal = std::move(on_signal)](std::stop_token stop) {
    const sigset_t set = quit_signals();
    const timespec no_wait{0, 0};
    // The handle's stop request wakes the wait through this descriptor.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const bool sleeps = g_quit_pipe[0] >= 0 && wake >= 0;
    // Open to the quit signals, this thread is always one the handler can
    // run in, however the other threads left their masks: the signal ends
    // the wait below without any period.
    if (sleeps) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    {
      std::stop_callback on_stop(stop, [wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
      });
      while (!stop.stop_requested()) {
        bool fired = false;
        if (sleeps) {
          pollfd p[2] = {{g_quit_pipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
          if (poll(p, 2, -1) > 0 && (p[0].revents & POLLIN)) {
            char buf[64];
            while (read(g_quit_pipe[0], buf, sizeof buf) > 0) {
            }
            fired = true;
          }
        } else {
          // Without the pipe no handler is installed: the signals stay
          // pending, looked at every 100 ms.
          const timespec wait{0, 100'000'000};
          fired = sigtimedwait(&set, nullptr, &wait) >= 0;
        }
        // A signal that stayed blocked everywhere is still pending.
        while (sigtimedwait(&set, nullptr, &no_wait) >= 0) fired = true;
        if (fired) guarded(on_signal);
      }
    }
    if (wake >= 0) close(wake);
  });
}

}  // namespace murmel
