// The program on Linux: the GTK desktop, the X11 shortcuts and the XDG start
// at login over the shell, with the real components and the commands.
#include <cstdlib>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "gtk_desktop.h"
#include "mu/audio/capture_facility.h"
#include "mu/core/engine_waits.h"
#include "mu/core/own_environment.h"
#include "murmel/autostart.h"
#include "murmel/bridge.h"
#include "murmel/detect_service.h"
#include "murmel/recorder_service.h"
#include "murmel/commands/commands.h"
#include "murmel/lib.h"
#include "murmel/linux_platform.h"
#include "x11_shortcuts.h"


int main(int argc, char** argv) {
  mu::core::settle_engine_waits(argv);
  using namespace murmel;
  // Set before any thread exists; the web processes inherit it, the programs
  // started for the user do not. By default JavaScriptCore marks with a
  // helper thread a processor, started afresh for each collection once they
  // have idled out: for pages this small their start-up costs more than the
  // marking, and most of what a hidden page spends.
  mu::core::set_own_variable("JSC_numberOfGCMarkers", "1");
  // WebKit's only switch for its memory-pressure handling: it stops this
  // process's thread that reads the system's memory every 5 s, and with it
  // the web processes' own checks (every 5 minutes, see the desktop), which
  // act only past a third of the memory limit, 1 GB by default. Pages this
  // small reach that only through a leak, and a system short of memory
  // would get a few megabytes back from them.
  mu::core::set_own_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  gtk::GtkDesktopOptions options;
  // run() reports a missing data folder itself; the lock and page storage
  // then have no place and are left out.
  if (auto local = local_data_dir()) options.data_dir = app_paths(*local).data_dir;
  options.assets = gtk::ui_assets();

  Program program;
  program.facilities = {std::make_shared<gtk::GtkDesktop>(std::move(options)), gtk::x11_global_shortcuts(),
                        xdg_autostart_from_env()};
  program.platform = [](const AppPaths&) { return linux_platform(); };
  auto context = std::make_shared<commands::CommandContext>(commands::default_context());
  context->capture = mu::audio::system_capture_facility();
  context->start_hotkey_bridge = [](const std::shared_ptr<App>& app, AppState&) { spawn_hotkey_bridge(app); };
  context->windows.recorder_resize = [](App& app, bool expanded) { recorder_resize(app, expanded); };
  context->windows.meeting_prompt_start = [](App& app, const std::string& name) {
    return meeting_prompt_start(app, name);
  };
  context->windows.meeting_prompt_dismiss = [](App& app) { meeting_prompt_dismiss(app); };
  program.commands = commands::command_handler(std::move(context));
  return run(std::vector<std::string>(argv, argv + argc), std::move(program));
}
