#pragma once
// The two-track conversation the meeting benchmarks record: phrases of 3 to
// 8 s with pauses of 0.5 to 2 s, turns between the far end (computer audio)
// and the user (microphone), one microphone phrase in five an echo of the far
// end; and the audio source that hands over what was fed.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mu/core/ports.h"

namespace mu::bench {

constexpr std::size_t kRate = 16'000;
constexpr std::size_t kTick = kRate / 20;  // 50 ms

struct Phrase {
  std::size_t start = 0;  // sample index in the track
  std::size_t length = 0;
  float amplitude = 0;
  std::uint32_t seed = 0;
};

struct Script {
  std::vector<Phrase> computer, microphone;
  std::size_t echoes = 0;  // microphone phrases that only repeat the far end
};

// A reproducible value in [-1, 1) for sample i of a phrase.
inline float noise(std::uint32_t seed, std::size_t i) {
  std::uint64_t x = (std::uint64_t{seed} << 32) ^ i;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<float>(x >> 40) / static_cast<float>(1 << 23) - 1.0f;
}

inline Script conversation(std::size_t total) {
  Script s;
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> length(3.0, 8.0), pause(0.5, 2.0), loudness(0.05, 0.3);
  std::bernoulli_distribution far_end(0.5);
  std::size_t at = 0, own_phrases = 0;
  std::uint32_t seed = 1;
  bool echo_next = false;
  while (at < total) {
    at += static_cast<std::size_t>(pause(rng) * kRate);
    const Phrase p{at, static_cast<std::size_t>(length(rng) * kRate), static_cast<float>(loudness(rng)), seed++};
    if (far_end(rng)) {
      s.computer.push_back(p);
      if (echo_next) {
        // The loudspeakers heard by the microphone, 40 ms later and quieter.
        s.microphone.push_back({p.start + 640, p.length, p.amplitude * 0.4f, p.seed});
        ++s.echoes;
        echo_next = false;
      }
    } else {
      s.microphone.push_back(p);
      echo_next = ++own_phrases % 4 == 0;
    }
    at += p.length;
  }
  return s;
}

// core::Samples [from, from + count) of a track: the phrases under a 4 Hz syllable
// envelope over a faint background.
inline void render(const std::vector<Phrase>& phrases, std::size_t from, std::size_t count, core::Samples& out,
            std::size_t& next) {
  out.assign(count, 0.0f);
  for (std::size_t i = 0; i < count; ++i) out[i] = 0.002f * noise(0, from + i);
  while (next < phrases.size() && phrases[next].start + phrases[next].length <= from) ++next;
  for (std::size_t k = next; k < phrases.size() && phrases[k].start < from + count; ++k) {
    const Phrase& p = phrases[k];
    const std::size_t a = std::max(from, p.start), b = std::min(from + count, p.start + p.length);
    for (std::size_t t = a; t < b; ++t) {
      const std::size_t i = t - p.start;
      const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * double(i) / kRate);
      out[t - from] += static_cast<float>(p.amplitude * envelope) * noise(p.seed, i);
    }
  }
}

// Hands over whatever was fed since the last drain, as a capture thread does.
class BenchSource final : public core::AudioSource {
 public:
  explicit BenchSource(core::Samples* pending) : pending_(pending) {}
  core::Result<void> start(std::optional<std::string>) override { return {}; }
  core::Result<core::Samples> stop() override { return std::move(*pending_); }
  float level() override { return 0.1f; }
  core::Result<core::Samples> snapshot(std::uint64_t) override { return core::Samples{}; }
  core::Result<core::Samples> drain() override {
    core::Samples out = std::move(*pending_);
    pending_->clear();
    return out;
  }

 private:
  core::Samples* pending_;
};

}  // namespace mu::bench
