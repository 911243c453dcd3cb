#pragma once
// What a user sees of the program on the private X server, read from the
// server itself: the top-level windows by title and whether they are shown,
// a window's pixels, and the pointer clicks a user would make.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murmel::roads {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ScreenWindow {
  unsigned long xid = 0;
  std::string title;
  bool mapped = false;  // viewable
  int x = 0, y = 0;     // on the root window
  int width = 0, height = 0;
};

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// 24-bit pixels of one window, row after row.
struct WindowImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

class Screen {
 public:
  // Opens its own connection to DISPLAY.
  static std::expected<std::unique_ptr<Screen>, std::string> open();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Every child of the root window that carries a title.
  std::vector<ScreenWindow> windows();
  // The first window with exactly this title, or none.
  std::optional<ScreenWindow> find(const std::string& title);
  // Waits until a window with this title is mapped (or, with mapped false,
  // until none is); the window as last seen.
  std::optional<ScreenWindow> wait_mapped(const std::string& title, bool mapped, std::chrono::milliseconds wait);

  std::expected<WindowImage, std::string> image(const ScreenWindow& window);

  // The pointer moves to a place on the root window, as a user's mouse.
  void move_pointer(int x, int y);
  // A left click at a place on the root window.
  void click(int x, int y);

 private:
  Screen() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The largest solid area of light pixels (every channel above `floor`) in
// rows of at least `min_run` pixels: a light button on a dark bubble, whose
// text glyphs never make such runs. Coordinates are the image's.
std::optional<Box> find_light_area(const WindowImage& image, int min_run = 40, int floor = 200);

// Watches, on its own connection, whether a window with one title is mapped,
// every 5 ms, and keeps each change with its time.
class MapWatch {
 public:
  struct Change {
    SteadyTime at;
    bool mapped = false;
  };
  static std::expected<std::unique_ptr<MapWatch>, std::string> start(std::string title);
  ~MapWatch();

  std::vector<Change> changes();
  // When the window first turned to `mapped` at or after `after`, or none.
  std::optional<SteadyTime> first_change(bool mapped, SteadyTime after);

 private:
  MapWatch() = default;
  std::unique_ptr<Screen> screen_;
  std::string title_;
  std::mutex mutex_;
  std::vector<Change> changes_;
  std::jthread thread_;
};

}  // namespace murmel::roads
