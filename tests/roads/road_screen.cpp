#include "road_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

namespace murmel::roads {

struct Screen::Impl {
  Display* dpy = nullptr;
  Atom net_wm_name = None, utf8 = None;
  ~Impl() {
    if (dpy) XCloseDisplay(dpy);
  }
};

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string title_of(Display* dpy, Window w, Atom net_wm_name, Atom utf8) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

std::expected<std::unique_ptr<Screen>, std::string> Screen::open() {
  std::unique_ptr<Screen> s(new Screen);
  s->impl_ = std::make_unique<Impl>();
  s->impl_->dpy = XOpenDisplay(nullptr);
  if (!s->impl_->dpy) return std::unexpected("cannot open the X display");
  // Windows come and go while they are read; a vanished one is skipped.
  XSetErrorHandler(ignore_errors);
  s->impl_->net_wm_name = XInternAtom(s->impl_->dpy, "_NET_WM_NAME", False);
  s->impl_->utf8 = XInternAtom(s->impl_->dpy, "UTF8_STRING", False);
  return s;
}

Screen::~Screen() = default;

std::vector<ScreenWindow> Screen::windows() {
  Display* dpy = impl_->dpy;
  std::vector<ScreenWindow> out;
  Window root = DefaultRootWindow(dpy), parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
    std::string title = title_of(dpy, children[i], impl_->net_wm_name, impl_->utf8);
    if (title.empty()) continue;
    out.push_back({children[i], std::move(title), a.map_state == IsViewable, a.x, a.y, a.width, a.height});
  }
  if (children) XFree(children);
  return out;
}

std::optional<ScreenWindow> Screen::find(const std::string& title) {
  std::optional<ScreenWindow> found;
  for (ScreenWindow& w : windows()) {
    if (w.title != title) continue;
    // GTK may keep a withdrawn window beside a shown one of the same title.
    if (!found || (w.mapped && !found->mapped)) found = std::move(w);
  }
  return found;
}

std::optional<ScreenWindow> Screen::wait_mapped(const std::string& title, bool mapped,
                                                std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto w = find(title);
    const bool shown = w && w->mapped;
    if (shown == mapped) return w ? w : ScreenWindow{};
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<WindowImage, std::string> Screen::image(const ScreenWindow& window) {
  Display* dpy = impl_->dpy;
  XImage* img = XGetImage(dpy, window.xid, 0, 0, static_cast<unsigned>(window.width),
                          static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (!img) return std::unexpected("cannot read the pixels of \"" + window.title + "\"");
  WindowImage out{window.width, window.height, {}};
  out.pixels.resize(static_cast<std::size_t>(window.width) * window.height);
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      out.pixels[static_cast<std::size_t>(y) * window.width + x] =
          static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF);
    }
  }
  XDestroyImage(img);
  return out;
}

void Screen::move_pointer(int x, int y) {
  XTestFakeMotionEvent(impl_->dpy, -1, x, y, CurrentTime);
  XSync(impl_->dpy, False);
}

void Screen::click(int x, int y) {
  move_pointer(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(impl_->dpy, 1, True, CurrentTime);
  XSync(impl_->dpy, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(impl_->dpy, 1, False, CurrentTime);
  XSync(impl_->dpy, False);
}

std::optional<Box> find_light_area(const WindowImage& image, int min_run, int floor) {
  const auto light = [&](std::uint32_t p) {
    return static_cast<int>(p >> 16 & 0xFF) > floor && static_cast<int>(p >> 8 & 0xFF) > floor &&
           static_cast<int>(p & 0xFF) > floor;
  };
  // Rows with a long light run, grouped into bands of neighbouring rows.
  std::optional<Box> best;
  std::optional<Box> band;
  const auto close_band = [&] {
    if (band && (!best || band->width * band->height > best->width * best->height)) best = band;
    band.reset();
  };
  for (int y = 0; y < image.height; ++y) {
    int run_start = -1, best_start = -1, best_len = 0;
    for (int x = 0; x <= image.width; ++x) {
      const bool on = x < image.width && light(image.at(x, y));
      if (on && run_start < 0) run_start = x;
      if (!on && run_start >= 0) {
        if (x - run_start > best_len) best_len = x - run_start, best_start = run_start;
        run_start = -1;
      }
    }
    if (best_len < min_run) {
      close_band();
      continue;
    }
    if (!band) {
      band = Box{best_start, y, best_len, 1};
    } else {
      const int left = std::min(band->x, best_start);
      const int right = std::max(band->x + band->width, best_start + best_len);
      band = Box{left, band->y, right - left, y - band->y + 1};
    }
  }
  close_band();
  return best;
}

std::expected<std::unique_ptr<MapWatch>, std::string> MapWatch::start(std::string title) {
  auto screen = Screen::open();
  if (!screen) return std::unexpected(screen.error());
  std::unique_ptr<MapWatch> w(new MapWatch);
  w->screen_ = std::move(*screen);
  w->title_ = std::move(title);
  w->thread_ = std::jthread([self = w.get()](std::stop_token stop) {
    std::optional<bool> last;
    while (!stop.stop_requested()) {
      const auto seen = self->screen_->find(self->title_);
      const bool mapped = seen && seen->mapped;
      const auto now = std::chrono::steady_clock::now();
      if (last != mapped) {
        std::lock_guard lock(self->mutex_);
        self->changes_.push_back({now, mapped});
        last = mapped;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  return w;
}

MapWatch::~MapWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<MapWatch::Change> MapWatch::changes() {
  std::lock_guard lock(mutex_);
  return changes_;
}

std::optional<SteadyTime> MapWatch::first_change(bool mapped, SteadyTime after) {
  std::lock_guard lock(mutex_);
  for (const Change& c : changes_) {
    if (c.at >= after && c.mapped == mapped) return c.at;
  }
  return std::nullopt;
}

}  // namespace murmel::roads
