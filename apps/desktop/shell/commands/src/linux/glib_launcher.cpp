#include <gio/gio.h>

#include "mu/core/own_environment.h"
#include "murmel/commands/launcher.h"

namespace murmel::commands {

namespace {

class GioLauncher final : public DesktopLauncher {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    const std::string text(uri);
    // The application gets the user's environment, without what this
    // program set for its own engines and web view.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const std::string& name : mu::core::own_variables()) g_app_launch_context_unsetenv(context, name.c_str());
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
    g_object_unref(context);
    if (opened) return {};
    std::string message = error ? error->message : "no application handles this address";
    if (error) g_error_free(error);
    return std::unexpected(std::move(message));
  }
};

}  // namespace

std::shared_ptr<DesktopLauncher> system_launcher() { return std::make_shared<GioLauncher>(); }

}  // namespace murmel::commands
