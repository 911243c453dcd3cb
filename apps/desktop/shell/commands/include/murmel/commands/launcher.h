#pragma once
// Hands an address or a file to the desktop's default application (the
// browser for https addresses). Returns without waiting for it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace murmel::commands {

class DesktopLauncher {
 public:
  virtual ~DesktopLauncher() = default;
  // The error is the system's text.
  virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
};

// The desktop's own default-application handling.
std::shared_ptr<DesktopLauncher> system_launcher();

}  // namespace murmel::commands
