#include "mu/core/processors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "mu/core/testing/process.h"

namespace mu::core {
namespace {

ProcessorSample sample(std::vector<ProcessorTicks> ticks, std::uint64_t own = 0) {
  ProcessorSample s;
  for (std::size_t i = 0; i < ticks.size(); ++i) s.processors[static_cast<int>(i)] = ticks[i];
  s.own_ticks = own;
  return s;
}

TEST(FreeThreads, OthersBusyTimeAgainstTheProcessors) {
  struct Row {
    const char* name;
    ProcessorSample before, after;
    std::int32_t cap, threads;
  };
  const Row rows[] = {
      {"quiet", sample({{0, 0}, {0, 0}}), sample({{0, 100}, {0, 100}}), 4, 2},
      {"one of two busy", sample({{10, 50}, {10, 50}}), sample({{110, 150}, {10, 150}}), 4, 1},
      {"both busy: still one", sample({{0, 0}, {0, 0}}), sample({{100, 100}, {100, 100}}), 4, 1},
      {"the busy time is this process's own", sample({{0, 0}, {0, 0}}, 5), sample({{100, 100}, {100, 100}}, 205), 4,
       2},
      {"half a processor busy rounds up", sample({{0, 0}, {0, 0}}), sample({{50, 100}, {0, 100}}), 4, 2},
      {"three quarters busy takes a processor", sample({{0, 0}, {0, 0}}), sample({{75, 100}, {0, 100}}), 4, 1},
      // Two programs that need a processor each, and the desktop's bursts.
      {"two busy and light work on four", sample(std::vector<ProcessorTicks>(4)),
       sample({{100, 100}, {100, 100}, {35, 100}, {30, 100}}), 4, 2},
      {"two busy and heavy work on four", sample(std::vector<ProcessorTicks>(4)),
       sample({{100, 100}, {100, 100}, {40, 100}, {40, 100}}), 4, 1},
      {"light work on every processor", sample(std::vector<ProcessorTicks>(4)),
       sample({{20, 100}, {20, 100}, {15, 100}, {15, 100}}), 4, 4},
      {"the cap", sample(std::vector<ProcessorTicks>(8)), sample(std::vector<ProcessorTicks>(8, {0, 100})), 4, 4},
      {"a cap below 1 is 1", sample({{0, 0}}), sample({{0, 100}}), 0, 1},
      {"no ticks between: every processor", sample({{7, 9}, {7, 9}}), sample({{7, 9}, {7, 9}}), 4, 2},
      {"counters that went back say nothing", sample({{0, 0}, {500, 500}}), sample({{0, 100}, {100, 100}}), 4, 2},
  };
  for (const Row& row : rows) EXPECT_EQ(free_threads(row.before, row.after, row.cap), row.threads) << row.name;

  // A processor that came online in between is counted, but not measured.
  ProcessorSample before = sample({{0, 0}});
  ProcessorSample after = sample({{100, 100}, {0, 100}});
  EXPECT_EQ(free_threads(before, after, 4), 1);
}

TEST(ParseProcessorTicks, OnlyTheAllowedProcessorLines) {
  const char* text =
      "cpu  900 10 300 9000 50 1 2 3 0 0\n"
      "cpu0 100 1 30 1000 5 1 2 3 7 0\n"
      "cpu1 200 2 60 2000 10 0 0 0 0 0\n"
      "cpu2 12 x 3 4 5 6 7 8\n"
      "cpu3 300 3 90 3000 15 0 0 0\n"
      "cpu12 1 0 0 1 0 0 0 0 0 0\n"
      "intr 12345 0 0\n"
      "ctxt 999\n";
  const int allowed[] = {0, 2, 3, 12, 40};
  const auto ticks = parse_processor_ticks(text, allowed);
  ASSERT_EQ(ticks.size(), 3u);
  // busy: user nice system irq softirq steal; the guest field is inside user.
  EXPECT_EQ(ticks.at(0).busy, 100u + 1 + 30 + 1 + 2 + 3);
  EXPECT_EQ(ticks.at(0).total, 137u + 1000 + 5);
  EXPECT_EQ(ticks.at(3).busy, 393u);
  EXPECT_EQ(ticks.at(3).total, 3408u);
  EXPECT_EQ(ticks.at(12).total, 2u);
  EXPECT_FALSE(ticks.contains(1));  // not allowed
  EXPECT_FALSE(ticks.contains(2));  // malformed
}

TEST(SampleProcessors, TheProcessorsThisProcessMayRunOn) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const auto s = sample_processors();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->processors.size(), static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(allowed_processor_count(), CPU_COUNT(&set));
  for (const auto& [processor, ticks] : s->processors) {
    EXPECT_TRUE(CPU_ISSET(processor, &set)) << processor;
    EXPECT_GE(ticks.total, ticks.busy);
  }

  // This process's own time, in ticks of 10 ms: 100 ms of it is 10 ticks, 9
  // where the two readings cut them differently.
  const auto cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
  };
  const auto until = cpu_ns() + 100'000'000LL;
  while (cpu_ns() < until) {
  }
  const auto later = sample_processors();
  ASSERT_TRUE(later);
  EXPECT_GE(later->own_ticks, s->own_ticks + 9);
}

TEST(PoolThreads, TheFreeProcessorsWhileHalfAreFreeElseAll) {
  struct Row {
    const char* name;
    std::int32_t free, allowed, cap, threads;
  };
  const Row rows[] = {
      {"quiet", 4, 4, 4, 4},
      {"one of four busy", 3, 4, 4, 3},
      {"half busy", 2, 4, 4, 2},
      {"three or four of four busy: all", 1, 4, 4, 4},
      {"half of eight free", 4, 8, 8, 4},
      {"three of eight free: all, to the cap", 3, 8, 6, 6},
      {"the cap", 8, 8, 4, 4},
      {"one processor", 1, 1, 4, 1},
      {"a cap below 1 is 1", 4, 4, 0, 1},
      {"nothing free counts as one free: half of two", 0, 2, 4, 1},
      {"more free than allowed is all", 9, 4, 8, 4},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(pool_threads(row.free, row.allowed, row.cap), row.threads) << row.name;
  }
}

// The affinity is the calling thread's: the test narrows its own and restores it.
TEST(LoadThreads, BetweenOneAndTheCapOfTheAllowedProcessors) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const std::int32_t allowed = CPU_COUNT(&all);
  for (const std::int32_t cap : {-3, 0, 1, 2, 64}) {
    const std::int32_t threads = load_threads(cap);
    EXPECT_GE(threads, 1) << cap;
    EXPECT_LE(threads, std::clamp(cap, 1, allowed)) << cap;
  }

  cpu_set_t one;
  CPU_ZERO(&one);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::int32_t narrowed = load_threads(4);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1);
}

TEST(EngineThreads, BetweenOneAndTheCap) {
  mark_processor_sample();
  for (const std::int32_t cap : {-1, 1, 2, 64}) {
    const std::int32_t threads = engine_threads(cap);
    EXPECT_GE(threads, 1) << cap;
    EXPECT_LE(threads, std::max(cap, 1)) << cap;
  }
}

// The system call a thread of this process is in, or -1 while it runs.
long system_call_of(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
  return std::strtol(text, nullptr, 10);
}

// A signal that holds the thread it interrupts in its handler until a byte
// comes on `hold_fd`, but only when it interrupted a wait (the interrupted
// call then answers EINTR); elsewhere it returns at once.
int hold_fd = -1;
std::atomic<int> held{0};  // 1: held in a wait, 2: came outside one

void hold_in_wait(int, siginfo_t*, void* context) {
#if defined(__x86_64__)
  if (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] == -EINTR) {
    held = 1;
    char byte = 0;
    while (read(hold_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    return;
  }
#else
  (void)context;
#endif
  held = 2;
}

// The exit codes of the case below.
constexpr int kChoseAtOnce = 10, kChoiceWaited = 11, kMissedTheWait = 12;

// Run alone by the next test: in a fresh process no sample has been taken, so
// its first engine_threads call waits for a window. That call is held inside
// its wait while a dictation marks its start and chooses its threads.
TEST(DISABLED_EngineThreadsAlone, ADictationChoosesWhileAnotherCallWaits) {
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  hold_fd = hold[0];
  struct sigaction action {};
  action.sa_sigaction = hold_in_wait;
  action.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::atomic<pid_t> waiter{0}, chooser{0};
  std::atomic<bool> waited{false}, chose{false};
  std::thread waiting([&] {
    waiter = gettid();
    engine_threads(4);
    waited = true;
  });
  while (!waiter) std::this_thread::yield();
  auto sleeping = [](long call) { return call == SYS_nanosleep || call == SYS_clock_nanosleep; };
  while (!waited && !sleeping(system_call_of(waiter))) std::this_thread::yield();
  int outcome = kMissedTheWait;
  if (!waited) {
    pthread_kill(waiting.native_handle(), SIGUSR1);
    while (!held) std::this_thread::yield();
  }
  if (held == 1) {
    std::thread choosing([&] {
      chooser = gettid();
      mark_processor_sample();
      engine_threads(4);
      chose = true;
    });
    while (!chooser) std::this_thread::yield();
    // Blocked on a lock while the other call is held: the only lock the two
    // share is the one around the last sample.
    while (!chose && system_call_of(chooser) != SYS_futex) std::this_thread::yield();
    outcome = chose ? kChoseAtOnce : kChoiceWaited;
    ASSERT_EQ(write(hold[1], "x", 1), 1);
    choosing.join();
  }
  waiting.join();
  std::fflush(nullptr);
  _exit(outcome);
}

TEST(EngineThreads, ADictationsChoiceDoesNotWaitForAnotherCallsWindow) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "tells an interrupted wait by x86-64's registers";
#endif
  int outcome = kMissedTheWait;
  // The hold can come too late, once the wait is over; then again.
  for (int attempt = 0; attempt < 5 && outcome == kMissedTheWait; ++attempt) {
    outcome = testing::run_cases_alone("DISABLED_EngineThreadsAlone.*");
  }
  EXPECT_EQ(outcome, kChoseAtOnce);
}

}  // namespace
}  // namespace mu::core
