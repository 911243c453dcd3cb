#include "mu/audio/level_meter.h"

#include <algorithm>
#include <cmath>

namespace mu::audio {

float level_reading(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float squares = 0.0f;
  for (float s : samples) squares += s * s;
  const float rms = std::sqrt(squares / static_cast<float>(samples.size()));
  // Written so that a NaN from a broken device reads as silence: a NaN level
  // would otherwise stay NaN for the rest of the recording.
  if (!(rms > 0.000001f)) return 0.0f;
  return std::clamp((20.0f * std::log10(rms) + 60.0f) / 60.0f, 0.0f, 1.0f);
}

float next_level(float old_level, float reading) {
  if (old_level < reading) return reading;
  return 0.15f * reading + 0.85f * old_level;
}

}  // namespace mu::audio
