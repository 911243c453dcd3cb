#pragma once
// Global shortcuts on the X server: passive key grabs on the root window,
// held by the thread "mu-shortcuts" on its own connection. Handlers run on a
// second thread, "mu-shortcut-run", so a handler that waits never delays a
// registration or the next key.

#include <memory>
#include <optional>
#include <string>

#include "murmel/desktop.h"

namespace murmel::gtk {

// Connects to `display` (DISPLAY when none). Without a display every
// registration fails with the connection's error.
std::shared_ptr<GlobalShortcuts> x11_global_shortcuts(std::optional<std::string> display = std::nullopt);

}  // namespace murmel::gtk
