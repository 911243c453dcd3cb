// The program on the X server of run_gui_test.sh: the GTK desktop with the
// built pages and the command table, the real dictation worker over the fake
// ports, and, for the bubble, meeting detection over a private sound server.
// What the windows do is read from the X server, as another client sees it.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtk_desktop.h"
#include "mu/audio/testing/pulse_server.h"
#include "mu/core/testing/eventually.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/detect/detect.h"
#include "murmel/app_state.h"
#include "murmel/autostart.h"
#include "murmel/commands/commands.h"
#include "murmel/detect_service.h"
#include "murmel/lib.h"
#include "murmel/recorder_service.h"
#include "murmel/testing/fake_platform.h"
#include "x11_shortcuts.h"

namespace {

using namespace murmel;
using namespace std::chrono_literals;
using mu::audio::testing::PulseServer;
using mu::core::SessionState;
using mu::core::testing::eventually;
using Clock = std::chrono::steady_clock;

// The titles the program gives its windows.
constexpr const char* kOverlayTitle = "Murmel status";
constexpr const char* kBadgeTitle = "Murmel recording";
constexpr const char* kBubbleTitle = "Murmel meeting";

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& p) { return out << "(" << p.x << ", " << p.y << ")"; }

// The top-level windows as the X server lists them. Requests that meet a
// window destroyed meanwhile answer "none".
class XView {
 public:
  XView() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~XView() { xcb_disconnect(c_); }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  bool connected() const { return root_ != 0; }

  std::optional<xcb_window_t> find(const std::string& title) {
    xcb_generic_error_t* error = nullptr;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), &error);
    std::free(error);
    if (!tree) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; !found && i < xcb_query_tree_children_length(tree); ++i) {
      if (title_of(children[i]) == title) found = children[i];
    }
    std::free(tree);
    return found;
  }

  // Where the window titled `title` shows on the screen; none while it is
  // absent or not mapped.
  std::optional<Point> shown_at(const std::string& title) {
    auto window = find(title);
    if (!window || !viewable(*window)) return std::nullopt;
    return origin(*window);
  }

  // The window's size on the screen, without its border.
  std::optional<Point> size(xcb_window_t w) {
    xcb_generic_error_t* error = nullptr;
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), &error);
    std::free(error);
    if (!g) return std::nullopt;
    const Point p{g->width, g->height};
    std::free(g);
    return p;
  }

  // Where the window titled `title` shows once it does; none when it does not within `limit`.
  std::optional<Point> wait_shown(const std::string& title, std::chrono::milliseconds limit = 20s) {
    std::optional<Point> at;
    eventually([&] { return (at = shown_at(title)).has_value(); }, limit);
    return at;
  }

  std::optional<Point> origin(xcb_window_t w) {
    xcb_generic_error_t* error = nullptr;
    auto* at = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), &error);
    std::free(error);
    if (!at) return std::nullopt;
    const Point p{at->dst_x, at->dst_y};
    std::free(at);
    return p;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }

  std::string title_of(xcb_window_t w) {
    xcb_generic_error_t* error = nullptr;
    auto* p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name_, utf8_, 0, 256), &error);
    std::free(error);
    if (!p) return {};
    std::string title(static_cast<const char*>(xcb_get_property_value(p)),
                      static_cast<std::size_t>(xcb_get_property_value_length(p)));
    std::free(p);
    return title;
  }

  bool viewable(xcb_window_t w) {
    xcb_generic_error_t* error = nullptr;
    auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), &error);
    std::free(error);
    const bool on = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return on;
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t name_ = 0;
  xcb_atom_t utf8_ = 0;
};


bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_TOOL(present, what)                              \
  do {                                                           \
    if (!(present)) {                                            \
      if (std::getenv("CI")) FAIL() << what << " is missing";    \
      GTEST_SKIP() << what << " is missing";                     \
    }                                                            \
  } while (0)

struct Options {
  // Detection asks this desktop (the sound server of the environment).
  bool detect = false;
};

// What a test's body works with.
struct Scene {
  App& app;
  gtk::GtkDesktop& desktop;
  murmel::testing::FakePlatformState& fakes;
};

using Body = std::function<void(Scene& scene)>;

// The whole program (run) with the main window hidden. `body` runs on a
// thread of its own once set-up is done; the program quits after it. The
// program's exit code.
int run_program(const Options& options, Body body) {
  auto fakes = std::make_shared<murmel::testing::FakePlatformState>();
  fakes->facility = murmel::testing::fake_audio_facility();
  auto local = local_data_dir();
  EXPECT_TRUE(local) << (local ? "" : local.error());
  if (!local) return -1;
  auto desktop = std::make_shared<gtk::GtkDesktop>(gtk::GtkDesktopOptions{app_paths(*local).data_dir, gtk::ui_assets()});

  Program program;
  program.facilities = {desktop, gtk::x11_global_shortcuts(), xdg_autostart_from_env()};
  program.platform = [fakes, options](const AppPaths&) {
    Platform platform = murmel::testing::fake_platform(fakes);
    if (options.detect) platform.detect_meeting_app = [] { return mu::detect::detect_meeting_app(); };
    return platform;
  };
  auto context = std::make_shared<commands::CommandContext>(commands::default_context());
  context->capture = fakes->facility;
  context->windows.recorder_resize = [](App& app, bool expanded) { recorder_resize(app, expanded); };
  context->windows.meeting_prompt_start = [](App& app, const std::string& name) {
    return meeting_prompt_start(app, name);
  };
  context->windows.meeting_prompt_dismiss = [](App& app) { meeting_prompt_dismiss(app); };
  program.commands = commands::command_handler(std::move(context));

  std::jthread tester;
  program.start_services = [&](const std::shared_ptr<App>& app) {
    tester = std::jthread([&body, &desktop = *desktop, &fakes = *fakes, app] {
      Scene scene{*app, desktop, fakes};
      body(scene);
      app->desktop().post([app] { quit(*app, 0); });
    });
  };
  const int code = run({"murmel", "--hidden"}, std::move(program));
  if (tester.joinable()) tester.join();
  return code;
}

TEST(OnTheDesktop, TheOverlayShowsWhileDictatingAndHides900msAfterIdle) {
  const int code = run_program({}, [&](Scene& s) {
    XView x;
    ASSERT_TRUE(x.connected());
    auto state = s.app.state();
    mu::core::Sender<mu::core::HotkeyEvent> hook;
    {
      std::lock_guard lock(s.fakes.hotkey->mutex);
      hook = s.fakes.hotkey->sender;
    }
    EXPECT_EQ(x.shown_at(kOverlayTitle), std::nullopt);

    // The dictation hotkey, as the hook reports it.
    ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Pressed));
    const auto shown = x.wait_shown(kOverlayTitle);
    ASSERT_TRUE(shown);
    // 280 × 64 centred on the 1024 × 768 screen, 72 px above its bottom.
    EXPECT_EQ(*shown, (Point{372, 632}));
    const auto overlay = x.find(kOverlayTitle);
    ASSERT_TRUE(overlay);
    EXPECT_EQ(x.size(*overlay), (Point{280, 64}));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Released));

    ASSERT_TRUE(eventually([&] { return state->session_state.get() == SessionState::Idle; }, 20s, 2ms));
    const auto idle = Clock::now();
    EXPECT_TRUE(x.shown_at(kOverlayTitle).has_value());
    ASSERT_TRUE(eventually([&] { return !x.shown_at(kOverlayTitle); }, 20s, 5ms));
    const auto hidden_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle);
    // Never before the delay; the upper bound only allows for a loaded machine.
    EXPECT_GE(hidden_after, 750ms);
    EXPECT_LT(hidden_after, 10s);
  });
  EXPECT_EQ(code, 0);
}

TEST(OnTheDesktop, TheBadgeOpensTopRightThenWhereTheUserMovedIt) {
  REQUIRE_TOOL(on_path("xdotool"), "xdotool");
  const int code = run_program({}, [&](Scene& s) {
    XView x;
    ASSERT_TRUE(x.connected());
    auto state = s.app.state();
    ASSERT_TRUE(state->engine.start_meeting("Planning"));
    const auto shown = x.wait_shown(kBadgeTitle);
    ASSERT_TRUE(shown);
    // 250 × 56, 24 px in from the top right corner.
    EXPECT_EQ(*shown, (Point{750, 24}));
    const auto badge = x.find(kBadgeTitle);
    ASSERT_TRUE(badge);
    EXPECT_EQ(x.size(*badge), (Point{250, 56}));
    // The page folds it after 4 s through its resize command.
    EXPECT_TRUE(eventually([&] { return x.size(*badge) == Point{56, 56}; }));

    // The user drags it elsewhere: another client moves the window.
    ASSERT_EQ(std::system(("xdotool windowmove " + std::to_string(*badge) + " 300 200").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return x.shown_at(kBadgeTitle) == Point{300, 200}; }));
    // Time for the program to hear of the move on its own connection.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(state->engine.stop_meeting());
    ASSERT_TRUE(eventually([&] { return !x.find(kBadgeTitle); }));

    ASSERT_TRUE(state->engine.start_meeting("Review"));
    const auto again = x.wait_shown(kBadgeTitle);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Point{300, 200}));
    EXPECT_TRUE(state->engine.stop_meeting());
  });
  EXPECT_EQ(code, 0);
}

// The "Not now" button's centre in the page, or none while the page is not there yet.
std::optional<Point> not_now_button(gtk::GtkDesktop& desktop) {
  auto centre = desktop.evaluate(kPromptWindow, R"(
    const b = document.querySelector('button[aria-label="Not now"]');
    if (!b) return null;
    const r = b.getBoundingClientRect();
    return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];)");
  if (!centre) return std::nullopt;
  const auto xy = nlohmann::json::parse(*centre, nullptr, false);
  if (!xy.is_array() || xy.size() != 2) return std::nullopt;
  return Point{xy[0].get<int>(), xy[1].get<int>()};
}

TEST(OnTheDesktop, ACallRaisesTheBubbleAndNotNowRemovesIt) {
  REQUIRE_TOOL(PulseServer::available() && on_path("xdotool"), "pulseaudio or xdotool");
  // The server keeps its own start away from the desktop; the program needs it.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  auto pulse = PulseServer::start({"module-null-sink sink_name=mic_feed rate=16000 channels=1 norewinds=1",
                                   "module-remap-source master=mic_feed.monitor source_name=test_mic"});
  ASSERT_TRUE(pulse) << pulse.error();
  setenv("DISPLAY", display.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  // A meeting client in a call: a copy of pacat under its name, recording
  // from a microphone.
  mu::core::testing::TempDir dir{"mu-call"};
  const pid_t call = PulseServer::record_as(dir.path(), "zoom", "test_mic");
  ASSERT_GT(call, 0);

  const int code = run_program({.detect = true}, [&](Scene& s) {
    XView x;
    ASSERT_TRUE(x.connected());
    // Cycles 2 s apart, confirmed after 5 s.
    const auto shown = x.wait_shown(kBubbleTitle, 40s);
    ASSERT_TRUE(shown);
    // 480 px wide, centred, 24 px below the top.
    EXPECT_EQ(*shown, (Point{272, 24}));
    EXPECT_EQ(x.size(*x.find(kBubbleTitle)), (Point{480, 64}));

    // The pill slides in: the button's place is read until it stands still.
    std::optional<Point> button;
    ASSERT_TRUE(eventually([&] {
      auto now = not_now_button(s.desktop);
      const bool still = now && button && *now == *button;
      button = now;
      return still;
    }));
    const Point at{shown->x + button->x, shown->y + button->y};
    // A busy machine may drop a click that lands before the page takes input:
    // the user clicks again.
    bool gone = false;
    for (int attempt = 0; attempt < 3 && !gone; ++attempt) {
      ASSERT_EQ(std::system(("xdotool mousemove --sync " + std::to_string(at.x) + " " + std::to_string(at.y) +
                             " click 1").c_str()),
                0);
      gone = eventually([&] { return !x.find(kBubbleTitle); }, 8s);
    }
    EXPECT_TRUE(gone);
    // Dismissed for this call: it does not come back, and nothing records.
    EXPECT_FALSE(eventually([&] { return x.find(kBubbleTitle) || x.find(kBadgeTitle); }, 4500ms, 100ms));
  });
  EXPECT_EQ(code, 0);
  kill(call, SIGTERM);
  PulseServer::wait(call);
}

}  // namespace
