#pragma once
// Live recognition of a running dictation and the helpers its finishing and
// the meeting recorder share. Everything here runs on the worker thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/error.h"
#include "mu/core/ports.h"
#include "mu/core/types.h"

namespace mu::core {

// A span that ends closer than this to the end of the live snapshot (450 ms)
// may still grow and is left for a later step.
inline constexpr std::uint64_t kLiveMarginSamples = 7'200;

struct LiveTranscript {
  std::vector<std::string> texts;        // trimmed, each with a letter or digit
  std::optional<std::string> language;   // the first language a recognition reported
  std::uint64_t speech_samples = 0;      // every span handed to recognition, kept or not
  std::uint64_t offset = 0;              // samples of the recording consumed so far
};

// One live pass: recognises the closed spans of the recording from `offset`
// and advances `offset` past the last one. On failure `live` keeps its offset.
Result<void> live_step(LiveTranscript& live, AudioSource& source, SpeechSegmenter& segmenter,
                       Transcriber& transcriber, const ModelRequest& request, bool boost);

// Recognises every span of the recording after `offset`; `samples` is the whole
// recording, whose spans are raised in place with `boost`.
Result<LiveTranscript> finish_live(LiveTranscript live, std::span<float> samples,
                                   SpeechSegmenter& segmenter, Transcriber& transcriber,
                                   const ModelRequest& request, bool boost);

// Recognises one span's samples and adds the result to `live`. With `boost`
// the samples are raised in place first (boost_quiet_in_place).
Result<void> recognise_segment(LiveTranscript& live, std::span<float> samples, Transcriber& transcriber,
                               const ModelRequest& request, bool boost);

// Raises the samples to a peak of 0.5 (by at most 8x) when the peak is in
// [0.005, 0.25); a not-a-number sample does not count for the peak.
void boost_quiet_in_place(std::span<float> samples);

// A copy, raised as boost_quiet_in_place raises it.
Samples boost_quiet(std::span<const float> samples);

// True when the text holds a Unicode letter (Alphabetic) or number (Nd, Nl, No).
bool has_letter_or_digit(std::string_view text);

}  // namespace mu::core
