#pragma once
// The input level meter: a reading per block of new 16 kHz samples on a scale
// where -60 dBFS and below read 0 and 0 dBFS reads 1; the shown level rises at
// once and falls smoothly.

#include <span>

namespace mu::audio {

// The reading of one non-empty block: 0 for digital silence (rms <= 1e-6),
// otherwise (20 * log10(rms) + 60) / 60 clamped to [0, 1]; all in f32.
float level_reading(std::span<const float> samples);
// The level after a reading: the reading when it is higher than the old
// level, otherwise 0.15 * reading + 0.85 * old.
float next_level(float old_level, float reading);

}  // namespace mu::audio
