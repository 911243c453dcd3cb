#pragma once
// A monotonic clock seam: timed behaviour asks a Clock, so tests can move time
// by hand instead of sleeping.

#include <chrono>
#include <memory>

namespace mu::core {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The steady clock of the machine.
std::shared_ptr<Clock> system_clock();

inline std::uint64_t millis_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace mu::core
