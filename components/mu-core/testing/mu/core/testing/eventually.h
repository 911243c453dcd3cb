#pragma once
// Waiting in a test for what another thread or process makes true.

#include <chrono>
#include <thread>

namespace mu::core::testing {

// Asks `done` every `step` until it holds or `limit` has passed, and once
// more at the end; whether it held.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace mu::core::testing
