// The program on Linux: the GTK desktop, the X11 shortcuts and the XDG start
// at login over the shell, with the real audio capture and keyboard hook.
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "gtk_desktop.h"
#include "mu/audio/capture_facility.h"
#include "mu/core/ports.h"
#include "mu/hotkey/hotkey.h"
#include "murmel/autostart.h"
#include "murmel/commands/commands.h"
#include "murmel/lib.h"
#include "x11_shortcuts.h"

namespace {

class HookHandle final : public murmel::HotkeyHandle {
 public:
  explicit HookHandle(std::unique_ptr<mu::hotkey::HotkeyService> service) : service_(std::move(service)) {}
  mu::core::Receiver<mu::core::HotkeyEvent> events() override { return service_->events; }
  void set_combo(const mu::core::KeyCombo& combo) override { (void)mu::hotkey::set_hotkey_combo(*service_, combo); }

 private:
  std::unique_ptr<mu::hotkey::HotkeyService> service_;
};

// Text insertion is not built for Linux yet: each dictation reports that it
// could not insert, and its text stays in the history.
class NoInserter final : public mu::core::TextInserter {
 public:
  mu::core::Result<mu::core::InsertOutcome> insert(std::string_view) override {
    return std::unexpected(mu::core::CoreError::insert("text insertion is not available on this system yet"));
  }
};

murmel::Platform linux_platform(const murmel::AppPaths&) {
  murmel::Platform p;
  p.spawn_audio = murmel::audio_threads(mu::audio::system_capture_facility());
  p.start_hotkey = [](const mu::core::KeyCombo& combo) -> mu::core::Result<std::unique_ptr<murmel::HotkeyHandle>> {
    auto service = mu::hotkey::start_hotkey(combo);
    if (!service) return std::unexpected(service.error());
    return std::unique_ptr<murmel::HotkeyHandle>(std::make_unique<HookHandle>(std::move(*service)));
  };
  p.make_inserter = [](const murmel::InserterTuning&) -> std::unique_ptr<mu::core::TextInserter> {
    return std::make_unique<NoInserter>();
  };
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murmel;
  gtk::GtkDesktopOptions options;
  // run() reports a missing data folder itself; the lock and page storage
  // then have no place and are left out.
  if (auto local = local_data_dir()) options.data_dir = app_paths(*local).data_dir;
  options.assets = gtk::ui_assets();

  Program program;
  program.facilities = {std::make_shared<gtk::GtkDesktop>(std::move(options)), gtk::x11_global_shortcuts(),
                        xdg_autostart_from_env()};
  program.platform = linux_platform;
  auto context = std::make_shared<commands::CommandContext>(commands::default_context());
  context->capture = mu::audio::system_capture_facility();
  program.commands = commands::command_handler(std::move(context));
  return run(std::vector<std::string>(argv, argv + argc), std::move(program));
}
