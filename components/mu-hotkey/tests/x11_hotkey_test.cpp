// The hook thread on a private X server, with keys pressed "as the user"
// through the server's own keyboard and a focused window that records what
// reaches it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "mu/core/testing/eventually.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/skip.h"
#include "mu/hotkey/hotkey.h"
#include "mu/hotkey/testing/x_keyboard.h"
#include "mu/hotkey/testing/xvfb_server.h"

// After GoogleTest: Xlib's macros (Bool, None) break its templates.
#include <X11/X.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace mu::hotkey {
namespace {

using namespace std::chrono_literals;
using core::HotkeyEvent;
using core::Key;
using core::KeyCombo;
using core::testing::eventually;
using testing::KeyWindow;
using testing::ReceivedKey;
using testing::UserKeyboard;
using testing::XvfbServer;

constexpr auto kWait = 10s;

const KeyCombo kCtrlWin{Key::ctrl(), Key::win()};
const KeyCombo kCtrlShiftSpace{Key::ctrl(), Key::shift(), Key::space()};

// Whether another client may take this passive grab now (it is let go at once).
bool can_grab_code(int code, unsigned modifiers) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  xcb_connection_t* conn = XGetXCBConnection(dpy);
  const Window root = DefaultRootWindow(dpy);
  xcb_generic_error_t* error = xcb_request_check(
      conn, xcb_grab_key_checked(conn, 0, static_cast<xcb_window_t>(root), static_cast<std::uint16_t>(modifiers),
                                 static_cast<xcb_keycode_t>(code),
                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  const bool ok = error == nullptr;
  free(error);
  XCloseDisplay(dpy);  // takes the grab with it
  return ok;
}

bool can_grab(std::uint32_t keysym, unsigned modifiers) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const int code = XKeysymToKeycode(dpy, keysym);
  XCloseDisplay(dpy);
  return can_grab_code(code, modifiers);
}

class X11Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::available()) MU_SKIP_UNLESS_CI("Xvfb is not installed");
    auto server = XvfbServer::start();
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    auto window = KeyWindow::open();
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = std::move(*window);
    auto keyboard = UserKeyboard::open();
    ASSERT_TRUE(keyboard.has_value()) << keyboard.error();
    user_ = std::move(*keyboard);
  }

  void TearDown() override {
    service_.reset();  // before the server goes
  }

  void start(const KeyCombo& combo) {
    auto service = start_hotkey(combo);
    ASSERT_TRUE(service.has_value()) << service.error().display();
    service_ = std::move(*service);
  }

  std::optional<HotkeyEvent> next_event(std::chrono::milliseconds timeout = kWait) {
    auto e = service_->events.recv_timeout(timeout);
    if (!e) return std::nullopt;
    return *e;
  }

  void down(std::uint32_t keysym) { user_->key(keysym, true); }
  void up(std::uint32_t keysym) { user_->key(keysym, false); }
  // As the user, in this order.
  void press(std::initializer_list<std::uint32_t> keysyms) {
    for (std::uint32_t k : keysyms) down(k);
  }
  void release(std::initializer_list<std::uint32_t> keysyms) {
    for (std::uint32_t k : keysyms) up(k);
  }

  // Waits until the window has this key event.
  bool window_has(std::uint32_t keysym, bool down) {
    return window_->wait_until(
        [&](const std::vector<ReceivedKey>& keys) {
          for (const ReceivedKey& k : keys)
            if (k.keysym == keysym && k.down == down) return true;
          return false;
        },
        kWait);
  }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<KeyWindow> window_;
  std::unique_ptr<UserKeyboard> user_;
  std::unique_ptr<HotkeyService> service_;
};

TEST_F(X11Hotkey, CtrlWinFiresAndEveryKeyReachesTheWindow) {
  start(kCtrlWin);
  press({XK_Control_L, XK_Super_L});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  up(XK_Super_L);
  EXPECT_EQ(next_event(), HotkeyEvent::Released);
  up(XK_Control_L);
  ASSERT_TRUE(window_has(XK_Control_L, false));
  EXPECT_EQ(window_->count(XK_Control_L, true), 1);
  EXPECT_EQ(window_->count(XK_Super_L, true), 1);
  EXPECT_EQ(window_->count(XK_Super_L, false), 1);
}

TEST_F(X11Hotkey, CtrlShiftSpaceSwallowsSpaceAlsoWhenHeldPastTheAutorepeatDelay) {
  start(kCtrlShiftSpace);
  press({XK_Control_L, XK_Shift_L, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  std::this_thread::sleep_for(1200ms);  // the server's repeat delay is 660 ms
  up(XK_space);
  EXPECT_EQ(next_event(), HotkeyEvent::Released);
  release({XK_Shift_L, XK_Control_L});
  ASSERT_TRUE(window_has(XK_Control_L, false));
  EXPECT_EQ(window_->count(XK_space, true), 0);
  EXPECT_EQ(window_->count(XK_space, false), 0);
  EXPECT_EQ(window_->count(XK_Shift_L, true), 1);

  // Space without the modifiers is nobody's business.
  down(XK_space);
  up(XK_space);
  EXPECT_TRUE(window_has(XK_space, true));
}

TEST_F(X11Hotkey, LetterWhileHeldCancelsAndReachesTheWindow) {
  start(kCtrlShiftSpace);
  press({XK_Control_L, XK_Shift_L, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  down(XK_a);
  EXPECT_EQ(next_event(), HotkeyEvent::Cancel);
  EXPECT_TRUE(window_has(XK_a, true));
  release({XK_a, XK_space, XK_Shift_L, XK_Control_L});
  ASSERT_TRUE(window_has(XK_Control_L, false));
  EXPECT_EQ(window_->count(XK_space, true), 0);

  // The hook is back to idle once everything is up, and the letter's key can
  // be injected again (its XTest release was sent).
  press({XK_Control_L, XK_Shift_L, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  up(XK_space);
  EXPECT_EQ(next_event(), HotkeyEvent::Released);
  release({XK_Shift_L, XK_Control_L});
  window_->clear();
  user_->xtest_key(XK_a, true);
  user_->xtest_key(XK_a, false);
  EXPECT_TRUE(window_has(XK_a, true));
}

TEST_F(X11Hotkey, TabWhileHeldReachesTheWindowAndTheCombinationStaysHeld) {
  start(kCtrlShiftSpace);
  press({XK_Control_L, XK_Shift_L, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  down(XK_Tab);
  EXPECT_TRUE(window_has(XK_Tab, true));
  release({XK_Tab, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Released);  // nothing came before it
  release({XK_Shift_L, XK_Control_L});
}

TEST_F(X11Hotkey, FollowsAChangedKeyboardMapping) {
  start(KeyCombo{Key::function(9)});
  const int code = user_->keycode(XK_q);
  ASSERT_TRUE(can_grab_code(code, 0));
  user_->map(code, XK_F9);
  // The hook reads the change before the next key, so that key is already
  // the combination. It takes the key's grab only as it reads the change
  // (probing for that grab from here could take it first and make the hook's
  // fail), so this first press may still reach the window.
  // Shift goes after the key, so the window has seen the key once it has Shift.
  auto tap = [&] {
    user_->keycode_key(code, true);
    EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
    user_->keycode_key(code, false);
    EXPECT_EQ(next_event(), HotkeyEvent::Released);
    down(XK_Shift_L);
    up(XK_Shift_L);
    return window_has(XK_Shift_L, false);
  };
  ASSERT_TRUE(tap());
  window_->clear();

  // From then on the key is swallowed.
  ASSERT_TRUE(tap());
  EXPECT_EQ(window_->count(XK_F9, true), 0);
  EXPECT_EQ(window_->count(XK_q, true), 0);
}

TEST_F(X11Hotkey, EscWhileHeldCancelsAndIsSwallowed) {
  start(kCtrlWin);
  press({XK_Control_L, XK_Super_L});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  down(XK_Escape);
  EXPECT_EQ(next_event(), HotkeyEvent::Cancel);
  release({XK_Escape, XK_Super_L, XK_Control_L});
  ASSERT_TRUE(window_has(XK_Control_L, false));
  EXPECT_EQ(window_->count(XK_Escape, true), 0);

  // Esc with the combination's modifiers but without the combination held passes.
  press({XK_Control_L, XK_Shift_L, XK_Escape});
  release({XK_Escape, XK_Shift_L, XK_Control_L});
  EXPECT_TRUE(window_has(XK_Escape, true));
}

TEST_F(X11Hotkey, KeysFromTheCoreXTestDeviceChangeNothing) {
  start(kCtrlShiftSpace);
  user_->xtest_key(XK_Control_L, true);
  user_->xtest_key(XK_Shift_L, true);
  user_->xtest_key(XK_space, true);
  user_->xtest_key(XK_space, false);
  user_->xtest_key(XK_Shift_L, false);
  user_->xtest_key(XK_Control_L, false);
  EXPECT_TRUE(window_has(XK_space, true));
  // The first event the hook sends is the user's: had the injected keys
  // fired, their Released would come between this Pressed and the Cancel.
  press({XK_Control_L, XK_Shift_L, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  down(XK_Escape);
  EXPECT_EQ(next_event(), HotkeyEvent::Cancel);
  release({XK_Escape, XK_space, XK_Shift_L, XK_Control_L});
}

TEST_F(X11Hotkey, GrabHeldByAnotherClientWarnsAndStillFires) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  core::testing::LogCapture logs;
  start(kCtrlShiftSpace);
  auto warned = logs.find("hotkey keys cannot be swallowed", kLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("combo"), "Ctrl+Shift+Space");
  press({XK_Control_L, XK_Shift_L, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  up(XK_space);
  EXPECT_EQ(next_event(), HotkeyEvent::Released);
  release({XK_Shift_L, XK_Control_L});
  service_.reset();
  XCloseDisplay(other);
}

TEST_F(X11Hotkey, SetHotkeyComboReleasesAHeldCombinationAndMovesTheGrabs) {
  start(kCtrlShiftSpace);
  EXPECT_FALSE(can_grab(XK_space, ControlMask | ShiftMask));
  EXPECT_FALSE(can_grab(XK_Escape, ControlMask | ShiftMask | LockMask));
  press({XK_Control_L, XK_Shift_L, XK_space});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  ASSERT_TRUE(set_hotkey_combo(*service_, KeyCombo{Key::ctrl(), Key::shift(), Key::function(9)}).has_value());
  EXPECT_EQ(next_event(), HotkeyEvent::Released);
  release({XK_space, XK_Shift_L, XK_Control_L});

  EXPECT_TRUE(eventually(
      [] { return can_grab(XK_space, ControlMask | ShiftMask) && !can_grab(XK_F9, ControlMask | ShiftMask); }));

  press({XK_Control_L, XK_Shift_L, XK_F9});
  EXPECT_EQ(next_event(), HotkeyEvent::Pressed);
  up(XK_F9);
  EXPECT_EQ(next_event(), HotkeyEvent::Released);
  release({XK_Shift_L, XK_Control_L});
  ASSERT_TRUE(window_has(XK_Control_L, false));
  EXPECT_EQ(window_->count(XK_F9, true), 0);
}

TEST_F(X11Hotkey, ShutdownJoinsClosesTheEventsAndLetsTheGrabsGo) {
  core::testing::LogCapture logs;
  start(kCtrlShiftSpace);
  service_->shutdown();
  EXPECT_TRUE(logs.has("hotkey thread stopped", kLogTarget));
  EXPECT_FALSE(service_->events.try_recv().has_value());
  EXPECT_EQ(service_->events.try_recv().error(), core::TryRecvError::Disconnected);
  EXPECT_TRUE(can_grab(XK_space, ControlMask | ShiftMask));
  service_->shutdown();  // again: nothing left to do
}

TEST(X11HotkeyStart, WithoutAnXServerTheHookCannotBeInstalled) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  setenv("DISPLAY", ":32767", 1);
  auto service = start_hotkey(KeyCombo{Key::ctrl(), Key::win()});
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().kind, core::CoreError::Kind::Hotkey);
  EXPECT_TRUE(service.error().message.starts_with("cannot install keyboard hook: ")) << service.error().message;
}

}  // namespace
}  // namespace mu::hotkey
