#pragma once

#include <atomic>

#include "mu/core/clock.h"

namespace mu::core::testing {

// Time moves only when the test says so.
class FakeClock final : public Clock {
 public:
  Instant now() const override { return Instant(Duration(ticks_.load())); }
  void advance(Duration d) { ticks_ += d.count(); }
  void set(Instant t) { ticks_ = t.time_since_epoch().count(); }

 private:
  std::atomic<Duration::rep> ticks_{Duration(std::chrono::hours(1)).count()};
};

}  // namespace mu::core::testing
