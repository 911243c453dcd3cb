#pragma once
// The running model downloads: each model id with its cancel flag, and the
// threads that run them. An id stays registered until its thread has finished
// downloading; the thread itself is joined later (at the next start, or by
// cancel_all_and_join), so no download thread outlives the state that owns
// this registry.

#include <algorithm>
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murmel {

class DownloadRegistry {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // Starts a thread running `body`; the error is the system's text.
  using Spawn = std::function<std::expected<std::jthread, std::string>(std::function<void()> body)>;

  struct StartFailure {
    bool already_running = false;  // otherwise the thread could not start
    std::string error;
  };

  DownloadRegistry() = default;
  ~DownloadRegistry() { cancel_all_and_join(); }
  DownloadRegistry(const DownloadRegistry&) = delete;
  DownloadRegistry& operator=(const DownloadRegistry&) = delete;

  // Registers `id` with a new flag and runs body(flag) on a thread from
  // `spawn`. Refused while `id` is registered; when the thread cannot start,
  // the id is not left behind.
  std::expected<void, StartFailure> start(const std::string& id, std::function<void(const Flag&)> body,
                                          const Spawn& spawn) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::jthread> finished;
    bool registered = false;
    {
      std::lock_guard lock(mutex_);
      finished = take_finished_locked();
      registered = flags_.emplace(id, flag).second;
    }
    join_all(finished);
    if (!registered) return std::unexpected(StartFailure{true, {}});
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn([body = std::move(body), flag, done] {
      body(flag);
      done->store(true);
    });
    std::lock_guard lock(mutex_);
    if (!thread) {
      flags_.erase(id);
      return std::unexpected(StartFailure{false, thread.error()});
    }
    threads_.push_back({std::move(*thread), std::move(done)});
    return {};
  }

  // Called by the download thread once its download has ended.
  void finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    flags_.erase(id);
  }

  bool running(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return flags_.count(id) > 0;
  }

  // Sets the id's flag; false when it is not downloading.
  bool cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = flags_.find(id);
    if (it == flags_.end()) return false;
    it->second->store(true, std::memory_order_relaxed);
    return true;
  }

  // At quit: every flag set, every thread joined. A download that is waiting
  // on the network sees its flag at its next check.
  void cancel_all_and_join() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, flag] : flags_) flag->store(true, std::memory_order_relaxed);
      for (auto& running : threads_) threads.push_back(std::move(running.thread));
      threads_.clear();
    }
    join_all(threads);
  }

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::vector<std::jthread> take_finished_locked() {
    std::vector<std::jthread> out;
    auto keep = std::stable_partition(threads_.begin(), threads_.end(),
                                      [](const Running& r) { return !r.done->load(); });
    for (auto it = keep; it != threads_.end(); ++it) out.push_back(std::move(it->thread));
    threads_.erase(keep, threads_.end());
    return out;
  }
  static void join_all(std::vector<std::jthread>& threads) {
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      // The last owner of the state may be a download thread itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    threads.clear();
  }

  mutable std::mutex mutex_;
  std::map<std::string, Flag> flags_;
  std::vector<Running> threads_;
};

}  // namespace murmel
