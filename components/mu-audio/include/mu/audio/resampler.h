#pragma once
// Conversion of a device's mono samples to 16,000 Hz with a Hann-windowed sinc
// kernel. The output does not depend on how the input is split into pushes:
// M input samples pushed in any pieces and then flushed give exactly
// ceil(M * 16000 / in_rate) samples, bit for bit the same.

#include <cstdint>
#include <span>
#include <vector>

namespace mu::audio {

class Resampler {
 public:
  // How the kernel weights are obtained. Both give bit-identical output: the
  // table holds, per phase, the weights the per-tap formula gives, and is
  // used when the rate has few enough phases.
  enum class Weights : std::uint8_t { Table, PerTap };

  // in_rate in Hz; 0 is a programming error (std::invalid_argument
  // "sample rates must be non-zero").
  explicit Resampler(std::uint64_t in_rate, Weights weights = Weights::Table);

  std::uint64_t in_rate() const { return in_rate_; }
  std::uint64_t out_rate() const { return out_rate_; }
  // The low-pass cutoff as a fraction of the input's Nyquist frequency.
  double cutoff() const { return cutoff_; }
  // The kernel's half width in input samples.
  std::uint64_t half_width() const { return half_width_; }
  // The centre of the next output lies position / out_rate input samples into pending.
  std::uint64_t position() const { return position_; }
  std::size_t pending_size() const { return pending_.size(); }
  bool uses_table() const { return !table_.empty(); }

 private:
  friend void resample_push(Resampler& r, std::span<const float> input, std::vector<float>& output);
  friend void resample_flush(Resampler& r, std::vector<float>& output);
  void reset();

  std::vector<float> pending_;
  std::uint64_t in_rate_;
  std::uint64_t out_rate_ = 16'000;
  double cutoff_ = 1.0;
  std::uint64_t half_width_ = 0;
  std::uint64_t position_ = 0;
  // Weights of the 2 * half_width taps for each phase (position mod out_rate,
  // in steps of phase_step_); empty when they are computed per tap.
  std::vector<double> table_;
  std::uint64_t phase_step_ = 1;
};

// Consumes the input and appends zero or more 16 kHz samples to `output`.
void resample_push(Resampler& r, std::span<const float> input, std::vector<float>& output);
// Appends what the kernel still owes for the input so far and resets the
// resampler for a new recording.
void resample_flush(Resampler& r, std::vector<float>& output);

}  // namespace mu::audio
