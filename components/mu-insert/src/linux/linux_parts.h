#pragma once

#include <chrono>

#include "mu/insert/focus_probe.h"
#include "mu/insert/inserter.h"

namespace mu::insert::x11 {

// Called on the "mu-uia" thread: sets AT-SPI up there and reads the focused element.
FocusProbeThread::Reader make_atspi_reader();
// The same with a walk that may last `walk_budget` instead of what the
// inserter's wait for the probe allows.
FocusProbeThread::Reader make_atspi_reader_within(std::chrono::milliseconds walk_budget);

// make_system_inserter with `focus` as its focus probe.
core::Result<std::unique_ptr<WindowsInserter>> make_system_inserter_with(std::unique_ptr<FocusProbe> focus,
                                                                         InserterSettings settings = {});

}  // namespace mu::insert::x11
