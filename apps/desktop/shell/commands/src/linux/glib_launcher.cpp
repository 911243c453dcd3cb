#include <gio/gio.h>

#include "murmel/commands/launcher.h"

namespace murmel::commands {

namespace {

class GioLauncher final : public DesktopLauncher {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    const std::string text(uri);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "no application handles this address";
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
  }
};

}  // namespace

std::shared_ptr<DesktopLauncher> system_launcher() { return std::make_shared<GioLauncher>(); }

}  // namespace murmel::commands
