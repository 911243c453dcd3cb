// The program on the X server of run_gui_test.sh: the GTK desktop with the
// built pages and the command table, the real dictation worker over the fake
// ports, and, for the bubble, meeting detection over a private sound server.
// What the windows do is read from the X server, as another client sees it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
#include <xcb/xcb.h>

#include "gtk_desktop.h"
#include "mu/audio/testing/pulse_server.h"
#include "mu/core/identity.h"
#include "mu/core/testing/eventually.h"
#include "mu/core/testing/process.h"
#include "mu/core/testing/skip.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/detect/detect.h"
#include "mu/hotkey/testing/x_windows.h"
#include "murmel/app_state.h"
#include "murmel/autostart.h"
#include "murmel/commands/commands.h"
#include "murmel/detect_service.h"
#include "murmel/lib.h"
#include "murmel/recorder_service.h"
#include "murmel/tray.h"
#include "murmel/testing/fake_platform.h"
#include "murmel/testing/web_processes.h"
#include "x11_shortcuts.h"

namespace {

using namespace murmel;
using namespace std::chrono_literals;
using mu::audio::testing::PulseServer;
using mu::core::SessionState;
using mu::core::testing::eventually;
using mu::core::testing::on_path;
using mu::hotkey::testing::TopWindow;
using mu::hotkey::testing::top_level_windows;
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

// The top-level windows as the X server lists them, looked up by title.
struct XView {
  std::optional<TopWindow> find(const std::string& title) const {
    for (TopWindow& w : top_level_windows()) {
      if (w.title == title) return std::move(w);
    }
    return std::nullopt;
  }

  // Where the window titled `title` shows on the screen; none while it is
  // absent or not mapped.
  std::optional<Point> shown_at(const std::string& title) const {
    auto w = find(title);
    if (!w || !w->viewable) return std::nullopt;
    return Point{w->x, w->y};
  }

  // The window's size on the screen, without its border.
  std::optional<Point> size_of(const std::string& title) const {
    auto w = find(title);
    if (!w) return std::nullopt;
    return Point{w->width, w->height};
  }

  // Where the window titled `title` shows once it does; none when it does not within `limit`.
  std::optional<Point> wait_shown(const std::string& title, std::chrono::milliseconds limit = 20s) const {
    std::optional<Point> at;
    eventually([&] { return (at = shown_at(title)).has_value(); }, limit);
    return at;
  }
};


#define REQUIRE_TOOL(present, what)                           \
  do {                                                        \
    if (!(present)) MU_SKIP_UNLESS_CI(what << " is missing"); \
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
    EXPECT_EQ(x.size_of(kOverlayTitle), (Point{280, 64}));
    std::this_thread::sleep_for(300ms);
    // The session goes idle after the release, so the delay counts from later than this.
    const auto released = Clock::now();
    ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Released));

    ASSERT_TRUE(eventually([&] { return state->session_state.get() == SessionState::Idle; }, 20s, 2ms));
    EXPECT_TRUE(x.shown_at(kOverlayTitle).has_value());
    ASSERT_TRUE(eventually([&] { return !x.shown_at(kOverlayTitle); }, 20s, 5ms));
    const auto hidden_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
    // Never before the delay; the upper bound only allows for a loaded machine.
    EXPECT_GE(hidden_after, 900ms);
    EXPECT_LT(hidden_after, 10s);
  });
  EXPECT_EQ(code, 0);
}

TEST(OnTheDesktop, TheBadgeOpensTopRightThenWhereTheUserMovedIt) {
  REQUIRE_TOOL(on_path("xdotool"), "xdotool");
  const int code = run_program({}, [&](Scene& s) {
    XView x;
    auto state = s.app.state();
    ASSERT_TRUE(state->engine.start_meeting("Planning"));
    const auto shown = x.wait_shown(kBadgeTitle);
    ASSERT_TRUE(shown);
    // 250 × 56, 24 px in from the top right corner.
    EXPECT_EQ(*shown, (Point{750, 24}));
    const auto badge = x.find(kBadgeTitle);
    ASSERT_TRUE(badge);
    EXPECT_EQ(x.size_of(kBadgeTitle), (Point{250, 56}));
    // The page folds it after 4 s through its resize command.
    EXPECT_TRUE(eventually([&] { return x.size_of(kBadgeTitle) == Point{56, 56}; }));

    // The user drags it elsewhere: another client moves the window.
    ASSERT_EQ(std::system(("xdotool windowmove " + std::to_string(badge->id) + " 300 200").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return x.shown_at(kBadgeTitle) == Point{300, 200}; }));
    // The program hears of the move on its own connection.
    ASSERT_TRUE(eventually([&] { return state->recorder_position.get() == PhysicalPosition{300, 200}; }));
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

// Folding keeps the badge's right edge 24 px in from the screen's; opening
// under the pointer grows it back to the left, and the pointer's leaving
// folds it again. None of the moves is a drag.
TEST(OnTheDesktop, TheBadgeFoldsInPlaceAndOpensBackUnderThePointer) {
  REQUIRE_TOOL(on_path("xdotool"), "xdotool");
  const int code = run_program({}, [&](Scene& s) {
    XView x;
    auto state = s.app.state();
    ASSERT_TRUE(state->engine.start_meeting("Planning"));
    ASSERT_EQ(x.wait_shown(kBadgeTitle), (Point{750, 24}));
    ASSERT_TRUE(eventually([&] { return x.size_of(kBadgeTitle) == Point{56, 56}; }));
    EXPECT_TRUE(eventually([&] { return x.shown_at(kBadgeTitle) == Point{944, 24}; }))
        << x.shown_at(kBadgeTitle).value_or(Point{-1, -1});

    ASSERT_EQ(std::system("xdotool mousemove --sync 972 52"), 0);
    ASSERT_TRUE(eventually([&] { return x.size_of(kBadgeTitle) == Point{250, 56}; }));
    EXPECT_TRUE(eventually([&] { return x.shown_at(kBadgeTitle) == Point{750, 24}; }))
        << x.shown_at(kBadgeTitle).value_or(Point{-1, -1});

    // The pointer leaves: it folds in place again.
    ASSERT_EQ(std::system("xdotool mousemove --sync 100 500"), 0);
    EXPECT_TRUE(eventually([&] { return x.size_of(kBadgeTitle) == Point{56, 56}; }));
    EXPECT_TRUE(eventually([&] { return x.shown_at(kBadgeTitle) == Point{944, 24}; }))
        << x.shown_at(kBadgeTitle).value_or(Point{-1, -1});
    EXPECT_EQ(state->recorder_position.get(), std::nullopt);
    EXPECT_TRUE(state->engine.stop_meeting());
  });
  EXPECT_EQ(code, 0);
}

// The screen's pixels as another client reads them.
class ScreenPixels {
 public:
  ScreenPixels() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~ScreenPixels() { xcb_disconnect(conn_); }
  ScreenPixels(const ScreenPixels&) = delete;
  ScreenPixels& operator=(const ScreenPixels&) = delete;

  // 0xRRGGBB at (x, y), or none when it cannot be read.
  std::optional<std::uint32_t> at(int x, int y) const {
    if (!root_) return std::nullopt;
    auto* image = xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                             static_cast<std::int16_t>(y), 1, 1, ~0u),
        nullptr);
    if (!image) return std::nullopt;
    std::optional<std::uint32_t> pixel;
    if (xcb_get_image_data_length(image) >= 4) {
      std::uint32_t raw = 0;
      std::memcpy(&raw, xcb_get_image_data(image), 4);
      pixel = raw & 0xFFFFFFu;
    }
    std::free(image);
    return pixel;
  }

  // True when a compositing manager owns the screen's selection.
  bool composited() const {
    auto* atom = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, 13, "_NET_WM_CM_S0"), nullptr);
    if (!atom) return false;
    auto* owner = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return owned;
  }

  // The four corner pixels of a w × h area at (x, y).
  std::vector<std::optional<std::uint32_t>> corners(Point p, Point size) const {
    return {at(p.x, p.y), at(p.x + size.x - 1, p.y), at(p.x, p.y + size.y - 1), at(p.x + size.x - 1, p.y + size.y - 1)};
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

// Corners of one opaque colour, not the black of clear pixels with nothing
// to blend with.
bool opaque_corners(const std::vector<std::optional<std::uint32_t>>& corners) {
  for (const auto& c : corners) {
    if (!c || *c == 0 || *c != *corners.front()) return false;
  }
  return true;
}

TEST(OnTheDesktop, WithoutACompositorTheBadgeAndTheOverlayAreOpaque) {
  const int code = run_program({}, [&](Scene& s) {
    XView x;
    ScreenPixels screen;
    ASSERT_FALSE(screen.composited()) << "this case needs a screen without a compositor";
    auto state = s.app.state();

    ASSERT_TRUE(state->engine.start_meeting("Planning"));
    const auto badge = x.wait_shown(kBadgeTitle);
    ASSERT_TRUE(badge);
    EXPECT_TRUE(eventually([&] {
      return s.desktop.evaluate(kRecorderWindow, "return document.documentElement.dataset.surface ?? null;") ==
             Answer<std::string>("\"opaque\"");
    }));
    EXPECT_TRUE(eventually([&] { return opaque_corners(screen.corners(*badge, {250, 56})); }))
        << std::hex << screen.corners(*badge, {250, 56}).front().value_or(0);
    EXPECT_TRUE(state->engine.stop_meeting());

    mu::core::Sender<mu::core::HotkeyEvent> hook;
    {
      std::lock_guard lock(s.fakes.hotkey->mutex);
      hook = s.fakes.hotkey->sender;
    }
    ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Pressed));
    const auto overlay = x.wait_shown(kOverlayTitle);
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(eventually([&] { return opaque_corners(screen.corners(*overlay, {280, 64})); }))
        << std::hex << screen.corners(*overlay, {280, 64}).front().value_or(0);
    ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Released));
  });
  EXPECT_EQ(code, 0);
}

// The text of the first element that `selector` finds in the window's page;
// none while the page does not answer or holds no such element.
std::optional<std::string> page_text(gtk::GtkDesktop& desktop, std::string_view label, const std::string& selector) {
  auto text = desktop.evaluate(label, "return document.querySelector(" + nlohmann::json(selector).dump() +
                                          ")?.textContent ?? null;");
  if (!text) return std::nullopt;
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The web process killed in a meeting with a prompt showing, as the
// out-of-memory killer does: the badge comes back open with the meeting's
// time, the bubble with its call, the main page's commands reach the program,
// and the next dictation shows the overlay's pill.
TEST(OnTheDesktop, AfterTheWebProcessIsKilledTheWindowsComeBack) {
  const int code = run_program({}, [&](Scene& s) {
    XView x;
    auto state = s.app.state();
    ASSERT_TRUE(state->engine.start_meeting("Planning"));
    ASSERT_TRUE(x.wait_shown(kBadgeTitle));
    ASSERT_TRUE(eventually([&] { return x.size_of(kBadgeTitle) == Point{56, 56}; }));
    ASSERT_TRUE(show_prompt_bubble(s.app, "Zoom"));
    ASSERT_TRUE(x.wait_shown(kBubbleTitle));

    ASSERT_FALSE(murmel::testing::kill_web_processes().empty());
    // All at once: the page folds the badge again 4 s after it loaded.
    EXPECT_TRUE(eventually([&] {
      const auto time = page_text(s.desktop, kRecorderWindow, ".rec-time");
      return x.size_of(kBadgeTitle) == Point{250, 56} && x.shown_at(kBadgeTitle) == Point{750, 24} && time &&
             time->starts_with("Recording ") && *time != "Recording 0:00";
    })) << page_text(s.desktop, kRecorderWindow, ".rec-time").value_or("(none)");
    EXPECT_TRUE(eventually([&] { return page_text(s.desktop, kPromptWindow, ".prompt-text") == "Zoom call detected"; }));
    EXPECT_TRUE(x.shown_at(kBubbleTitle));
    meeting_prompt_dismiss(s.app);

    std::optional<nlohmann::json> info;
    EXPECT_TRUE(eventually([&] {
      auto reply = s.desktop.evaluate(kMainWindow, R"(
        return await window.webkit.messageHandlers.mu.postMessage({cmd: "app_info", args: {}});)");
      if (reply) info = nlohmann::json::parse(*reply, nullptr, false);
      return info && info->is_object();
    }));
    if (info && info->is_object()) {
      EXPECT_EQ(info->value("version", ""), mu::core::kVersion);
    }

    ASSERT_TRUE(state->engine.stop_meeting());
    ASSERT_TRUE(eventually([&] { return !x.find(kBadgeTitle) && state->session_state.get() == SessionState::Idle; }));
    mu::core::Sender<mu::core::HotkeyEvent> hook;
    {
      std::lock_guard lock(s.fakes.hotkey->mutex);
      hook = s.fakes.hotkey->sender;
    }
    ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Pressed));
    EXPECT_TRUE(x.wait_shown(kOverlayTitle));
    EXPECT_TRUE(eventually([&] { return !page_text(s.desktop, kOverlayWindow, ".pill-text").value_or("").empty(); }));
    ASSERT_TRUE(hook.send(mu::core::HotkeyEvent::Released));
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
    const auto started = Clock::now();
    // Cycles 2 s apart, confirmed after 5 s.
    const auto shown = x.wait_shown(kBubbleTitle, 40s);
    ASSERT_TRUE(shown);
    const auto first_took = Clock::now() - started;
    // 480 px wide, centred, 24 px below the top.
    EXPECT_EQ(*shown, (Point{272, 24}));
    EXPECT_EQ(x.size_of(kBubbleTitle), (Point{480, 64}));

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
    // Watched for longer than the first bubble took (a confirmation of 5 s
    // and its cycles) and then a cycle more.
    const auto watch = std::max<Clock::duration>(first_took, 7s) + 3s;
    EXPECT_FALSE(eventually([&] { return x.find(kBubbleTitle) || x.find(kBadgeTitle); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(watch), 100ms));
  });
  EXPECT_EQ(code, 0);
  kill(call, SIGTERM);
  PulseServer::wait(call);
}

}  // namespace
