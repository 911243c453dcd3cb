#pragma once
// Keys for tests on a private X server (XvfbServer): "user" keys pressed
// through the server's own slave keyboard, "Xvfb keyboard", which arrive as a
// physical keyboard's would (seen by XQueryKeymap, caught by passive grabs);
// the program's own kind of input through the "Virtual core XTEST keyboard";
// and a focused window that records the key events it receives.
//
// Keys are named by X keysym values (<X11/keysym.h>), as plain numbers, so
// that this header needs no X header.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mu::hotkey::testing {

class UserKeyboard {
 public:
  // Opens its own connection to DISPLAY.
  static std::expected<std::unique_ptr<UserKeyboard>, std::string> open();
  ~UserKeyboard();
  UserKeyboard(const UserKeyboard&) = delete;
  UserKeyboard& operator=(const UserKeyboard&) = delete;

  // Through "Xvfb keyboard", as the user; waits until the server has it.
  void key(std::uint32_t keysym, bool down);
  // Through the "Virtual core XTEST keyboard", as the program's own input.
  void xtest_key(std::uint32_t keysym, bool down);
  // By keycode, through "Xvfb keyboard".
  void keycode_key(int keycode, bool down);
  // The first keycode that gives this keysym now.
  int keycode(std::uint32_t keysym);
  // Gives the keycode this one keysym from now on (every client is told).
  void map(int keycode, std::uint32_t keysym);
  // Switches the server's autorepeat on or off.
  void set_autorepeat(bool on);

 private:
  UserKeyboard() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ReceivedKey {
  std::uint32_t keysym = 0;  // of the first level; 0 for a key without one
  bool down = false;
};

class KeyWindow {
 public:
  // Creates, maps and focuses a window on DISPLAY.
  static std::expected<std::unique_ptr<KeyWindow>, std::string> open();
  ~KeyWindow();
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  // Reads events until `done` holds for the keys received so far or the time
  // is up; returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<ReceivedKey>&)>& done,
                  std::chrono::milliseconds timeout);
  // Reads the events that have arrived by now.
  const std::vector<ReceivedKey>& keys();
  // Number of presses (or releases) of `keysym` received so far.
  int count(std::uint32_t keysym, bool down);
  void clear();

 private:
  KeyWindow() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mu::hotkey::testing
