/*
 * Runs blocking tasks on threads started on demand, up to a limit, and kept until shutdown. spawn
 * queues a task and each thread takes tasks in work; one mutex guards the queue, the idle count
 * and the stop flag. After shutdown new tasks are refused through their failure handler.
 */
#include "murmel/blocking_pool.h"

#include <exception>

#include "mu/core/thread.h"
#include "murmel/logging.h"

namespace murmel {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::spawn(std::function<void()> task, Failed failed) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back({std::move(task), std::move(failed)});
      if (idle_ == 0 && threads_.size() < max_threads_) {
        threads_.push_back(mu::core::spawn_named("mu-blocking", [this] { work(); }));
      }
      ready_.notify_one();
      return;
    }
  }
  // Called after the lock is released, so the handler may use the pool again.
  if (failed) failed("the pool is stopped");
}

void BlockingPool::shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    ready_.notify_all();
  }
  for (auto& thread : threads) {
    // A thread cannot join itself, so when a task calls shutdown its own thread is detached below.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    if (thread.joinable()) thread.detach();
  }
}

void BlockingPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // An empty queue here means the pool is stopping; tasks still queued are run first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string reason;
    try {
      task.run();
      continue;
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown exception";
    }
    try {
      if (task.failed) {
        task.failed(reason);
      } else {
        log_panic("a blocking task failed: " + reason);
      }
    } catch (...) {
      log_panic("a blocking task's failure handler failed");
    }
  }
}

}  // namespace murmel
