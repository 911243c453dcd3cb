#include "mu/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace mu::audio {
namespace {

// Above this many weights a rate computes them per tap instead (a rate whose
// phases do not repeat soon, 44,101 Hz for instance, would need megabytes).
constexpr std::size_t kMaxTableWeights = std::size_t{1} << 16;

// The weight of the tap whose distance from the output's centre is
// numerator / out_rate input samples. numerator is j * out_rate - position,
// an exact integer, so the per-tap loop and the table agree bit for bit.
double tap_weight(double numerator, double out_rate, double cutoff, std::uint64_t half_width) {
  const double t = numerator / out_rate;
  const double hw = static_cast<double>(half_width);
  if (std::abs(t) >= hw) return 0.0;
  const double x = std::numbers::pi * t;
  const double z = cutoff * x;
  const double s = std::abs(z) < 1e-9 ? 1.0 : std::sin(z) / z;
  const double w = (1.0 + std::cos(x / hw)) / 2.0;
  return w * s * cutoff;
}

}  // namespace

Resampler::Resampler(std::uint64_t in_rate, Weights weights) : in_rate_(in_rate) {
  if (in_rate == 0) throw std::invalid_argument("sample rates must be non-zero");
  const double ratio = static_cast<double>(in_rate_) / static_cast<double>(out_rate_);
  half_width_ = static_cast<std::uint64_t>(std::ceil(std::max(ratio, 1.0) * 12.0));
  cutoff_ = 1.0 / ratio < 1.0 ? 1.0 / ratio : 1.0;
  reset();

  // position mod out_rate only ever takes multiples of gcd(in, out).
  phase_step_ = std::gcd(in_rate_, out_rate_);
  const std::uint64_t phases = out_rate_ / phase_step_;
  const std::uint64_t taps = 2 * half_width_;
  if (weights == Weights::Table && in_rate_ != out_rate_ && phases * taps <= kMaxTableWeights) {
    table_.resize(phases * taps);
    const double out = static_cast<double>(out_rate_);
    for (std::uint64_t p = 0; p < phases; ++p) {
      const double r = static_cast<double>(p * phase_step_);
      for (std::uint64_t i = 0; i < taps; ++i) {
        // Tap i sits at j = centre + 1 - half_width + i.
        const double k = static_cast<double>(static_cast<std::int64_t>(i + 1) - static_cast<std::int64_t>(half_width_));
        table_[p * taps + i] = tap_weight(std::fma(k, out, -r), out, cutoff_, half_width_);
      }
    }
  }
}

void Resampler::reset() {
  pending_.assign(half_width_, 0.0f);
  position_ = half_width_ * out_rate_;
}

void resample_push(Resampler& r, std::span<const float> input, std::vector<float>& output) {
  if (r.in_rate_ == r.out_rate_) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  r.pending_.insert(r.pending_.end(), input.begin(), input.end());

  const std::uint64_t hw = r.half_width_;
  const std::uint64_t taps = 2 * hw;
  const double out = static_cast<double>(r.out_rate_);
  const float* pending = r.pending_.data();
  std::uint64_t centre = r.position_ / r.out_rate_;
  while (centre + hw < r.pending_.size()) {
    const std::uint64_t first = centre + 1 - hw;
    double sum = 0.0;
    if (!r.table_.empty()) {
      const std::uint64_t phase = (r.position_ % r.out_rate_) / r.phase_step_;
      const double* weights = r.table_.data() + phase * taps;
      for (std::uint64_t i = 0; i < taps; ++i) sum += static_cast<double>(pending[first + i]) * weights[i];
    } else {
      const double position = static_cast<double>(r.position_);
      for (std::uint64_t j = first; j <= centre + hw; ++j) {
        const double weight = tap_weight(std::fma(static_cast<double>(j), out, -position), out, r.cutoff_, hw);
        sum += static_cast<double>(pending[j]) * weight;
      }
    }
    output.push_back(static_cast<float>(sum));
    r.position_ += r.in_rate_;
    centre = r.position_ / r.out_rate_;
  }

  if (centre > hw) {
    const std::uint64_t drop = centre - hw;
    r.pending_.erase(r.pending_.begin(), r.pending_.begin() + static_cast<std::ptrdiff_t>(drop));
    r.position_ -= drop * r.out_rate_;
  }
}

void resample_flush(Resampler& r, std::vector<float>& output) {
  if (r.in_rate_ != r.out_rate_) {
    const std::vector<float> zeros(r.half_width_, 0.0f);
    resample_push(r, zeros, output);
  }
  r.reset();
}

}  // namespace mu::audio
