#pragma once

#include "mu/insert/focus_probe.h"

namespace mu::insert::x11 {

// Called on the "mu-uia" thread: sets AT-SPI up there and reads the focused element.
FocusProbeThread::Reader make_atspi_reader();

}  // namespace mu::insert::x11
