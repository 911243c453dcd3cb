#pragma once
// A lock-free ring of samples with one producer and one consumer, each end
// owned by one thread. Positions run over twice the capacity so that a full
// ring and an empty one differ without a spare slot.

#include <cstddef>
#include <utility>
#include <vector>

namespace mu::audio {

namespace ring_detail {
struct Shared;
}

class RingProducer;
class RingConsumer;

// capacity: samples the ring holds (at least 1). The storage is freed by
// whichever end is destroyed last.
std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);

class RingProducer {
 public:
  RingProducer() = default;
  RingProducer(RingProducer&& other) noexcept;
  RingProducer& operator=(RingProducer&& other) noexcept;
  ~RingProducer();

  // False when the ring is full: the sample is discarded. Never blocks or allocates.
  bool push(float sample);
  std::size_t capacity() const;

 private:
  friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);
  explicit RingProducer(ring_detail::Shared* shared) : shared_(shared) {}

  ring_detail::Shared* shared_ = nullptr;
  std::size_t tail_ = 0;
  std::size_t cached_head_ = 0;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  RingConsumer(RingConsumer&& other) noexcept;
  RingConsumer& operator=(RingConsumer&& other) noexcept;
  ~RingConsumer();

  // Appends every sample available to `out`; returns how many.
  std::size_t read_all(std::vector<float>& out);
  std::size_t capacity() const;

 private:
  friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);
  explicit RingConsumer(ring_detail::Shared* shared) : shared_(shared) {}

  ring_detail::Shared* shared_ = nullptr;
  std::size_t head_ = 0;
};

}  // namespace mu::audio
