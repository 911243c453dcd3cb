#pragma once
// Tests that need a program of the desktop (a server, a tool, a model
// generator) skip when it is missing, except under CI, which installs every
// one of them: there a missing program is a failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace mu::core::testing {

// Whether this is a CI run: CI is set to anything but "", "0" or "false"
// (in any case).
inline bool under_ci() {
  const char* value = std::getenv("CI");
  if (!value) return false;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace mu::core::testing

// Skips the current test (or fails it under CI) with the streamed reason, and
// returns from the function, as GTEST_SKIP does.
#define MU_SKIP_UNLESS_CI(reason)                 \
  do {                                            \
    if (::mu::core::testing::under_ci()) {        \
      GTEST_FAIL() << reason;                     \
    } else {                                      \
      GTEST_SKIP() << reason;                     \
    }                                             \
  } while (0)
