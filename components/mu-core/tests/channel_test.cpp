/*
 * Checks what channel handles report when the queue is full, empty or cut off, and how they behave
 * across threads. The table test runs its rows on one thread, each with channels of its own. The
 * other two start threads: one proves that a send already asleep is woken when the last receiver
 * goes, the other that concurrent senders and receivers neither lose nor repeat values. Handles
 * are dropped by moving them into a local of an inner block, which destroys them at its closing
 * brace.
 */
#include "mu/core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

namespace mu::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SemanticsTable) {
  // Each row starts from a fresh channel and checks one rule.
  struct Row {
    const char* name;
    // Each check is a lambda of its own, so a failing ASSERT leaves only that row and the later
    // rows still run.
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"bounded try_send reports Full and hands the value back",
       [] {
         auto [tx, rx] = bounded<int>(1);
         ASSERT_TRUE(tx.try_send(1));
         auto r = tx.try_send(2);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind, TrySendErrorKind::Full);
         EXPECT_EQ(r.error().value, 2);
       }},
      {"try_send without receivers reports Disconnected",
       [] {
         // Capacity 4 leaves room, so the refusal below can only come from the missing receiver.
         auto [tx, rx] = bounded<int>(4);
         { auto gone = std::move(rx); }
         auto r = tx.try_send(7);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind, TrySendErrorKind::Disconnected);
         EXPECT_FALSE(tx.send(8));
         EXPECT_TRUE(tx.is_disconnected());
       }},
      {"unbounded never reports Full",
       [] {
         auto [tx, rx] = unbounded<int>();
         // Nothing receives during the loop, so all 10000 values have to be held in the queue at
         // once.
         for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
         EXPECT_EQ(*rx.recv(), 0);
       }},
      {"values queued before the last sender left are still received, then Disconnected",
       [] {
         auto [tx, rx] = unbounded<int>();
         tx.send(1);
         tx.send(2);
         { auto gone = std::move(tx); }
         // The two queued values come out first, in order and through different calls; only then
         // do all three ways of receiving report the end.
         EXPECT_EQ(*rx.recv(), 1);
         EXPECT_EQ(*rx.try_recv(), 2);
         EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
         EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
         EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Disconnected);
       }},
      {"an empty live channel: try_recv Empty, deadline Timeout",
       [] {
         auto [tx, rx] = unbounded<int>();
         EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
         // The deadline has passed by the time it is checked, so this covers a wait of no length.
         EXPECT_EQ(rx.recv_deadline(std::chrono::steady_clock::now()).error(), RecvTimeoutError::Timeout);
         EXPECT_EQ(rx.recv_timeout(2ms).error(), RecvTimeoutError::Timeout);
       }},
      {"a copied sender keeps the channel connected",
       [] {
         auto [tx, rx] = unbounded<int>();
         auto tx2 = tx;
         { auto gone = std::move(tx); }
         // Empty and not Disconnected: tx2 still counts as a sender after the original handle is
         // gone.
         EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
         tx2.send(5);
         EXPECT_EQ(*rx.recv(), 5);
       }},
      {"a copied receiver keeps it connected for senders",
       [] {
         auto [tx, rx] = bounded<int>(2);
         auto rx2 = rx;
         { auto gone = std::move(rx); }
         EXPECT_TRUE(tx.try_send(1));
         EXPECT_EQ(*rx2.recv(), 1);
       }},
      {"disconnect hands back what was queued and refuses later sends",
       [] {
         auto [tx, rx] = bounded<int>(2);
         ASSERT_TRUE(tx.try_send(1));
         ASSERT_TRUE(tx.try_send(2));
         // rx is the only receiver, so it gets the queued values back, oldest first.
         EXPECT_EQ(rx.disconnect(), (std::deque<int>{1, 2}));
         EXPECT_FALSE(rx);
         EXPECT_TRUE(tx.is_disconnected());
         EXPECT_EQ(tx.try_send(3).error().kind, TrySendErrorKind::Disconnected);
         // A second disconnect on the same handle is allowed and finds nothing.
         EXPECT_TRUE(rx.disconnect().empty());
       }},
      {"disconnect leaves the queue to the receivers that remain",
       [] {
         auto [tx, rx] = unbounded<int>();
         auto rx2 = rx;
         ASSERT_TRUE(tx.send(1));
         // rx2 can still read the value, so it must stay queued and not be handed to the handle
         // that leaves.
         EXPECT_TRUE(rx.disconnect().empty());
         EXPECT_FALSE(tx.is_disconnected());
         EXPECT_EQ(*rx2.try_recv(), 1);
       }},
      {"default handles are disconnected",
       [] {
         // These handles were never joined to a channel, yet calls on them must return an error.
         Sender<int> tx;
         Receiver<int> rx;
         EXPECT_EQ(tx.try_send(1).error().kind, TrySendErrorKind::Disconnected);
         EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

// Whether the thread sleeps in the kernel ("S" in its stat line): the sender
// has reached its wait, not just the line before it.
bool thread_sleeps(pid_t tid) {
  // If the thread has already ended, the file does not open, the line stays empty and the answer
  // is false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread's name stands in parentheses and may contain spaces or ")" itself, so the search is
  // for the last one. In "12 (a) b) S 1" the state letter is two places after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// The receiver may go only once the sender is asleep inside send. Dropped earlier, the send would
// find the channel already disconnected and the test would pass without any wake-up.
TEST(Channel, BlockingSendWakesWhenTheLastReceiverLeaves) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1));  // full: the next send blocks
  std::atomic<pid_t> sender_tid{0};
  std::promise<std::expected<void, SendError>> sent;
  auto result = sent.get_future();
  std::jthread sender([&, t = std::move(tx)]() mutable {
    // Stored before the send, since the thread cannot report anything once it blocks. Zero means
    // that it has not started yet.
    sender_tid = gettid();
    sent.set_value(t.send(2));
  });

  const auto give_up = std::chrono::steady_clock::now() + 10s;
  bool blocked = false;
  while (!blocked && std::chrono::steady_clock::now() < give_up) {
    // All three must hold: the thread has given its id, its send has not returned, and the kernel
    // shows it asleep.
    blocked = sender_tid != 0 && result.wait_for(0s) == std::future_status::timeout && thread_sleeps(sender_tid);
    if (!blocked) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(blocked) << "the sender never blocked";
  { auto gone = std::move(rx); }
  // The time limit turns a missed wake-up into a failure with a message.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the blocked sender was not woken";
  EXPECT_EQ(result.get().error(), SendError::Disconnected);
}

TEST(Channel, ManyProducersAndConsumersDeliverEveryValueOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  // Eight places for 8000 values, so the producers cannot queue everything ahead of the consumers.
  auto [tx, rx] = bounded<int>(8);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  {
    // The jthreads are joined when this vector goes at the end of the block, so the totals are
    // read after every thread has finished.
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([r = rx, &sum, &count]() mutable {
        // Ends when recv returns an error, which needs every sender gone, the test's own tx
        // included.
        while (auto v = r.recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([t = tx, p]() mutable {
        // Gives each producer its own range, 0 to 1999 for the first and 2000 to 3999 for the
        // second, so all values are distinct.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(t.send(p * kEach + i));
      });
    }
    // Only the producers' copies remain; consumers end once those finish.
    { auto gone = std::move(tx); }
    { auto gone = std::move(rx); }
  }
  // n is 8000 and the values 0 to 7999 add up to 31996000. The sum catches what the count alone
  // would miss, such as one value lost and another delivered twice.
  const long long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

}  // namespace
}  // namespace mu::core
