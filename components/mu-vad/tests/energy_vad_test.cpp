#include "mu/vad/energy_vad.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mu::vad {
namespace {

using core::SpeechSpan;

constexpr std::size_t kFrame = 320;  // samples in a 20 ms frame

// `frames` frames of a constant amplitude, whose level is the amplitude itself.
struct Run {
  std::size_t frames;
  float amplitude;
};

std::vector<float> signal(const std::vector<Run>& runs) {
  std::vector<float> out;
  for (const Run& run : runs) out.insert(out.end(), run.frames * kFrame, run.amplitude);
  return out;
}

// A 40 s tone at 0.1 with the given frames at a lower level.
std::vector<float> long_tone(const std::vector<std::size_t>& quiet_frames) {
  std::vector<float> out = signal({{2000, 0.1f}});
  for (std::size_t f : quiet_frames) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(f * kFrame), kFrame, 0.05f);
  return out;
}

struct Case {
  std::string name;
  std::vector<float> samples;
  std::vector<SpeechSpan> expected;
  std::function<void(EnergyVad&)> configure = [](EnergyVad&) {};
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"empty", {}, {}});
  c.push_back({"all_zero", signal({{100, 0.0f}}), {}});
  // Every frame at 0.1: threshold 0.03, one span over the buffer, cut at the
  // first of the equal frames of the search window (937).
  c.push_back({"steady_tone_40s", signal({{2000, 0.1f}}), {{0, 937 * kFrame + 2400}, {937 * kFrame + 2400, 640000}}});
  c.push_back({"burst_of_5_frames", signal({{50, 0.0f}, {5, 0.1f}, {50, 0.0f}}), {}});
  c.push_back({"burst_of_6_frames", signal({{50, 0.0f}, {6, 0.1f}, {50, 0.0f}}),
               {{50 * kFrame - 2400, 56 * kFrame + 2400}}});
  c.push_back({"pause_of_16_frames_keeps_span", signal({{30, 0.0f}, {20, 0.1f}, {16, 0.0f}, {20, 0.1f}, {30, 0.0f}}),
               {{30 * kFrame - 2400, 86 * kFrame + 2400}},
               [](EnergyVad& v) { v.merge_gap_ms = 0; }});
  c.push_back({"pause_of_17_frames_closes_at_first_silent_frame",
               signal({{30, 0.0f}, {20, 0.1f}, {17, 0.0f}, {20, 0.1f}, {30, 0.0f}}),
               {{30 * kFrame - 2400, 50 * kFrame + 2400}, {67 * kFrame - 2400, 87 * kFrame + 2400}},
               [](EnergyVad& v) { v.merge_gap_ms = 0; }});
  c.push_back({"gap_of_30_frames_merges", signal({{30, 0.0f}, {10, 0.1f}, {30, 0.0f}, {10, 0.1f}, {30, 0.0f}}),
               {{30 * kFrame - 2400, 80 * kFrame + 2400}}});
  c.push_back({"gap_of_31_frames_stays_apart", signal({{30, 0.0f}, {10, 0.1f}, {31, 0.0f}, {10, 0.1f}, {30, 0.0f}}),
               {{30 * kFrame - 2400, 40 * kFrame + 2400}, {71 * kFrame - 2400, 81 * kFrame + 2400}}});
  c.push_back({"touching_padding_starts_at_previous_end",
               signal({{30, 0.0f}, {10, 0.1f}, {31, 0.0f}, {10, 0.1f}, {30, 0.0f}}),
               {{30 * kFrame - 6400, 40 * kFrame + 6400}, {40 * kFrame + 6400, 81 * kFrame + 6400}},
               [](EnergyVad& v) { v.pad_ms = 400; }});
  c.push_back({"long_span_cut_at_quietest_frame_earliest_on_tie", long_tone({1100, 1200}),
               {{0, 1100 * kFrame + 2400}, {1100 * kFrame + 2400, 640000}}});
  c.push_back({"quiet_frame_before_cut_window_is_not_used", long_tone({900}),
               {{0, 937 * kFrame + 2400}, {937 * kFrame + 2400, 640000}}});
  c.push_back({"padding_stays_within_buffer", signal({{3, 0.0f}, {7, 0.1f}}), {{0, 10 * kFrame}}});
  {
    // 0.006 over its own 100 samples is above the 0.004 floor; spread over a
    // whole frame it would not be.
    std::vector<float> s = signal({{40, 0.0f}});
    s.insert(s.end(), 100, 0.006f);
    c.push_back({"short_final_frame_judged_by_its_own_mean", s, {{40 * kFrame - 2400, 40 * kFrame + 100}},
                 [](EnergyVad& v) { v.min_speech_ms = 20; }});
  }
  // A noise floor behind the speech: the threshold is `ratio` times the
  // estimate (the 10th-percentile frame level, at most 0.01), never below `floor`.
  c.push_back({"speech_under_three_times_the_noise_is_silent", signal({{40, 0.005f}, {10, 0.012f}, {40, 0.005f}}), {}});
  c.push_back({"speech_over_three_times_the_noise", signal({{40, 0.005f}, {10, 0.02f}, {40, 0.005f}}),
               {{40 * kFrame - 2400, 50 * kFrame + 2400}}});
  c.push_back({"noise_estimate_is_capped", signal({{40, 0.02f}, {10, 0.04f}, {40, 0.02f}}),
               {{40 * kFrame - 2400, 50 * kFrame + 2400}}});
  // A recording that is mostly speech: a quiet word at each end of a loud
  // sentence, room noise only in the short pauses (28 of 188 frames). The
  // noise level still comes from the pauses (threshold 0.006), so the quiet
  // words are inside the span; one taken from the speech would be 0.03.
  c.push_back({"mostly_speech_keeps_its_quiet_words",
               signal({{10, 0.002f}, {30, 0.008f}, {4, 0.002f}, {100, 0.1f}, {4, 0.002f}, {30, 0.008f}, {10, 0.002f}}),
               {{10 * kFrame - 2400, 178 * kFrame + 2400}}});
  c.push_back({"higher_ratio_raises_the_threshold", signal({{40, 0.005f}, {10, 0.02f}, {40, 0.005f}}), {},
               [](EnergyVad& v) { v.ratio = 5.0f; }});
  c.push_back({"quiet_speech_under_the_floor_is_silent", signal({{40, 0.0f}, {10, 0.001f}, {40, 0.0f}}), {}});
  c.push_back({"not_a_number_floor_leaves_the_noise_rule", signal({{40, 0.0f}, {10, 0.001f}, {40, 0.0f}}),
               {{40 * kFrame - 2400, 50 * kFrame + 2400}},
               [](EnergyVad& v) { v.floor = std::numeric_limits<float>::quiet_NaN(); }});
  c.push_back({"not_a_number_floor_over_a_noise_floor", signal({{40, 0.001f}, {10, 0.0025f}, {40, 0.001f}}), {},
               [](EnergyVad& v) { v.floor = std::numeric_limits<float>::quiet_NaN(); }});
  {
    std::vector<float> s = signal({{30, 0.0f}, {10, 0.1f}, {30, 0.0f}});
    s[5] = std::numeric_limits<float>::quiet_NaN();
    c.push_back({"not_a_number_frame_is_silent", s, {{30 * kFrame - 2400, 40 * kFrame + 2400}}});
  }
  return c;
}

TEST(EnergyVad, SpansOfSyntheticSignals) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EnergyVad vad;
    c.configure(vad);
    EXPECT_EQ(vad.find_speech(c.samples), c.expected);
  }
}

// frame_ms 0 and a longest span below two frames would divide by zero or cut
// forever; they are raised to the smallest valid values.
TEST(EnergyVad, InvalidConfigurationIsRaisedToTheMinimum) {
  EnergyVad vad;
  vad.frame_ms = 0;          // taken as 1 ms: 16-sample frames
  vad.max_segment_secs = 0;  // taken as two frames
  vad.min_speech_ms = 0;
  vad.pad_ms = 0;
  const std::vector<float> s = signal({{10, 0.0f}, {1, 0.1f}, {10, 0.0f}});
  const auto spans = vad.find_speech(s);
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.front().start, 10 * kFrame);
  EXPECT_EQ(spans.back().end, 11 * kFrame);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_LE(spans[i].end - spans[i].start, 32u);
    if (i > 0) {
      EXPECT_EQ(spans[i].start, spans[i - 1].end);
    }
  }
}

}  // namespace
}  // namespace mu::vad
