/*
 * Tests a bounded queue of float samples with one end for pushing and one for reading. A push
 * reports whether there was room, and a read appends everything waiting to the caller's vector.
 * The first tests drive both ends from one thread, for capacity, order and lifetime; the last puts
 * the producer on its own thread. Samples are counted up from zero where order matters, so a lost,
 * doubled or swapped one shows as a wrong value at its index.
 */
#include "mu/audio/sample_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace mu::audio {
namespace {

TEST(SampleRing, HoldsItsCapacityAndDropsWhenFull) {
  auto [producer, consumer] = make_sample_ring(4);
  EXPECT_EQ(producer.capacity(), 4u);
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) EXPECT_TRUE(producer.push(v));
  // A full ring refuses the new sample and keeps the old ones, as the read below shows.
  EXPECT_FALSE(producer.push(5.0f));
  std::vector<float> out;
  EXPECT_EQ(consumer.read_all(out), 4u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(consumer.read_all(out), 0u);
  EXPECT_TRUE(producer.push(6.0f));
  EXPECT_EQ(consumer.read_all(out), 1u);
  EXPECT_EQ(out.back(), 6.0f);
}

// Reads of every size wrap around the storage and around twice the capacity.
TEST(SampleRing, KeepsOrderAcrossWraps) {
  auto [producer, consumer] = make_sample_ring(7);
  std::vector<float> out;
  float next = 0.0f;
  std::size_t expected = 0;
  for (int round = 0; round < 50; ++round) {
    // Batches of 1 to 7 start at shifting offsets, and the 7 fills the ring exactly. Each round
    // empties it, so every push must succeed.
    const int n = 1 + round % 7;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(producer.push(next++));
    expected += static_cast<std::size_t>(n);
    consumer.read_all(out);
    ASSERT_EQ(out.size(), expected);
  }
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i));
}

TEST(SampleRing, EitherEndMayGoFirst) {
  {
    auto [producer, consumer] = make_sample_ring(8);
    producer.push(1.0f);
    { RingProducer gone = std::move(producer); }
    std::vector<float> out;
    EXPECT_EQ(consumer.read_all(out), 1u);
  }
  {
    auto [producer, consumer] = make_sample_ring(8);
    { RingConsumer gone = std::move(consumer); }
    EXPECT_TRUE(producer.push(1.0f));
  }
  // A requested capacity of 0 is raised to 1.
  auto [producer, consumer] = make_sample_ring(0);
  EXPECT_EQ(consumer.capacity(), 1u);
}

// One producer thread against one consumer, with a ring small enough to fill.
TEST(SampleRing, ProducerThreadAgainstConsumer) {
  // Floats hold every whole number up to 2^24 exactly, so each sample up to 199999 keeps a value
  // of its own.
  constexpr int kCount = 200'000;
  auto [producer, consumer] = make_sample_ring(64);
  // Both ends give up at the same time, so a lost sample fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread feeder([p = std::move(producer), give_up]() mutable {
    // The counter moves on only after a successful push, so a sample refused by a full ring is
    // tried again and the order holds.
    for (int i = 0; i < kCount && std::chrono::steady_clock::now() < give_up;) {
      if (p.push(static_cast<float>(i))) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<float> out;
  out.reserve(kCount);
  while (out.size() < static_cast<std::size_t>(kCount) && std::chrono::steady_clock::now() < give_up) {
    if (consumer.read_all(out) == 0) std::this_thread::yield();
  }
  // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the program.
  feeder.join();
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kCount)) << "the consumer did not get every sample within 60 s";
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(i));
}

}  // namespace
}  // namespace mu::audio
