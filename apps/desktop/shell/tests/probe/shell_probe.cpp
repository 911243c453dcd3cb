// The program's run() over the fake desktop and platform, for the tests that
// need a whole process: exit codes, signals, file modes.
//   MURMEL_PROBE=quit      quits through the tray once set up
//   MURMEL_PROBE=meeting   starts a meeting, then touches $MURMEL_PROBE_READY
//                          and waits for a quit signal
//   MURMEL_PROBE=headless  the desktop cannot be built
//   MURMEL_PROBE=throw     a thread of the program throws once set up
//   MURMEL_PROBE=glib      a GLib warning, then quits
#include <glib.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "murmel/lib.h"
#include "murmel/testing/fake_desktop.h"
#include "murmel/testing/fake_platform.h"
#include "murmel/tray.h"

int main(int argc, char** argv) {
  using namespace murmel;
  const char* scenario_env = std::getenv("MURMEL_PROBE");
  const std::string scenario = scenario_env ? scenario_env : "quit";
  testing::FakeFacilities fakes;
  if (scenario == "headless") fakes.desktop->fail_build("cannot open display");
  auto platform_state = std::make_shared<testing::FakePlatformState>();

  Program program;
  program.facilities = fakes.facilities();
  program.platform = [platform_state](const AppPaths&) { return testing::fake_platform(platform_state); };
  program.start_services = [scenario](const std::shared_ptr<App>& app) {
    std::weak_ptr<App> weak = app;
    if (scenario == "throw") {
      std::thread([] { throw std::runtime_error("the probe failed on purpose"); }).detach();
      return;
    }
    if (scenario == "glib") g_log("probe-domain", G_LOG_LEVEL_WARNING, "hello from %s", "glib");
    if (scenario == "quit" || scenario == "glib") {
      app->desktop().post([weak] {
        if (auto a = weak.lock()) on_tray_menu_event(*a, "quit");
      });
    } else if (scenario == "meeting") {
      app->blocking().spawn([weak] {
        auto a = weak.lock();
        if (!a) return;
        auto id = a->state()->engine.start_meeting("Probe");
        if (!id) std::_Exit(3);
        const char* ready = std::getenv("MURMEL_PROBE_READY");
        if (ready) std::ofstream(ready) << *id;
      });
    }
  };
  return run(std::vector<std::string>(argv, argv + argc), std::move(program));
}
