/*
 * Carries float samples from one thread to another through a fixed-size ring without locks. push
 * writes a slot and then publishes the tail; read_all loads that tail, copies the samples out and
 * publishes the head, which tells push that the slots are free again. Each end keeps its own
 * position privately, and both share one heap block that the last end to let go frees.
 */
#include "mu/audio/sample_ring.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace mu::audio {
namespace ring_detail {

struct Shared {
  explicit Shared(std::size_t c) : capacity(c), slots(std::make_unique<float[]>(c)) {}

  // Head and tail on their own cache lines: each is written by one end only.
  alignas(64) std::atomic<std::size_t> head{0};
  alignas(64) std::atomic<std::size_t> tail{0};
  alignas(64) std::atomic<bool> released{false};
  const std::size_t capacity;
  const std::unique_ptr<float[]> slots;

  // Positions run from 0 to 2C - 1.
  std::size_t distance(std::size_t head_pos, std::size_t tail_pos) const {
    // Equal positions mean empty and a distance of capacity means full, which is why positions run
    // over twice the capacity. With capacity 4, head 6 and tail 1 hold 8 - 6 + 1 = 3 samples.
    return head_pos <= tail_pos ? tail_pos - head_pos : 2 * capacity - head_pos + tail_pos;
  }
  std::size_t slot(std::size_t pos) const { return pos < capacity ? pos : pos - capacity; }
  std::size_t advance(std::size_t pos, std::size_t count) const {
    pos += count;
    return pos >= 2 * capacity ? pos - 2 * capacity : pos;
  }
};

namespace {
// The end that finds the flag already set is the last one and frees the storage.
void release(Shared*& shared) {
  if (shared && shared->released.exchange(true, std::memory_order_acq_rel)) delete shared;
  shared = nullptr;
}
}  // namespace

}  // namespace ring_detail

RingProducer::RingProducer(RingProducer&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), tail_(other.tail_), cached_head_(other.cached_head_) {}

RingProducer& RingProducer::operator=(RingProducer&& other) noexcept {
  if (this != &other) {
    ring_detail::release(shared_);
    shared_ = std::exchange(other.shared_, nullptr);
    tail_ = other.tail_;
    cached_head_ = other.cached_head_;
  }
  return *this;
}

RingProducer::~RingProducer() { ring_detail::release(shared_); }

bool RingProducer::push(float sample) {
  if (!shared_) return false;
  auto& s = *shared_;
  // The cached head can lag behind the real one but not pass it, so at worst the ring looks fuller
  // than it is. The shared head is loaded just when it looks full.
  if (s.distance(cached_head_, tail_) == s.capacity) {
    cached_head_ = s.head.load(std::memory_order_acquire);
    if (s.distance(cached_head_, tail_) == s.capacity) return false;
  }
  s.slots[s.slot(tail_)] = sample;
  tail_ = s.advance(tail_, 1);
  // Release after the slot write: a consumer that sees this tail also sees the sample.
  s.tail.store(tail_, std::memory_order_release);
  return true;
}

std::size_t RingProducer::capacity() const { return shared_ ? shared_->capacity : 0; }

RingConsumer::RingConsumer(RingConsumer&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), head_(other.head_) {}

RingConsumer& RingConsumer::operator=(RingConsumer&& other) noexcept {
  if (this != &other) {
    ring_detail::release(shared_);
    shared_ = std::exchange(other.shared_, nullptr);
    head_ = other.head_;
  }
  return *this;
}

RingConsumer::~RingConsumer() { ring_detail::release(shared_); }

std::size_t RingConsumer::read_all(std::vector<float>& out) {
  if (!shared_) return 0;
  auto& s = *shared_;
  const std::size_t tail = s.tail.load(std::memory_order_acquire);
  const std::size_t count = s.distance(head_, tail);
  if (count == 0) return 0;
  const float* slots = s.slots.get();
  const std::size_t first = s.slot(head_);
  // With capacity 4, head 3 and 3 samples, one comes from slot 3 and two from slot 0.
  const std::size_t run = std::min(count, s.capacity - first);
  out.insert(out.end(), slots + first, slots + first + run);
  if (run < count) out.insert(out.end(), slots, slots + (count - run));
  head_ = s.advance(head_, count);
  // Stored after the copy, because push may overwrite these slots from here on.
  s.head.store(head_, std::memory_order_release);
  return count;
}

std::size_t RingConsumer::capacity() const { return shared_ ? shared_->capacity : 0; }

std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity) {
  auto* shared = new ring_detail::Shared(std::max<std::size_t>(capacity, 1));
  return {RingProducer(shared), RingConsumer(shared)};
}

}  // namespace mu::audio
