#pragma once
// The energy speech segmenter: the sample ranges of a 16 kHz mono buffer that
// hold speech, judged by the energy of short frames against a threshold that
// adapts to the buffer's own noise level. It keeps no state between calls.

#include <cstdint>
#include <span>
#include <vector>

#include "mu/core/ports.h"

namespace mu::vad {

// The fields are the configuration; the defaults are the values the program uses.
// A valid configuration has frame_ms >= 1 and a longest span of at least two
// frames; smaller values are treated as those minimums.
class EnergyVad final : public core::SpeechSegmenter {
 public:
  std::uint64_t frame_ms = 20;          // frame length
  std::uint64_t min_speech_ms = 120;    // shortest span kept
  std::uint64_t hangover_ms = 350;      // silence that closes a span
  std::uint64_t pad_ms = 150;           // audio added before and after each span
  std::uint64_t merge_gap_ms = 600;     // longest silence between two spans that are joined
  std::uint64_t max_segment_secs = 25;  // longest span before it is cut at its quietest frame
  float ratio = 3.0f;                   // threshold as a multiple of the noise level
  float floor = 0.004f;                 // lowest threshold (ignored when not a number)

  // Ascending, non-overlapping spans within the input; empty for an empty or
  // silent input. Levels and thresholds are computed in 32-bit floats.
  std::vector<core::SpeechSpan> find_speech(std::span<const float> samples) override;
};

}  // namespace mu::vad
