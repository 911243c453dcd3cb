#pragma once
// A small pool of named threads ("mu-blocking") for work that may wait: the
// two asynchronous commands and the application shortcuts. Threads start on
// demand up to a limit; a task never runs on the UI thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murmel {

class BlockingPool {
 public:
  // reason: why the task did not finish (what() of the exception it threw, or
  // "the pool is stopped").
  using Failed = std::function<void(std::string reason)>;

  explicit BlockingPool(std::size_t max_threads = 4);
  // Runs the queued tasks, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the task. When it throws, `failed` runs on the same thread with the
  // reason (and a "panic" record is written when there is no `failed`). After
  // shutdown the task does not run and `failed` runs at once on the caller.
  void spawn(std::function<void()> task, Failed failed = {});
  // Stops taking tasks, finishes the queued ones and joins the threads.
  void shutdown();

 private:
  struct Task {
    std::function<void()> run;
    Failed failed;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::vector<std::jthread> threads_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace murmel
