#include "mu/audio/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace mu::audio {
namespace {

std::vector<float> block(float amplitude, std::size_t n = 160) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 ? amplitude : -amplitude;
  return v;
}

TEST(LevelMeter, Readings) {
  struct Case {
    float amplitude;
    float reading;
  };
  const Case cases[] = {
      {1.0f, 1.0f},                                   // 0 dBFS
      {2.0f, 1.0f},                                   // above full scale: clamped
      {std::pow(10.0f, -30.0f / 20.0f), 0.5f},        // -30 dBFS
      {std::pow(10.0f, -60.0f / 20.0f), 0.0f},        // -60 dBFS
      {1e-4f, 0.0f},                                  // -80 dBFS: clamped
      {0.000001f, 0.0f},                              // at the silence threshold
      {0.0f, 0.0f},                                   // digital silence
  };
  for (const auto& c : cases) EXPECT_NEAR(level_reading(block(c.amplitude)), c.reading, 1e-5f) << c.amplitude;
  EXPECT_EQ(level_reading({}), 0.0f);
  EXPECT_EQ(level_reading(block(std::nanf(""))), 0.0f);  // a broken device must not poison the meter
}

// The level rises at once and falls smoothly.
TEST(LevelMeter, Sequence) {
  float level = 0.0f;
  level = next_level(level, level_reading(block(1.0f)));
  EXPECT_EQ(level, 1.0f);
  level = next_level(level, level_reading(block(0.0f)));
  EXPECT_FLOAT_EQ(level, 0.85f);
  level = next_level(level, level_reading(block(std::pow(10.0f, -30.0f / 20.0f))));
  EXPECT_NEAR(level, 0.15f * 0.5f + 0.85f * 0.85f, 1e-5f);
  level = next_level(0.2f, 0.5f);
  EXPECT_EQ(level, 0.5f);
  EXPECT_EQ(next_level(0.5f, 0.5f), 0.15f * 0.5f + 0.85f * 0.5f);
}

}  // namespace
}  // namespace mu::audio
