// The inserter's X11 realization against a private X server, the GTK test
// window and, for the focus probe, AT-SPI in a private session bus.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <glib.h>

#include "linux_parts.h"
#include "mu/core/testing/eventually.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/skip.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/hotkey/testing/x_keyboard.h"
#include "mu/hotkey/testing/xvfb_server.h"
#include "mu/insert/inserter.h"
#include "mu/insert/testing/desktop_session.h"
#include "mu/insert/testing/fake_platform.h"
#include "x11_clipboard.h"
#include "x11_keyboard.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// An application stopped by a test leaves libatspi's calls to it without a
// reply, and the library never frees what it kept for them. Whole stacks
// at every allocation, so that only those are let pass.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:dbind_send_and_allow_reentry\n"; }

namespace mu::insert {
namespace {

using namespace std::chrono_literals;
using core::InsertOutcome;
using Clock = std::chrono::steady_clock;

bool tools_present(std::initializer_list<const char*> tools) {
  for (const char* t : tools) {
    if (!testing::on_path(t)) return false;
  }
  return hotkey::testing::XvfbServer::available();
}

#define REQUIRE_TOOLS(...)                                                                         \
  do {                                                                                             \
    if (!tools_present({__VA_ARGS__})) MU_SKIP_UNLESS_CI("a tool of the X11 tests is missing"); \
  } while (0)

using testing::clipboard_now;
using testing::copy_with_xclip;

bool keysym_mapped(unsigned long keysym);

struct Desktop {
  core::testing::TempDir dir{"mu-insert"};
  testing::DesktopServers servers;
  std::unique_ptr<testing::TestWindow> window;

  explicit Desktop(bool accessibility = false) {
    testing::use_private_home(dir.path());
    auto started = testing::start_desktop_servers(accessibility);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    servers = std::move(*started);
    auto w = testing::TestWindow::start(MU_TEST_WINDOW);
    if (!w) {
      ADD_FAILURE() << w.error();
      return;
    }
    window = std::move(*w);
  }
  ~Desktop() {
    window.reset();  // before the bus and the display it uses
  }
  bool ready() const { return window != nullptr; }
};

// The AT-SPI focus probe, telling the end of each of its reads.
struct WatchedProbe {
  using Look = FocusProbeThread::Look;
  std::unique_ptr<FocusProbeThread> probe;
  core::Receiver<std::pair<Look, FocusInfo>> reads;

  // What the next read of `look` found, once it has ended; none after 20 s.
  std::optional<FocusInfo> ended(Look look) {
    while (auto read = reads.recv_timeout(20s)) {
      if (read->first == look) return read->second;
    }
    return std::nullopt;
  }
};
WatchedProbe watched_probe() {
  auto [ended, reads] = core::make_channel<std::pair<FocusProbeThread::Look, FocusInfo>>(std::nullopt);
  auto probe = std::make_unique<FocusProbeThread>([ended = std::move(ended)] {
    return [read = x11::make_atspi_reader(), ended](FocusProbeThread::Look look) mutable {
      const FocusInfo info = read(look);
      (void)ended.send({look, info});
      return info;
    };
  });
  return {std::move(probe), std::move(reads)};
}

// A desktop with the test window's plain entry focused, for the clipboard and key tests.
class PlainEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("xdotool", "xclip");
    desktop = std::make_unique<Desktop>();
    ASSERT_TRUE(desktop->ready());
    ASSERT_TRUE(desktop->window->focus("plain"));
  }
  std::unique_ptr<Desktop> desktop;
};

// The real keyboard and clipboard with a probe that answers as told.
struct Typist {
  testing::FakeDesktop answers;
  std::unique_ptr<WindowsInserter> inserter;

  explicit Typist(FocusInfo focus, x11::ClipboardLimits limits = {}) {
    answers.focus = focus;
    InserterPlatform p = answers.platform();
    auto keyboard = x11::X11Keyboard::open();
    auto clipboard = x11::X11Clipboard::open(limits);
    if (!keyboard || !clipboard) {
      ADD_FAILURE() << "cannot open the display";
      return;
    }
    p.keyboard = std::move(*keyboard);
    p.clipboard = std::move(*clipboard);
    p.clock = core::system_clock();
    struct Real final : Sleeper {
      void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
    };
    p.sleeper = std::make_unique<Real>();
    inserter = std::make_unique<WindowsInserter>(std::move(p));
  }
};

TEST_F(PlainEntry, PasteLandsInTheWindowAndTheClipboardIsRestoredEmpty) {
  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value()) << inserter.error().display();
  EXPECT_EQ((*inserter)->insert("hello, wörld 中文 😀"), InsertOutcome::pasted());
  EXPECT_EQ(desktop->window->wait_text("plain", "hello, wörld 中文 😀"), "hello, wörld 中文 😀");
  // Nobody owned the clipboard before: nobody owns it after.
  EXPECT_EQ(clipboard_now(), "");
}

// The plain entry focused and an inserter told that it is a terminal's, so
// that it types.
class TypedEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("xdotool");
    desk = std::make_unique<Desktop>();
    ASSERT_TRUE(desk->ready());
    ASSERT_TRUE(desk->window->focus("plain"));
    typist = std::make_unique<Typist>(FocusInfo{.password = Tristate::No, .read_only = Tristate::No, .terminal = true});
    ASSERT_TRUE(typist->inserter);
  }
  std::unique_ptr<Desktop> desk;
  std::unique_ptr<Typist> typist;
};

TEST_F(TypedEntry, TypedTextLandsInTheWindow) {
  const std::string text = "Hello, World! 1+1=2 Grüße ÿ£ 中文字 😀🎉 ~end";
  EXPECT_EQ(typist->inserter->insert(text), InsertOutcome::typed());
  EXPECT_EQ(desk->window->wait_text("plain", text), text);
  // The keycodes borrowed for typing are given back.
  typist->inserter.reset();
  EXPECT_FALSE(keysym_mapped(0x01000000ul + 0x4E2D));
  EXPECT_FALSE(keysym_mapped(0x01000000ul + 0x1F600));
}

// GTK reads Caps Lock from each key event, the spare keys' too.
TEST_F(TypedEntry, TypedTextLandsAsDictatedWhileCapsLockIsOn) {
  auto user = hotkey::testing::UserKeyboard::open();
  ASSERT_TRUE(user.has_value()) << user.error();
  (*user)->key(XK_Caps_Lock, true);
  (*user)->key(XK_Caps_Lock, false);
  ASSERT_TRUE(testing::caps_lock_locked());
  const std::string text = "Hello World ü Ü 1+1=2, Grüße ÿ中";
  EXPECT_EQ(typist->inserter->insert(text), InsertOutcome::typed());
  EXPECT_EQ(desk->window->wait_text("plain", text), text);
  EXPECT_TRUE(testing::caps_lock_locked());
}

// A new layout takes every key's symbols away, those the last dictation gave
// spare keys too; it also moves y and z.
TEST_F(TypedEntry, SymbolsOffTheLayoutAreGivenAgainAfterALayoutChange) {
  REQUIRE_TOOLS("setxkbmap");
  EXPECT_EQ(typist->inserter->insert("ÿ中"), InsertOutcome::typed());
  EXPECT_EQ(desk->window->wait_text("plain", "ÿ中"), "ÿ中");
  ASSERT_TRUE(testing::set_keyboard_layout({"-layout", "de"}));
  EXPECT_EQ(typist->inserter->insert(" yz ÿ中"), InsertOutcome::typed());
  EXPECT_EQ(desk->window->wait_text("plain", "ÿ中 yz ÿ中"), "ÿ中 yz ÿ中");
}

TEST_F(PlainEntry, AnotherClientsCopySurvivesADictation) {
  auto xclip = copy_with_xclip(desktop->dir.path(), "what the user copied");
  ASSERT_TRUE(xclip);
  {
    // xclip answers every target with its own type: what is saved is what it said.
    auto reader = x11::X11Clipboard::open();
    ASSERT_TRUE(reader.has_value());
    auto saved = (*reader)->save();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_FALSE(saved->formats.empty());
    for (const SavedFormat& f : saved->formats) {
      EXPECT_EQ(f.type, "UTF8_STRING") << f.target;
      EXPECT_EQ(std::string(f.bytes.begin(), f.bytes.end()), "what the user copied") << f.target;
    }
  }
  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value());
  EXPECT_EQ((*inserter)->insert("dictated"), InsertOutcome::pasted());
  EXPECT_EQ(desktop->window->wait_text("plain", "dictated"), "dictated");
  EXPECT_EQ(clipboard_now(), "what the user copied");
  EXPECT_NE(clipboard_now("TARGETS").find("UTF8_STRING"), std::string::npos);
  EXPECT_TRUE(xclip->ended());  // it lost the clipboard to the dictation

  // A second dictation saves the restored copy, now served by the program itself.
  EXPECT_EQ((*inserter)->insert(" again"), InsertOutcome::pasted());
  EXPECT_EQ(desktop->window->wait_text("plain", "dictated again"), "dictated again");
  EXPECT_EQ(clipboard_now(), "what the user copied");
}

TEST_F(PlainEntry, LargeCopyIsSavedAndServedInPieces) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  auto xclip = copy_with_xclip(desktop->dir.path(), big);
  ASSERT_TRUE(xclip);
  // The program's one second for the whole copy is xclip's pace on a quiet
  // machine only; the pieces are what this is about.
  Typist paster(FocusInfo{.password = Tristate::No, .read_only = Tristate::No},
                {.per_request = 5s, .in_all = 30s});
  ASSERT_TRUE(paster.inserter);
  EXPECT_EQ(paster.inserter->insert("x"), InsertOutcome::pasted());
  const std::string after = clipboard_now();
  EXPECT_EQ(after.size(), big.size());
  EXPECT_TRUE(after == big);

  // Over the limit the save fails and the clipboard stays with its owner.
  auto small = x11::X11Clipboard::open({.per_request = 5s, .in_all = 30s, .max_bytes = 1 << 20});
  ASSERT_TRUE(small.has_value());
  auto saved = (*small)->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "the clipboard holds too much to save");
}

// Whether this process's thread named `name` waits in a poll() of one
// descriptor: Xlib waiting for a reply (waiting for work, the clipboard's
// owner thread polls two).
bool waits_for_a_reply(std::string_view name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string thread;
    if (!std::getline(comm, thread) || thread != name) continue;
    std::ifstream call(task.path() / "syscall");
    long number = -1;
    std::string fds, count;
    call >> number >> fds >> count;
#ifdef SYS_poll
    if (number == SYS_poll) return count == "0x1";
#endif
    return number == SYS_ppoll && count == "0x1";
  }
  return false;
}

// A request that reaches the owner thread while it carries out a command is
// read by the command's round trip, before its reply: it waits in Xlib's
// queue, which the socket does not show, and must still be answered.
TEST(X11Clipboard, ARequestReadByACommandsRoundTripIsAnswered) {
  if (!hotkey::testing::XvfbServer::available()) MU_SKIP_UNLESS_CI("Xvfb is missing");
  auto server = hotkey::testing::XvfbServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto clipboard = x11::X11Clipboard::open();
  ASSERT_TRUE(clipboard.has_value());
  ASSERT_TRUE((*clipboard)->set_text("served"));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom property = XInternAtom(d, "MU_TEST_PASTE", False);
  ASSERT_FALSE(waits_for_a_reply("mu-clipboard"));
  // While this connection holds the server, the owner thread's round trip for
  // the command waits, and the request is put before its reply.
  XGrabServer(d);
  XSync(d, False);
  auto restored = std::async(std::launch::async, [&] {
    return (*clipboard)->restore(SavedClipboard{x11::text_formats("served"), false});
  });
  ASSERT_TRUE(core::testing::eventually([] { return waits_for_a_reply("mu-clipboard"); }, 10s, 1ms))
      << "the owner thread never sent its request";
  XConvertSelection(d, clip, utf8, property, w, CurrentTime);
  XUngrabServer(d);
  XFlush(d);
  EXPECT_EQ(restored.get(), true);

  XEvent ev;
  bool answered = false;
  for (const auto deadline = Clock::now() + 3s; !answered && Clock::now() < deadline;) {
    answered = XCheckTypedWindowEvent(d, w, SelectionNotify, &ev);
    if (!answered) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(answered) << "the request was never answered";
  ASSERT_EQ(ev.xselection.property, property);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, w, property, 0, 1024, True, AnyPropertyType, &type, &format, &items, &after, &data),
            Success);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), items), "served");
  if (data) XFree(data);
  XCloseDisplay(d);
}

TEST_F(PlainEntry, AnOwnerThatDoesNotAnswerIsBusyAndTheTextIsTyped) {
  // An owner that never reads its requests.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  auto clipboard = x11::X11Clipboard::open();
  ASSERT_TRUE(clipboard.has_value());
  const auto start = Clock::now();
  auto saved = (*clipboard)->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "the clipboard is busy");
  EXPECT_LT(Clock::now() - start, 5s);

  core::testing::LogCapture logs;
  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value());
  EXPECT_EQ((*inserter)->insert("typed"), InsertOutcome::typed());
  EXPECT_EQ(desktop->window->wait_text("plain", "typed"), "typed");
  EXPECT_EQ(XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)), w);
  auto warned = logs.find("paste failed, typing instead", kLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field_text("error"), "could not save the clipboard");
  XCloseDisplay(d);
}

TEST_F(PlainEntry, ATargetRefusedAloneIsSkipped) {
  // An owner that lists two targets and answers only one.
  std::atomic<bool> owning{false};
  // Stopped and joined however the test leaves.
  std::jthread owner([&](std::stop_token stop) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False), png = XInternAtom(d, "image/png", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    owning = true;
    while (!stop.stop_requested()) {
      if (!XPending(d)) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      XSelectionEvent reply{SelectionNotify, 0, True, d, r.requestor, r.selection, r.target, r.property, r.time};
      if (r.target == targets) {
        Atom list[] = {targets, utf8, png};
        XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
      } else if (r.target == utf8) {
        XChangeProperty(d, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>("kept"), 4);
      } else {
        reply.property = None;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    }
    XCloseDisplay(d);
  });
  ASSERT_TRUE(core::testing::eventually([&] { return owning.load(); }, 10s)) << "the other owner never took the clipboard";
  auto clipboard = x11::X11Clipboard::open();
  ASSERT_TRUE(clipboard.has_value());
  auto saved = (*clipboard)->save();
  owner.request_stop();
  owner.join();
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_EQ(saved->formats.size(), 1u);
  EXPECT_EQ(saved->formats[0].target, "UTF8_STRING");
  EXPECT_EQ(std::string(saved->formats[0].bytes.begin(), saved->formats[0].bytes.end()), "kept");
}

TEST_F(PlainEntry, APasswordManagersCopyIsNotKeptAndTheTextIsTyped) {
  // Another program's offer marked secret, as the program marks its own.
  auto manager = x11::X11Clipboard::open();
  ASSERT_TRUE(manager.has_value());
  ASSERT_TRUE((*manager)->set_text("hunter2"));
  EXPECT_EQ(clipboard_now("x-kde-passwordManagerHint"), "secret");
  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value());
  EXPECT_EQ((*inserter)->insert("note"), InsertOutcome::typed());
  EXPECT_EQ(desktop->window->wait_text("plain", "note"), "note");
  EXPECT_EQ(clipboard_now(), "hunter2");
}

TEST_F(PlainEntry, ANewerCopyDuringThePauseStays) {
  auto old_copy = copy_with_xclip(desktop->dir.path(), "old");
  auto inserter = make_system_inserter({.restore_delay = 3000ms});
  ASSERT_TRUE(inserter.has_value());
  auto done = std::async(std::launch::async, [&] { return (*inserter)->insert("p"); });
  EXPECT_EQ(desktop->window->wait_text("plain", "p"), "p");
  auto newer = copy_with_xclip(desktop->dir.path(), "newer");
  EXPECT_EQ(done.get(), InsertOutcome::pasted());
  EXPECT_EQ(clipboard_now(), "newer");
  EXPECT_FALSE(newer->ended());
}

// The paste's Ctrl+V reaches the entry as a paste however the user left the
// keyboard: a layout set up after the inserter was made, with v on another
// key or only in the first group, and the dictation shortcut still held.
TEST(X11Insert, ThePasteLandsWithTheKeyboardAsLeft) {
  REQUIRE_TOOLS("xdotool", "xclip", "setxkbmap");
  struct Case {
    const char* name;
    std::vector<std::string> layout;  // setxkbmap's arguments; none: the server's own us
    int group;
    bool holding_the_shortcut;  // Ctrl+Super, down through the whole paste
  };
  const Case cases[] = {
      {"shortcut held", {}, 0, true},
      {"dvorak", {"-layout", "us", "-variant", "dvorak"}, 0, false},
      {"russian group of us,ru", {"-layout", "us,ru"}, 1, false},
      {"russian group of us,ru, shortcut held", {"-layout", "us,ru"}, 1, true},
  };
  const std::uint32_t shortcut[] = {XK_Control_L, XK_Super_L};
  for (const Case& c : cases) {
    Desktop desk;
    ASSERT_TRUE(desk.ready());
    ASSERT_TRUE(desk.window->focus("plain"));
    auto inserter = make_system_inserter();
    ASSERT_TRUE(inserter.has_value()) << inserter.error().display();
    ASSERT_TRUE(testing::set_keyboard_layout(c.layout)) << c.name;
    ASSERT_TRUE(testing::switch_layout_group(c.group)) << c.name;
    auto user = hotkey::testing::UserKeyboard::open();
    ASSERT_TRUE(user.has_value()) << user.error();
    if (c.holding_the_shortcut) {
      for (std::uint32_t key : shortcut) (*user)->key(key, true);
    }
    EXPECT_EQ((*inserter)->insert("pasted"), InsertOutcome::pasted()) << c.name;
    EXPECT_EQ(desk.window->wait_text("plain", "pasted"), "pasted") << c.name;
    if (c.holding_the_shortcut) {
      for (std::uint32_t key : shortcut) (*user)->key(key, false);
    }
  }
}

TEST(X11Insert, AccessibilityRefusesPasswordFieldsAndKeepsReadOnlyOnTheClipboard) {
  REQUIRE_TOOLS("xdotool", "xclip", "dbus-run-session");
  Desktop desk(true);
  ASSERT_TRUE(desk.ready());
  FocusProbeThread probe(x11::make_atspi_reader);

  struct Case {
    const char* entry;
    FocusInfo expected;
  };
  const Case cases[] = {
      {"password", {Tristate::Yes, Tristate::No, false}},
      {"readonly", {Tristate::No, Tristate::Yes, false}},
      {"plain", {Tristate::No, Tristate::No, false}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(desk.window->focus(c.entry));
    // The window registers with the accessibility bus on its own time.
    std::optional<FocusInfo> got;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && (got = probe.probe(2s)) != c.expected) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got, c.expected) << c.entry;
    const auto start = Clock::now();
    got = probe.probe(2s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(got, c.expected) << c.entry << ", asked again";
    std::printf("probe of %s: %lld ms\n", c.entry, static_cast<long long>(took.count()));
  }

  auto inserter = make_system_inserter();
  ASSERT_TRUE(inserter.has_value());
  ASSERT_TRUE(desk.window->focus("password"));
  EXPECT_EQ((*inserter)->insert("secret"), InsertOutcome::blocked("password fields are never filled"));
  ASSERT_TRUE(desk.window->focus("readonly"));
  EXPECT_EQ((*inserter)->insert("look"), InsertOutcome::clipboard_only());
  EXPECT_EQ(clipboard_now(), "look");
  ASSERT_TRUE(desk.window->focus("plain"));
  EXPECT_EQ((*inserter)->insert("fine"), InsertOutcome::pasted());
  EXPECT_EQ(desk.window->wait_text("plain", "fine"), "fine");
  EXPECT_EQ(desk.window->text("password"), "");
  EXPECT_EQ(desk.window->text("readonly"), "");
}

// The inserter looks ahead as the recording ends; the focus may move before
// the text is ready. The probe then answers for the entry focused at the
// insertion, and a password field found only then is still refused.
TEST(X11Insert, AProbeAfterALookAheadAnswersForTheEntryFocusedNow) {
  REQUIRE_TOOLS("xdotool", "xclip", "dbus-run-session");
  Desktop desk(true);
  ASSERT_TRUE(desk.ready());
  const std::map<std::string, FocusInfo> info = {
      {"password", {Tristate::Yes, Tristate::No, false}},
      {"readonly", {Tristate::No, Tristate::Yes, false}},
      {"plain", {Tristate::No, Tristate::No, false}},
  };
  WatchedProbe watched = watched_probe();
  FocusProbeThread& probe = *watched.probe;
  ASSERT_TRUE(desk.window->focus("plain"));
  ASSERT_TRUE(core::testing::eventually([&] { return probe.probe(2s) == info.at("plain"); }, 20s, 100ms))
      << "the window never showed its focused entry";

  struct Case {
    const char* ahead;
    const char* now;
  };
  const Case cases[] = {
      {"plain", "password"}, {"password", "plain"},   {"plain", "readonly"},
      {"readonly", "readonly"}, {"password", "password"}, {"plain", "plain"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(desk.window->focus(c.ahead));
    probe.look_ahead();
    ASSERT_TRUE(watched.ended(FocusProbeThread::Look::Ahead)) << "the look-ahead did not end";
    ASSERT_TRUE(desk.window->focus(c.now));
    EXPECT_EQ(probe.probe(2s), info.at(c.now)) << c.ahead << " then " << c.now;
  }

  WatchedProbe inserters = watched_probe();
  auto inserter = x11::make_system_inserter_with(std::move(inserters.probe));
  ASSERT_TRUE(inserter.has_value());
  ASSERT_TRUE(desk.window->focus("plain"));
  (*inserter)->prepare();
  ASSERT_TRUE(inserters.ended(FocusProbeThread::Look::Ahead)) << "the look-ahead did not end";
  ASSERT_TRUE(desk.window->focus("password"));
  EXPECT_EQ((*inserter)->insert("secret"), InsertOutcome::blocked("password fields are never filled"));
  ASSERT_TRUE(desk.window->focus("plain"));
  (*inserter)->prepare();
  EXPECT_EQ((*inserter)->insert("fine"), InsertOutcome::pasted());
  EXPECT_EQ(desk.window->wait_text("plain", "fine"), "fine");
  EXPECT_EQ(desk.window->text("password"), "");
}

// The look-ahead found the entry as the recording began; at the insertion its
// application answers nothing in time (stopped here, as slow as that on a
// busy machine). What the look-ahead found stands: the password field is
// still refused, the read-only entry still gets the clipboard only. A call
// into a stopped application outlasts its time limit (the library waits for
// the reply in several turns of that limit), so the read again comes after
// the inserter's wait, and the reader's own answer is asked for too.
TEST(X11Insert, TheLookAheadsVerdictStandsWhenTheApplicationStopsAnswering) {
  REQUIRE_TOOLS("xdotool", "xclip", "dbus-run-session");
  Desktop desk(true);
  ASSERT_TRUE(desk.ready());
  using Look = FocusProbeThread::Look;
  WatchedProbe watched = watched_probe(), inserters = watched_probe();
  FocusProbeThread& probe = *watched.probe;
  auto inserter = x11::make_system_inserter_with(std::move(inserters.probe));
  ASSERT_TRUE(inserter.has_value());
  // The window registers with the accessibility bus on its own time.
  const auto ahead_finds = [](const auto& look_ahead, WatchedProbe& reads, const FocusInfo& expected) {
    return core::testing::eventually(
        [&] {
          look_ahead();
          return reads.ended(Look::Ahead) == expected;
        },
        20s, 100ms);
  };
  const pid_t window = desk.window->pid();

  struct Case {
    const char* entry;
    FocusInfo found;
    InsertOutcome outcome;
  };
  const Case cases[] = {
      {"password", {Tristate::Yes, Tristate::No, false}, InsertOutcome::blocked("password fields are never filled")},
      {"readonly", {Tristate::No, Tristate::Yes, false}, InsertOutcome::clipboard_only()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(desk.window->focus(c.entry));
    ASSERT_TRUE(ahead_finds([&] { (*inserter)->prepare(); }, inserters, c.found)) << c.entry;
    ASSERT_EQ(kill(window, SIGSTOP), 0);
    const auto outcome = (*inserter)->insert("dictated");
    // The library takes one thread at a time: the other probe waits for this read to end.
    const bool read_ended = inserters.ended(Look::Again).has_value();
    kill(window, SIGCONT);
    EXPECT_EQ(outcome, c.outcome) << c.entry;
    ASSERT_TRUE(read_ended) << c.entry;

    ASSERT_TRUE(ahead_finds([&] { probe.look_ahead(); }, watched, c.found)) << c.entry;
    ASSERT_EQ(kill(window, SIGSTOP), 0);
    const auto answer = probe.probe(20s);
    kill(window, SIGCONT);
    EXPECT_EQ(answer, c.found) << c.entry << ", the reader's own answer";
  }
}

// Early in a login the accessibility bus may not be there yet, or be named
// before it answers. Password fields go unrecognised until then (said once),
// and a later read sets AT-SPI up and finds them.
TEST(X11Insert, PasswordFieldsAreRecognisedOnceTheAccessibilityBusComesUp) {
  REQUIRE_TOOLS("xdotool", "dbus-daemon");
  // The library's set-up stays with the process: the case runs alone in a child.
  if (!testing::in_child_test()) {
    EXPECT_EQ(testing::run_test_in_child(), "");
    return;
  }
  core::testing::TempDir dir{"mu-insert"};
  testing::use_private_home(dir.path());
  auto servers = testing::start_desktop_servers(false);
  ASSERT_TRUE(servers.has_value()) << servers.error();
  const auto socket = dir.path() / "runtime" / "bus";
  core::testing::LogCapture logs;
  FocusProbeThread probe(x11::make_atspi_reader);
  EXPECT_EQ(probe.probe(5s), FocusInfo{});

  {
    // A socket that nobody listens on: the library's set-up fails.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  EXPECT_EQ(probe.probe(5s), FocusInfo{});

  std::filesystem::remove(socket);
  auto bus = testing::start_session_bus_at(socket);
  ASSERT_TRUE(bus.has_value()) << bus.error();
  auto window = testing::TestWindow::start(MU_TEST_WINDOW);
  ASSERT_TRUE(window.has_value()) << window.error();
  ASSERT_TRUE((*window)->focus("password"));
  const FocusInfo password{Tristate::Yes, Tristate::No, false};
  EXPECT_TRUE(core::testing::eventually([&] { return probe.probe(5s) == password; }, 20s, 100ms))
      << "the password field was never found";
  EXPECT_EQ(logs.find("password fields cannot be recognised until the accessibility bus is there", kLogTarget).size(),
            1u);
  window->reset();  // before the bus it uses
  testing::child_test_ended();
}

// While another client holds the keyboard (the dictation shortcut's grab) the
// window takes the focus from its element, and gives it back once it has seen
// the grab end: on a busy machine after the text is ready. The probe waits for
// that instead of taking the password field for undetermined.
TEST(X11Insert, APasswordFieldIsFoundOnceItsWindowTakesTheFocusBackAfterAGrab) {
  REQUIRE_TOOLS("xdotool", "xclip", "dbus-run-session");
  Desktop desk(true);
  ASSERT_TRUE(desk.ready());
  const FocusInfo password{Tristate::Yes, Tristate::No, false};
  const auto probe_until = [](FocusProbeThread& probe, const FocusInfo& expected) {
    return core::testing::eventually([&] { return probe.probe(30s) == expected; }, 20s, 100ms);
  };
  ASSERT_TRUE(desk.window->focus("password"));
  {
    FocusProbeThread quick(x11::make_atspi_reader);
    ASSERT_TRUE(probe_until(quick, password)) << "the window never showed its focused password field";
  }

  std::unique_ptr<Display, int (*)(Display*)> grabber(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(XGrabKeyboard(grabber.get(), DefaultRootWindow(grabber.get()), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XSync(grabber.get(), False);
  {
    FocusProbeThread quick(x11::make_atspi_reader);
    ASSERT_TRUE(probe_until(quick, FocusInfo{})) << "the window kept its focus under the grab";
  }

  FocusProbeThread patient([] { return x11::make_atspi_reader_within(20s); });
  std::jthread ungrab([&] {
    std::this_thread::sleep_for(500ms);
    XUngrabKeyboard(grabber.get(), CurrentTime);
    XSync(grabber.get(), False);
  });
  EXPECT_EQ(patient.probe(30s), password);
}

// The processes at the other end of this process's sockets, by descriptor.
std::map<int, pid_t> socket_peers() {
  std::map<int, pid_t> peers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::stoi(entry.path().filename().string());
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) peers[fd] = peer.pid;
  }
  return peers;
}

// The descriptors a thread running the default main context polls.
std::vector<int> polled_by_the_default_main_context() {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) return {};
  gint priority = 0, timeout = 0;
  g_main_context_prepare(context, &priority);
  std::vector<GPollFD> polled(64);
  const gint count = g_main_context_query(context, priority, &timeout, polled.data(), static_cast<gint>(polled.size()));
  polled.resize(std::min<std::size_t>(static_cast<std::size_t>(count), polled.size()));
  if (g_main_context_check(context, priority, polled.data(), static_cast<gint>(polled.size()))) {
    g_main_context_dispatch(context);
  }
  g_main_context_release(context);
  std::vector<int> fds;
  for (const GPollFD& p : polled) fds.push_back(p.fd);
  return fds;
}

// The program's GTK thread runs the default main context beside the probe.
// Once the window has given the probe a connection of its own, that thread
// must leave the window's answers to the probe: one it took left the probe
// waiting out its whole time, and the password field undetermined. So the
// default main context never polls that connection.
TEST(X11Insert, TheWindowsOwnConnectionIsLeftToTheProbeNotToTheDefaultMainContext) {
  REQUIRE_TOOLS("xdotool", "xclip", "dbus-run-session");
  Desktop desk(true);
  ASSERT_TRUE(desk.ready());
  const FocusInfo password{Tristate::Yes, Tristate::No, false};
  const pid_t window = desk.window->pid();
  const auto window_connections = [&] {
    std::vector<int> fds;
    for (const auto& [fd, peer] : socket_peers()) {
      if (peer == window) fds.push_back(fd);
    }
    return fds;
  };
  ASSERT_TRUE(desk.window->focus("password"));
  FocusProbeThread probe(x11::make_atspi_reader);
  ASSERT_TRUE(core::testing::eventually([&] { return probe.probe(2s) == password && !window_connections().empty(); },
                                        20s, 100ms))
      << "the window never showed its focused password field on a connection of its own";

  const std::vector<int> polled = polled_by_the_default_main_context();
  ASSERT_FALSE(polled.empty()) << "not even the accessibility bus is polled there";
  for (const int fd : window_connections()) {
    EXPECT_EQ(std::count(polled.begin(), polled.end(), fd), 0) << "the window's connection " << fd;
  }
}

bool keysym_mapped(unsigned long keysym) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  bool found = false;
  for (int i = 0; syms && i < (max_code - min_code + 1) * per_code; ++i) found = found || syms[i] == keysym;
  if (syms) XFree(syms);
  XCloseDisplay(d);
  return found;
}

}  // namespace
}  // namespace mu::insert
