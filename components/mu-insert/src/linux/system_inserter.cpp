#include <X11/Xlib.h>

#include <thread>

#include "linux_parts.h"
#include "mu/insert/inserter.h"
#include "x11_clipboard.h"
#include "x11_keyboard.h"

namespace mu::insert {
namespace {

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// The keyboard and the modifier state share one connection.
class SharedModifiers final : public ModifierState {
 public:
  explicit SharedModifiers(x11::X11Keyboard* keyboard) : keyboard_(keyboard) {}
  bool any_held() override { return keyboard_->any_held(); }
  void release_held() override { keyboard_->release_held(); }

 private:
  x11::X11Keyboard* keyboard_;
};

}  // namespace

core::Result<std::unique_ptr<WindowsInserter>> make_system_inserter(InserterSettings settings) {
  XInitThreads();  // before the probe thread opens its display
  return x11::make_system_inserter_with(std::make_unique<FocusProbeThread>(x11::make_atspi_reader), settings);
}

core::Result<std::unique_ptr<WindowsInserter>> x11::make_system_inserter_with(std::unique_ptr<FocusProbe> focus,
                                                                              InserterSettings settings) {
  XInitThreads();
  auto clipboard = x11::X11Clipboard::open();
  if (!clipboard) return core::fail(core::CoreError::insert(clipboard.error()));
  auto keyboard = x11::X11Keyboard::open();
  if (!keyboard) return core::fail(core::CoreError::insert(keyboard.error()));
  InserterPlatform p;
  p.modifiers = std::make_unique<SharedModifiers>(keyboard->get());
  p.clipboard = std::move(*clipboard);
  p.keyboard = std::move(*keyboard);
  p.focus = std::move(focus);
  p.clock = core::system_clock();
  p.sleeper = std::make_unique<RealSleeper>();
  return std::make_unique<WindowsInserter>(std::move(p), settings);
}

}  // namespace mu::insert
