#pragma once
// What the X server shows of the program besides the window list: a window's
// pixels, a light button found on them, and a watch that times when a window
// is shown and hidden.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "road_harness.h"

namespace murmel::roads {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// 24-bit pixels of one window, row after row, as 0xRRGGBB.
struct WindowImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

std::expected<WindowImage, std::string> window_image(const XWindow& window);

// The largest solid area of light pixels (every channel above `floor`) made
// of rows with a run of at least `min_run` of them: a light button on a dark
// bubble, whose text glyphs never make such runs. In the image's coordinates.
std::optional<Box> find_light_area(const WindowImage& image, int min_run = 40, int floor = 200);

// Watches, on its own thread, whether a window with one title is viewable,
// every 10 ms, and keeps each change with its time.
class MapWatch {
 public:
  struct Change {
    SteadyTime at;
    bool mapped = false;
  };
  MapWatch(const RoadDesktop& desktop, std::string title);
  ~MapWatch();
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // When the window first turned to `mapped` at or after `after`, or none.
  std::optional<SteadyTime> first_change(bool mapped, SteadyTime after);
  // The changes as text, in milliseconds from `origin`, for failure reports.
  std::string describe(SteadyTime origin);

 private:
  std::mutex mutex_;
  std::vector<Change> changes_;
  std::jthread thread_;
};

}  // namespace murmel::roads
