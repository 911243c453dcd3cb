/*
 * Hands out one process-wide monotonic clock, so measured intervals do not jump when the wall time
 * is changed.
 */
#include "mu/core/clock.h"

namespace mu::core {
namespace {
class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace mu::core
