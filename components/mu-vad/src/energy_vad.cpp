/*
 * Finds speech by reducing the buffer to one root-mean-square level per frame and comparing the
 * levels with a single threshold taken from the whole buffer. Runs of loud frames become spans,
 * which are filtered, joined and cut while still counted in frames. Only the last step turns them
 * into sample positions and adds the padding, so a padded span can be longer than the configured
 * maximum.
 */
#include "mu/vad/energy_vad.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

namespace mu::vad {
namespace {

constexpr std::uint64_t kSamplesPerSecond = 16'000;

// A key whose signed order is the IEEE total order of the floats.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // For a negative value the mask is 0x7fffffff, which reverses the order of the magnitudes, so -2
  // sorts below -1. Not-a-number values get a fixed place as well; a plain < would break the
  // ordering that std::sort requires.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

struct FrameSpan {
  std::size_t start;
  std::size_t end;  // exclusive
};

std::vector<float> frame_levels(std::span<const float> samples, std::size_t frame_len) {
  std::vector<float> levels;
  levels.reserve((samples.size() + frame_len - 1) / frame_len);
  for (std::size_t at = 0; at < samples.size(); at += frame_len) {
    const std::size_t count = std::min(frame_len, samples.size() - at);
    float sum = 0.0f;
    for (std::size_t i = at; i < at + count; ++i) sum += samples[i] * samples[i];
    // Divides by the frame's own count, so a short last frame is not diluted.
    levels.push_back(std::sqrt(sum / static_cast<float>(count)));
  }
  return levels;
}

// std::fmax and std::fmin ignore a not-a-number operand, which is the rule here.
float speech_threshold(const std::vector<float>& levels, float ratio, float floor) {
  float noise = levels.front();
  if (levels.size() >= 2) {
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end(), total_less);
    // The tenth percentile: of 188 levels, index 18 is taken, which is still a pause if at least
    // 19 frames are quiet.
    noise = sorted[sorted.size() / 10];
  }
  noise = std::fmax(noise, 0.00001f);
  // The cap keeps a buffer full of speech from silencing itself: a steady 0.1 counts as noise of
  // 0.01, and a ratio of 3 gives 0.03.
  return std::fmax(ratio * std::fmin(noise, 0.01f), floor);
}

std::vector<FrameSpan> open_spans(const std::vector<float>& levels, float threshold, std::size_t hangover) {
  std::vector<FrameSpan> spans;
  bool open = false;
  std::size_t start = 0;
  std::size_t silent = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > threshold) {
      if (!open) {
        open = true;
        start = i;
      }
      silent = 0;
    } else if (open) {
      ++silent;
      if (silent >= hangover) {
        // The span ends at its first silent frame: with a hangover of 17 and silence from frame
        // 50, this runs at i = 66 and gives 66 + 1 - 17 = 50.
        spans.push_back({start, i + 1 - silent});
        open = false;
        silent = 0;
      }
    }
  }
  if (open) spans.push_back({start, levels.size() - silent});
  return spans;
}

std::vector<FrameSpan> merge_close(const std::vector<FrameSpan>& spans, std::size_t min_frames,
                                   std::size_t merge_gap) {
  std::vector<FrameSpan> kept;
  for (const FrameSpan& span : spans) {
    // Short spans go before any joining, so a row of clicks cannot add up to speech.
    if (span.end - span.start < min_frames) continue;
    if (!kept.empty()) {
      const std::size_t gap = span.start > kept.back().end ? span.start - kept.back().end : 0;
      if (gap <= merge_gap) {
        kept.back().end = span.end;
        continue;
      }
    }
    kept.push_back(span);
  }
  return kept;
}

// Cuts a span longer than `longest` frames at the quietest frame of the last
// quarter of each piece, so that no piece is longer than `longest`.
void cut_long(const FrameSpan& span, std::size_t longest, const std::vector<float>& levels,
              std::vector<FrameSpan>& pieces) {
  std::size_t s = span.start;
  while (span.end - s > longest) {
    // With 1250 frames the search covers offsets 937 to 1249. The limit of at least two frames
    // keeps the first offset above zero, so each cut moves forward and the loop ends.
    const auto first = levels.begin() + static_cast<std::ptrdiff_t>(s + 3 * longest / 4);
    const auto last = levels.begin() + static_cast<std::ptrdiff_t>(s + longest);
    const auto cut = static_cast<std::size_t>(std::min_element(first, last, total_less) - levels.begin());
    pieces.push_back({s, cut});
    s = cut;
  }
  pieces.push_back({s, span.end});
}

}  // namespace

std::vector<core::SpeechSpan> EnergyVad::find_speech(std::span<const float> samples) {
  if (samples.empty()) return {};

  const std::uint64_t frame = std::max<std::uint64_t>(frame_ms, 1);
  const std::size_t frame_len = std::max<std::size_t>(frame * kSamplesPerSecond / 1000, 1);
  const std::size_t hangover = std::max<std::size_t>(hangover_ms / frame, 1);
  const std::size_t min_frames = std::max<std::size_t>(min_speech_ms / frame, 1);
  const std::size_t merge_gap = merge_gap_ms / frame;
  const std::size_t longest = std::max<std::size_t>(max_segment_secs * 1000 / frame, 2);
  const std::size_t pad = pad_ms * kSamplesPerSecond / 1000;

  const std::vector<float> levels = frame_levels(samples, frame_len);
  const float threshold = speech_threshold(levels, ratio, floor);
  const std::vector<FrameSpan> merged = merge_close(open_spans(levels, threshold, hangover), min_frames, merge_gap);

  std::vector<FrameSpan> pieces;
  for (const FrameSpan& span : merged) cut_long(span, longest, levels, pieces);

  std::vector<core::SpeechSpan> out;
  out.reserve(pieces.size());
  for (const FrameSpan& piece : pieces) {
    const std::size_t a = piece.start * frame_len;
    std::uint64_t start = a > pad ? a - pad : 0;
    const std::uint64_t end = std::min<std::uint64_t>(piece.end * frame_len + pad, samples.size());
    // Where paddings overlap, the earlier span keeps the shared samples and the later one starts
    // at its end.
    if (!out.empty()) start = std::max(start, out.back().end);
    if (start < end) out.push_back({start, end});
  }
  return out;
}

}  // namespace mu::vad
