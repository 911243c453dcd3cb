/*
 * Tests a resampler that takes float samples at some input rate and appends 16000 samples a second
 * to a vector. Input goes in through pushes of whatever size, and a flush ends the recording. The
 * parameterised tests run at seven rates and compare results bit for bit, so a change in the order
 * of floating-point operations between code paths fails them. The single tests check the numbers
 * themselves: pass-through, gain, length and stopband. The signals come from fixed seeds, so a
 * failure shows up again on the next run.
 */
#include "mu/audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace mu::audio {
namespace {

// Pushes the pieces in order, then whatever is left, then flushes. An empty list of pieces
// therefore means one push of the whole input. The min cuts a piece that reaches past the end, so
// the sizes may add up to more than the input, and later pieces become empty pushes.
std::vector<float> resample_all(Resampler& r, std::span<const float> input, std::span<const std::size_t> pieces) {
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    const std::size_t n = std::min(piece, input.size() - at);
    resample_push(r, input.subspan(at, n), out);
    at += n;
  }
  resample_push(r, input.subspan(at), out);
  resample_flush(r, out);
  return out;
}

// A tone with noise, so that every tap matters.
std::vector<float> test_signal(std::size_t n, std::uint64_t rate) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = 0.6f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) /
                                              static_cast<double>(rate))) +
           noise(rng);
  }
  return v;
}

// Sizes run from 0 to max_piece inclusive, so empty pushes are tested too. The sum ends at or
// above total, and resample_all clips the excess. A total of 0 gives no pieces. max_piece must be
// above 0 when total is, or the loop would never end.
std::vector<std::size_t> random_pieces(std::size_t total, std::uint32_t seed, std::size_t max_piece) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, max_piece);
  std::vector<std::size_t> pieces;
  for (std::size_t sum = 0; sum < total;) {
    pieces.push_back(size(rng));
    sum += pieces.back();
  }
  return pieces;
}

// Compares bytes instead of values, so 0.0f and -0.0f count as different. The empty check keeps
// memcmp from being given the null pointers that empty vectors may return.
bool bit_identical(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Expected kernel per input rate. The rows below follow cutoff = min(1, 16000 / rate) and
// half_width = 12 / cutoff rounded up: 44100 gives 0.362812 and 33.075, so 34.
struct RateCase {
  std::uint64_t rate;
  std::uint64_t half_width;
  double cutoff;
};

// Names the discovered CTest cases after the rate.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate; }

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

// Looks at the state before any input: half_width samples are already pending, and the position
// stands 16000 units on for each of them, so at 48000 it is 36 * 16000 = 576000.
TEST_P(ResamplerRates, KernelShape) {
  const auto c = GetParam();
  Resampler r(c.rate);
  EXPECT_EQ(r.half_width(), c.half_width);
  EXPECT_NEAR(r.cutoff(), c.cutoff, 1e-5);
  EXPECT_EQ(r.pending_size(), c.half_width);
  EXPECT_EQ(r.position(), c.half_width * 16000);
}

// Any split of the input gives the same bits and exactly ceil(M * 16000 / rate)
// samples, and the weight table agrees with the per-tap formula.
TEST_P(ResamplerRates, OutputIndependentOfSplitAndExactLength) {
  const auto c = GetParam();
  // One second, one second with a remainder, a single sample and nothing. At 44100 the second
  // length is 44107 * 16000 / 44100 = 16002.5, so 16003 samples are expected. At 8000 a single
  // sample gives two.
  for (std::size_t m : {std::size_t(c.rate), std::size_t(c.rate) + 7, std::size_t(1), std::size_t(0)}) {
    const auto input = test_signal(m, c.rate);
    Resampler whole(c.rate);
    const auto reference = resample_all(whole, input, {});
    const auto expected_len = static_cast<std::size_t>((m * 16000 + c.rate - 1) / c.rate);
    ASSERT_EQ(reference.size(), expected_len) << "rate " << c.rate << ", " << m << " samples";

    // The second path to the same output: weights computed for each tap must give the very bits of
    // the default choice, so either path can stand in for the other.
    Resampler per_tap(c.rate, Resampler::Weights::PerTap);
    EXPECT_FALSE(per_tap.uses_table());
    EXPECT_TRUE(bit_identical(resample_all(per_tap, input, {}), reference)) << "per tap at " << c.rate;

    for (std::uint32_t seed : {1u, 2u, 3u}) {
      for (std::size_t max_piece : {std::size_t(1), std::size_t(5), std::size_t(480), std::size_t(5000)}) {
        // The limit skips the two long inputs from 22050 upwards. At 8000 and 16000 they still run
        // in pieces of 0 or 1 samples.
        if (max_piece == 1 && m > 20000) continue;  // one-sample pieces: covered by the shorter inputs
        Resampler split(c.rate);
        const auto pieces = random_pieces(m, seed, max_piece);
        EXPECT_TRUE(bit_identical(resample_all(split, input, pieces), reference))
            << "rate " << c.rate << " seed " << seed << " pieces up to " << max_piece;
      }
    }
  }
}

// Reuses one resampler. After the flush inside resample_all it must be back in the state
// KernelShape expects of a new one, and a second run must repeat the first bit for bit, which a
// leftover sample or phase would break.
TEST_P(ResamplerRates, FlushResetsForANewRecording) {
  const auto c = GetParam();
  const auto input = test_signal(c.rate / 10, c.rate);
  Resampler r(c.rate);
  const auto first = resample_all(r, input, {});
  EXPECT_EQ(r.position(), c.half_width * 16000);
  EXPECT_EQ(r.pending_size(), c.half_width);
  EXPECT_TRUE(bit_identical(resample_all(r, input, {}), first));
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates,
                         ::testing::Values(RateCase{8000, 12, 1.0}, RateCase{16000, 12, 1.0},
                                           RateCase{22050, 17, 0.725623}, RateCase{32000, 24, 0.5},
                                           RateCase{44100, 34, 0.362812}, RateCase{48000, 36, 1.0 / 3.0},
                                           RateCase{96000, 72, 1.0 / 6.0}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

// At equal rates the output matches the input exactly and is complete before the flush, so there
// is no delay across the split at 300 and the flush adds nothing.
TEST(Resampler, SixteenKilohertzPassesThrough) {
  const auto input = test_signal(1000, 16000);
  Resampler r(16000);
  std::vector<float> out;
  resample_push(r, std::span(input).first(300), out);
  resample_push(r, std::span(input).subspan(300), out);
  EXPECT_EQ(out, input);
  resample_flush(r, out);
  EXPECT_EQ(out.size(), input.size());
}

// The expected 0.667 fits a symmetric kernel with sum 1 and centre weight 1/3: the centre and the
// right half give 1/3 + (2/3) / 2.
TEST(Resampler, ConstantInputAt48kHz) {
  const std::vector<float> ones(48000, 1.0f);
  Resampler r(48000);
  std::vector<float> out;
  resample_push(r, ones, out);
  // Stops the test here if the output is short, because out[8000] is read below. There is no
  // flush, so the full 16000 samples can't be expected.
  ASSERT_GT(out.size(), 8000u);
  // The first output's window sees zeros on its left half.
  EXPECT_NEAR(out[0], 0.667, 0.01);
  // Three inputs make one output, so this one is centred on input 24000, far from both edges.
  EXPECT_NEAR(out[8000], 1.0, 1e-3);
}

// At twice the rate every even output falls on an input sample, where the kernel must return that
// sample to within rounding: out[2 * i] against input[i].
TEST(Resampler, UpsamplingReproducesInputSamples) {
  const auto input = test_signal(800, 8000);
  Resampler r(8000);
  std::vector<float> out;
  resample_push(r, input, out);
  resample_flush(r, out);
  ASSERT_EQ(out.size(), 1600u);
  for (std::size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(out[2 * i], input[i], 1e-6f) << i;
}

// 44100 and 16000 share the factor 100, so the phase repeats after 160 outputs. 44101 shares none
// with 16000, so it repeats only after 16000 outputs, and no table is used.
TEST(Resampler, PhasesThatNeverRepeatComputeWeightsPerTap) {
  EXPECT_TRUE(Resampler(44100).uses_table());
  Resampler odd(44101);
  EXPECT_FALSE(odd.uses_table());
  const auto input = test_signal(44101, 44101);
  const auto out = resample_all(odd, input, random_pieces(input.size(), 9, 700));
  EXPECT_EQ(out.size(), 16000u);
}

// Tones above the output's 8 kHz Nyquist frequency would alias into the
// speech band; the low-pass keeps them at least 40 dB down.
TEST(Resampler, StopbandAttenuation) {
  for (const std::uint64_t rate : {44100u, 48000u}) {
    for (const double hz : {10000.0, 12000.0, 15000.0, 20000.0}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz input, " + std::to_string(hz) + " Hz tone");
      std::vector<float> input(rate);  // one second
      for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) /
                                                      static_cast<double>(rate)));
      }
      Resampler r(rate);
      std::vector<float> out;
      resample_push(r, input, out);
      resample_flush(r, out);
      ASSERT_EQ(out.size(), 16000u);
      // Away from the edges, where the kernel sees the zeros around the tone.
      double squares = 0;
      // Leaves out 1000 outputs (62.5 ms) at each end. The 14000 that remain are the divisor of
      // the mean below, so the two must change together.
      for (std::size_t i = 1000; i < 15000; ++i) squares += double(out[i]) * out[i];
      const double rms = std::sqrt(squares / 14000.0);
      // Level relative to the input tone, whose RMS is 0.5 / sqrt(2) = 0.354. The limit of -40 dB
      // is a ratio of 0.01. The tiny addend keeps log10 finite if the output is all zeros.
      const double db = 20.0 * std::log10(rms / (0.5 / std::sqrt(2.0)) + 1e-12);
      EXPECT_LT(db, -40.0);
    }
  }
}

TEST(Resampler, ZeroRateIsAProgrammingError) { EXPECT_THROW(Resampler(0), std::invalid_argument); }

}  // namespace
}  // namespace mu::audio
