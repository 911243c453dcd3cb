/*
 * Runs two servers at once to check that their displays differ, that DISPLAY names the later one
 * and that stop() ends the process.
 */
#include "mu/hotkey/testing/xvfb_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "mu/core/testing/skip.h"

namespace mu::hotkey::testing {
namespace {

TEST(XvfbServer, StartsOnAFreeDisplayAndStops) {
  if (!XvfbServer::available()) MU_SKIP_UNLESS_CI("Xvfb is not installed");
  auto first = XvfbServer::start();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = XvfbServer::start();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE((*first)->display(), (*second)->display());
  EXPECT_EQ(std::getenv("DISPLAY"), (*second)->display());
  const pid_t pid = (*first)->pid();
  (*first)->stop();
  // Signal 0 only asks whether the pid exists; an unreaped child would still count.
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace mu::hotkey::testing
