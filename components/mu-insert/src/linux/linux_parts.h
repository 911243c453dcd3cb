#pragma once

#include <chrono>

#include "mu/insert/focus_probe.h"

namespace mu::insert::x11 {

// Called on the "mu-uia" thread: sets AT-SPI up there and reads the focused element.
FocusProbeThread::Reader make_atspi_reader();
// The same with a walk that may last `walk_budget` instead of what the
// inserter's wait for the probe allows.
FocusProbeThread::Reader make_atspi_reader_within(std::chrono::milliseconds walk_budget);

}  // namespace mu::insert::x11
