#pragma once
// Tones standing in for the voices of a meeting, and a recogniser that tells
// them apart by pitch.

#include <cmath>
#include <cstddef>
#include <map>
#include <numbers>
#include <span>
#include <string>

#include "mu/core/error.h"
#include "mu/core/ports.h"

namespace mu::road {

// `ms` of a sine at `hz`.
inline core::Samples sine(double hz, int ms, float amplitude = 0.3f) {
  core::Samples out(static_cast<std::size_t>(ms) * 16);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

// The pitch of the loud part of a phrase, from its zero crossings.
inline double pitch(std::span<const float> samples) {
  std::size_t loud = 0, crossings = 0;
  float previous = 0.0f;
  for (float x : samples) {
    if (std::fabs(x) < 0.02f) continue;
    if (loud > 0 && (previous < 0) != (x < 0)) ++crossings;
    previous = x;
    ++loud;
  }
  return loud == 0 ? 0.0 : static_cast<double>(crossings) / 2.0 / (static_cast<double>(loud) / 16000.0);
}

// Answers each phrase with the text of the nearest pitch (by ratio).
inline core::Result<core::Transcript> recognise_by_pitch(const std::map<double, std::string>& texts,
                                                         std::span<const float> samples) {
  const double heard = pitch(samples);
  std::string best = "mumble";
  double best_distance = 0.25;  // at most about 28% off
  for (const auto& [hz, text] : texts) {
    const double distance = std::fabs(std::log(heard / hz));
    if (heard > 0 && distance < best_distance) {
      best_distance = distance;
      best = text;
    }
  }
  return core::Transcript{best, "en"};
}

}  // namespace mu::road
