#pragma once
// The X server's top-level windows as a test sees them from outside: read
// through a connection of its own, with no process-wide error handler, so it
// can run beside GTK in the same process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace mu::hotkey::testing {

struct TopWindow {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
  pid_t pid = 0;      // _NET_WM_PID, 0 when unset
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

// The root's children on $DISPLAY, in stacking order from the bottom; a
// window that goes while it is read is left out. Empty without a display.
std::vector<TopWindow> top_level_windows();

}  // namespace mu::hotkey::testing
