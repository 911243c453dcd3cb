// The program as a user meets it on a desktop.

#include <sys/stat.h>

#include "road_harness.h"

namespace murmel::roads {
namespace {

using RoadStart = RoadTest;

TEST_F(RoadStart, TheMainWindowShowsAndSigtermQuits) {
  step("install the model and the settings");
  ASSERT_TRUE(desktop->install_model());
  ASSERT_TRUE(desktop->write_settings(RoadDesktop::road_settings()));
  step("start the program");
  auto program = launch_shown();
  ASSERT_TRUE(program);
  ASSERT_FALSE(HasFailure());
  step("the page shows its first page");
  EXPECT_TRUE(desktop->find_element(program->pid(), "General", "heading", 60s)) << desktop->page_dump(program->pid());
  step("quit by SIGTERM");
  EXPECT_EQ(program->stop(), 0);
}

}  // namespace
}  // namespace murmel::roads
