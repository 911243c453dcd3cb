#pragma once
// The program's one channel: multi-producer, multi-consumer, bounded or
// unbounded, with receive deadlines.
//
// Senders and receivers are cheap handles to shared state; copying one adds a
// producer or a consumer. The channel is disconnected for receivers once the
// last Sender is gone (after the queued values are taken), and for senders once
// the last Receiver is gone (queued values are dropped with the channel).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mu::core {

enum class SendError { Disconnected };
enum class TrySendErrorKind { Full, Disconnected };
enum class RecvError { Disconnected };
enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

// A refused try_send hands the value back.
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity);

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::optional<std::size_t> capacity;  // none: unbounded
  std::size_t senders = 0;
  std::size_t receivers = 0;

  bool full() const { return capacity && queue.size() >= *capacity; }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Blocks while a bounded channel is full.
  std::expected<void, SendError> send(T value) {
    if (!state_) return std::unexpected(SendError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return state_->receivers == 0 || !state_->full(); });
    if (state_->receivers == 0) return std::unexpected(SendError::Disconnected);
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    if (!state_) return std::unexpected(TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    if (state_->receivers == 0) {
      return std::unexpected(TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)});
    }
    if (state_->full()) return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  // True when no receiver is left (or this handle is empty).
  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { detach(); }

  // Blocks until a value arrives or every sender is gone.
  std::expected<T, RecvError> recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    return take(lock);
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (!state_->queue.empty()) return take(lock);
    return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  std::expected<T, RecvTimeoutError> recv_deadline(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->not_empty.wait_until(
        lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) return take(lock);
    return std::unexpected(ready ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
  }

  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_deadline(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Leaves the channel, like dropping this handle, and hands back the values
  // that were still queued when it was the last receiver: from the same moment
  // on, senders are refused, so every value was either returned here or refused
  // to its sender. With other receivers left, the queue stays theirs and the
  // result is empty. The handle is empty afterwards.
  std::deque<T> disconnect() { return detach(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }

  T take(std::unique_lock<std::mutex>& lock) {
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  // The values left queued by the last receiver; nobody else can take them
  // any more, so they go now rather than with the last sender.
  std::deque<T> detach() {
    std::deque<T> left;
    if (!state_) return left;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->receivers == 0;
      if (last) left.swap(state_->queue);
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
    return left;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// capacity: none for an unbounded channel; otherwise at least one slot.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
  auto state = std::make_shared<channel_detail::State<T>>();
  if (capacity) state->capacity = *capacity == 0 ? 1 : *capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(std::nullopt);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity);
}

}  // namespace mu::core
