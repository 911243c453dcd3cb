/*
 * Observes the program from outside through the X server. One function copies a window's pixels,
 * another searches such a copy for the largest block of light rows, and neither keeps state
 * between calls. The watch samples the window list on its own thread and shares its list of
 * changes with callers under a mutex.
 */
#include "road_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace murmel::roads {

std::expected<WindowImage, std::string> window_image(const XWindow& window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::unexpected("cannot open the X display");
  XImage* img = XGetImage(dpy, window.id, 0, 0, static_cast<unsigned>(window.width),
                          static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(dpy);
    return std::unexpected("cannot read the pixels of \"" + window.title + "\"");
  }
  WindowImage out{window.width, window.height, {}};
  out.pixels.reserve(static_cast<std::size_t>(window.width) * window.height);
  for (int y = 0; y < window.height; ++y) {
    // The mask drops whatever lies above the 24 colour bits, such as an alpha byte.
    for (int x = 0; x < window.width; ++x) out.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF));
  }
  XDestroyImage(img);
  XCloseDisplay(dpy);
  return out;
}

std::optional<Box> find_light_area(const WindowImage& image, int min_run, int floor) {
  const auto light = [&](std::uint32_t p) {
    return static_cast<int>(p >> 16 & 0xFF) > floor && static_cast<int>(p >> 8 & 0xFF) > floor &&
           static_cast<int>(p & 0xFF) > floor;
  };
  std::optional<Box> best, band;
  const auto close_band = [&] {
    // The comparison is strict, so of two equal areas the upper one stays.
    if (band && (!best || band->width * band->height > best->width * best->height)) best = band;
    band.reset();
  };
  for (int y = 0; y < image.height; ++y) {
    int start = -1, longest_start = -1, longest = 0;
    // Goes one column past the edge, so that a run touching the right side is closed too.
    for (int x = 0; x <= image.width; ++x) {
      const bool on = x < image.width && light(image.at(x, y));
      if (on && start < 0) start = x;
      if (!on && start >= 0) {
        if (x - start > longest) longest = x - start, longest_start = start;
        start = -1;
      }
    }
    if (longest < min_run) {
      close_band();
      continue;
    }
    // The box grows to cover the longest run of each row. Runs at x 20 to 69, 18 to 69 and 20 to
    // 71 on rows 10 to 12 give x 18, y 10, width 54, height 3.
    if (!band) {
      band = Box{longest_start, y, longest, 1};
    } else {
      const int left = std::min(band->x, longest_start);
      const int right = std::max(band->x + band->width, longest_start + longest);
      band = Box{left, band->y, right - left, y - band->y + 1};
    }
  }
  // A band that reaches the last row has no darker row below to close it.
  close_band();
  return best;
}

// The desktop is kept by reference and must outlive the watch. The thread is the last member, so
// the mutex and the list exist before it starts.
MapWatch::MapWatch(const RoadDesktop& desktop, std::string title)
    : thread_([this, &desktop, title = std::move(title)](std::stop_token stop) {
        // Empty at first, so the first sample is recorded even when the window is hidden.
        std::optional<bool> last;
        while (!stop.stop_requested()) {
          bool mapped = false;
          for (const XWindow& w : desktop.windows()) mapped = mapped || (w.title == title && w.viewable);
          if (last != mapped) {
            std::lock_guard lock(mutex_);
            changes_.push_back({std::chrono::steady_clock::now(), mapped});
            last = mapped;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }) {}

MapWatch::~MapWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<SteadyTime> MapWatch::first_change(bool mapped, SteadyTime after) {
  std::lock_guard lock(mutex_);
  for (const Change& c : changes_) {
    // A window already shown before `after` does not count until it is shown anew.
    if (c.at >= after && c.mapped == mapped) return c.at;
  }
  return std::nullopt;
}

std::string MapWatch::describe(SteadyTime origin) {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const Change& c : changes_) {
    out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.at - origin).count()) + " ms: " +
           (c.mapped ? "shown" : "hidden") + "\n";
  }
  return out;
}

}  // namespace murmel::roads
