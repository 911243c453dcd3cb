/*
 * Feeds key events into an X server through the XTEST extension and records the key events that a
 * window of its own receives. Each of the two classes talks over its own Display connection, held
 * in an Impl. The open() functions return the object only after every checked step succeeded; on
 * an early return the Impl destructor releases what exists so far. Senders end with XSync, so the
 * server has processed the request when the call returns. On the receiving side, events reach the
 * key list only through read_pending().
 */
#include "mu/hotkey/testing/x_keyboard.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <cstring>

namespace mu::hotkey::testing {

struct UserKeyboard::Impl {
  Display* dpy = nullptr;
  XDevice* device = nullptr;

  // The device goes first because closing it needs the connection. The null checks let a
  // half-finished open() end here.
  ~Impl() {
    if (device) XCloseDevice(dpy, device);
    if (dpy) XCloseDisplay(dpy);
  }
};

std::expected<std::unique_ptr<UserKeyboard>, std::string> UserKeyboard::open() {
  std::unique_ptr<UserKeyboard> kb(new UserKeyboard);
  kb->impl_ = std::make_unique<Impl>();
  Impl& m = *kb->impl_;
  m.dpy = XOpenDisplay(nullptr);
  if (!m.dpy) return std::unexpected("cannot open the X display");
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(m.dpy, XIAllDevices, &count);
  int id = -1;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XISlaveKeyboard && std::strcmp(devices[i].name, "Xvfb keyboard") == 0) id = devices[i].deviceid;
  }
  if (devices) XIFreeDeviceInfo(devices);
  if (id < 0) return std::unexpected("the X server has no \"Xvfb keyboard\"");
  // XTestFakeDeviceKeyEvent takes an XDevice from the older XInput API, so the id found by the
  // XInput 2 query is opened again here.
  m.device = XOpenDevice(m.dpy, static_cast<XID>(id));
  if (!m.device) return std::unexpected("cannot open the \"Xvfb keyboard\"");
  return kb;
}

UserKeyboard::~UserKeyboard() = default;

void UserKeyboard::key(std::uint32_t keysym, bool down) {
  // Only the key itself is sent: a keysym on the shifted level gives the same keycode, with no
  // Shift pressed.
  const KeyCode code = XKeysymToKeycode(impl_->dpy, keysym);
  XTestFakeDeviceKeyEvent(impl_->dpy, impl_->device, code, down ? True : False, nullptr, 0, CurrentTime);
  XSync(impl_->dpy, False);
}

void UserKeyboard::keycode_key(int keycode, bool down) {
  XTestFakeDeviceKeyEvent(impl_->dpy, impl_->device, static_cast<unsigned>(keycode), down ? True : False, nullptr, 0,
                          CurrentTime);
  XSync(impl_->dpy, False);
}

int UserKeyboard::keycode(std::uint32_t keysym) { return XKeysymToKeycode(impl_->dpy, keysym); }

void UserKeyboard::map(int keycode, std::uint32_t keysym) {
  KeySym sym = keysym;
  XChangeKeyboardMapping(impl_->dpy, keycode, 1, &sym, 1);
  XSync(impl_->dpy, False);
}

void UserKeyboard::xtest_key(std::uint32_t keysym, bool down) {
  const KeyCode code = XKeysymToKeycode(impl_->dpy, keysym);
  XTestFakeKeyEvent(impl_->dpy, code, down ? True : False, CurrentTime);
  XSync(impl_->dpy, False);
}

void UserKeyboard::set_autorepeat(bool on) {
  if (on) {
    XAutoRepeatOn(impl_->dpy);
  } else {
    XAutoRepeatOff(impl_->dpy);
  }
  XSync(impl_->dpy, False);
}

struct KeyWindow::Impl {
  Display* dpy = nullptr;
  Window window = 0;
  std::vector<ReceivedKey> keys;

  ~Impl() {
    if (window) XDestroyWindow(dpy, window);
    if (dpy) XCloseDisplay(dpy);
  }

  // Empties the queue without blocking. Index 0 ignores modifiers, so Shift with the A key is
  // recorded as lowercase a (0x61). Other event types are dropped.
  void read_pending() {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        keys.push_back({static_cast<std::uint32_t>(XLookupKeysym(&ev.xkey, 0)), ev.type == KeyPress});
      }
    }
  }
};

std::expected<std::unique_ptr<KeyWindow>, std::string> KeyWindow::open() {
  std::unique_ptr<KeyWindow> w(new KeyWindow);
  w->impl_ = std::make_unique<Impl>();
  Impl& m = *w->impl_;
  m.dpy = XOpenDisplay(nullptr);
  if (!m.dpy) return std::unexpected("cannot open the X display");
  m.window = XCreateSimpleWindow(m.dpy, DefaultRootWindow(m.dpy), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(m.dpy, m.window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(m.dpy, m.window);
  // Focusing a window that is not viewable is a BadMatch error, so this waits for MapNotify, which
  // was selected before mapping.
  for (;;) {
    XEvent ev;
    XNextEvent(m.dpy, &ev);
    if (ev.type == MapNotify && ev.xmap.window == m.window) break;
  }
  XSetInputFocus(m.dpy, m.window, RevertToParent, CurrentTime);
  XSync(m.dpy, False);
  return w;
}

KeyWindow::~KeyWindow() = default;

bool KeyWindow::wait_until(const std::function<bool(const std::vector<ReceivedKey>&)>& done,
                           std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Drained before poll(), since events already in Xlib's queue no longer make the socket
    // readable. The condition is therefore tested at least once, even with a zero timeout.
    impl_->read_pending();
    if (done(impl_->keys)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    // A remainder of 0.9 ms truncates to 0 and ends the wait. No negative value reaches poll(),
    // which would take it as no limit.
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(impl_->dpy), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// The reference is to the live list, which later reads extend and clear() empties.
const std::vector<ReceivedKey>& KeyWindow::keys() {
  impl_->read_pending();
  return impl_->keys;
}

int KeyWindow::count(std::uint32_t keysym, bool down) {
  int n = 0;
  for (const ReceivedKey& k : keys()) n += k.keysym == keysym && k.down == down;
  return n;
}

void KeyWindow::clear() {
  // Reads first, so that events which have already arrived do not turn up after the clear.
  impl_->read_pending();
  impl_->keys.clear();
}

}  // namespace mu::hotkey::testing
