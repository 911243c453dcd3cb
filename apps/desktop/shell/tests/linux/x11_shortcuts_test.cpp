// The shortcut facility against a private X server, keys pressed as the user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "mu/core/testing/eventually.h"
#include "mu/core/testing/process.h"
#include "mu/core/testing/skip.h"
#include "mu/hotkey/testing/x_keyboard.h"
#include "mu/hotkey/testing/xvfb_server.h"
#include "x11_shortcuts.h"

// Last: Xlib defines Status, Bool and None as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool

namespace {

using namespace murmel;
using namespace std::chrono_literals;
using mu::core::testing::eventually;
using mu::hotkey::testing::UserKeyboard;
using mu::hotkey::testing::XvfbServer;

struct Counts {
  std::atomic<int> pressed{0};
  std::atomic<int> released{0};
  ShortcutHandler handler() {
    return [this](ShortcutState s) { ++(s == ShortcutState::Pressed ? pressed : released); };
  }
};

void combo(UserKeyboard& k, std::uint32_t key, std::chrono::milliseconds hold = 0ms) {
  k.key(XK_Control_L, true);
  k.key(XK_Alt_L, true);
  k.key(key, true);
  std::this_thread::sleep_for(hold);
  k.key(key, false);
  k.key(XK_Alt_L, false);
  k.key(XK_Control_L, false);
}

class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::available()) MU_SKIP_UNLESS_CI("Xvfb is missing");
    auto server = XvfbServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto keyboard = UserKeyboard::open();
    ASSERT_TRUE(keyboard) << keyboard.error();
    keyboard_ = std::move(*keyboard);
    shortcuts_ = gtk::x11_global_shortcuts();
  }
  void TearDown() override {
    shortcuts_.reset();
    keyboard_.reset();
    server_.reset();
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<UserKeyboard> keyboard_;
  std::shared_ptr<GlobalShortcuts> shortcuts_;
};

TEST_F(X11Shortcuts, FiresOncePerPressWithNumLockAndUnderAutoRepeat) {
  Counts m;
  auto parsed = shortcuts_->parse("ctrl+ALT+m");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(shortcuts_->register_shortcut(*parsed, m.handler()));
  // Between keys and requests the grabbing thread sleeps.
  const std::uint64_t woken = mu::core::testing::thread_wakeups("mu-shortcuts");
  std::this_thread::sleep_for(1600ms);
  EXPECT_LE(mu::core::testing::thread_wakeups("mu-shortcuts") - woken, 1u);
  combo(*keyboard_, XK_m);
  ASSERT_TRUE(eventually([&] { return m.released == 1; }));
  EXPECT_EQ(m.pressed, 1);

  keyboard_->key(XK_Num_Lock, true);
  keyboard_->key(XK_Num_Lock, false);
  combo(*keyboard_, XK_m);
  ASSERT_TRUE(eventually([&] { return m.released == 2; }));
  EXPECT_EQ(m.pressed, 2);
  keyboard_->key(XK_Num_Lock, true);
  keyboard_->key(XK_Num_Lock, false);

  keyboard_->set_autorepeat(true);
  combo(*keyboard_, XK_m, 1200ms);
  ASSERT_TRUE(eventually([&] { return m.released == 3; }));
  EXPECT_EQ(m.pressed, 3);

  // Another combination on the same key does not fire it.
  keyboard_->key(XK_Control_L, true);
  keyboard_->key(XK_m, true);
  keyboard_->key(XK_m, false);
  keyboard_->key(XK_Control_L, false);

  ASSERT_TRUE(shortcuts_->unregister_all());
  combo(*keyboard_, XK_m);
  // Keys are handled in order: once a later shortcut fired, the earlier keys
  // had their chance.
  Counts later;
  ASSERT_TRUE(shortcuts_->register_shortcut({Shortcut::Control | Shortcut::Alt, "N"}, later.handler()));
  combo(*keyboard_, XK_n);
  ASSERT_TRUE(eventually([&] { return later.released == 1; }));
  EXPECT_EQ(m.pressed, 3);
  EXPECT_EQ(m.released, 3);
}

TEST_F(X11Shortcuts, AGrabHeldElsewhereFailsAndAWaitingHandlerDelaysNothing) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_FALSE(shortcuts_->register_shortcut({Shortcut::Control | Shortcut::Alt, "K"}, [](ShortcutState) {}));
  // The one that failed holds nothing: once free, it can be had.
  XCloseDisplay(other);
  EXPECT_TRUE(shortcuts_->register_shortcut({Shortcut::Control | Shortcut::Alt, "K"}, [](ShortcutState) {}));
  EXPECT_FALSE(shortcuts_->register_shortcut({Shortcut::Control | Shortcut::Alt, "K"}, [](ShortcutState) {}));

  // Shared with the handler, which may still run once this test has ended.
  struct Slow {
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
  };
  auto slow = std::make_shared<Slow>();
  // It gives up waiting after a while: a registration that waits for it then
  // takes that long instead of never returning.
  ASSERT_TRUE(shortcuts_->register_shortcut({Shortcut::Control | Shortcut::Alt, "J"}, [slow](ShortcutState) {
    ++slow->calls;
    eventually([&] { return slow->release.load(); }, 5s, 5ms);
  }));
  combo(*keyboard_, XK_j);
  const bool called = eventually([&] { return slow->calls >= 1; });
  const auto before = std::chrono::steady_clock::now();
  const bool registered = shortcuts_->register_shortcut({Shortcut::Super, "Space"}, [](ShortcutState) {}).has_value();
  const auto took = std::chrono::steady_clock::now() - before;
  slow->release = true;
  EXPECT_TRUE(called);
  EXPECT_TRUE(registered);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(shortcuts_->register_shortcut({0, "Nope"}, [](ShortcutState) {}));
}

TEST(X11ShortcutsWithoutDisplay, RegistrationFails) {
  auto shortcuts = gtk::x11_global_shortcuts(":987654");
  auto registered = shortcuts->register_shortcut({Shortcut::Control, "A"}, [](ShortcutState) {});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "cannot open the X display");
}

}  // namespace
