// Detection on a private Pulse server and a private X server: copies of pacat
// named after a meeting client and a browser record from a virtual
// microphone; the browser's window is made by the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "mu/audio/testing/pulse_server.h"
#include "mu/core/testing/eventually.h"
#include "mu/core/testing/skip.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/detect/detect.h"
#include "mu/hotkey/testing/xvfb_server.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mu::detect {
namespace {

using namespace std::chrono_literals;
using audio::testing::PulseServer;
using Clock = std::chrono::steady_clock;

struct Scene {
  core::testing::TempDir dir{"mu-detect"};
  std::unique_ptr<PulseServer> pulse;
  std::vector<pid_t> recorders;

  Scene() {
    auto server = PulseServer::start({"module-null-sink sink_name=test_out rate=16000 channels=1 norewinds=1",
                                      "module-null-sink sink_name=mic_feed rate=16000 channels=1 norewinds=1",
                                      "module-remap-source master=mic_feed.monitor source_name=test_mic"});
    if (!server) {
      ADD_FAILURE() << server.error();
      return;
    }
    pulse = std::move(*server);
  }
  ~Scene() {
    for (pid_t pid : recorders) {
      kill(pid, SIGTERM);
      PulseServer::wait(pid);
    }
  }

  // A copy of pacat under `name`, recording from `source`; its process id.
  pid_t record_as(const std::string& name, const std::string& source = "test_mic") {
    const pid_t pid = PulseServer::record_as(dir.path() / std::to_string(recorders.size()), name, source);
    if (pid > 0) recorders.push_back(pid);
    return pid;
  }
};

// Asks until the answer is `expected` or time runs out; the last answer.
std::optional<std::string> detect_until(const std::optional<std::string>& expected, DetectPlatform* p = nullptr) {
  std::optional<std::string> got;
  const auto deadline = Clock::now() + 10s;
  do {
    got = p ? detect_meeting_app(*p) : detect_meeting_app();
    if (got == expected) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  return got;
}

// Waits until the sound server has a recording stream of process `pid`, from
// any source: only then can a check that detection ignores it fail.
bool has_stream(pid_t pid) {
  const std::string mark = "application.process.id = \"" + std::to_string(pid) + "\"";
  return core::testing::eventually(
      [&] { return PulseServer::output_of({"pactl", "list", "source-outputs"}).find(mark) != std::string::npos; },
      10s, 50ms);
}

bool tools_present() { return PulseServer::available() && hotkey::testing::XvfbServer::available(); }

#define REQUIRE_TOOLS()                                                              \
  do {                                                                               \
    if (!tools_present()) MU_SKIP_UNLESS_CI("pulseaudio or Xvfb is not installed"); \
  } while (0)

TEST(SystemDetect, ARecordingMeetingClientIsSeenAndTheProgramsOwnIsNot) {
  REQUIRE_TOOLS();
  Scene s;
  ASSERT_TRUE(s.pulse);
  EXPECT_EQ(detect_meeting_app(), std::nullopt);
  // Recording what the speakers play is no call.
  const pid_t listener = s.record_as("zoom", "test_out.monitor");
  ASSERT_GT(listener, 0);
  ASSERT_TRUE(has_stream(listener)) << "the monitor's recording stream never appeared";
  EXPECT_EQ(detect_meeting_app(), std::nullopt);

  const pid_t zoom = s.record_as("zoom");
  ASSERT_GT(zoom, 0);
  EXPECT_EQ(process_exe_name(static_cast<std::uint32_t>(zoom)), "zoom");
  EXPECT_EQ(detect_until("Zoom"), "Zoom");

  // The same stream counted as the program's own is never reported.
  DetectPlatform own = system_platform();
  own.own_pid = static_cast<std::uint32_t>(zoom);
  EXPECT_EQ(detect_meeting_app(own), std::nullopt);
}

TEST(SystemDetect, ABrowserWithAMeetingWindowIsSeen) {
  REQUIRE_TOOLS();
  Scene s;
  ASSERT_TRUE(s.pulse);
  auto x = hotkey::testing::XvfbServer::start();
  ASSERT_TRUE(x.has_value()) << x.error();
  const pid_t browser = s.record_as("firefox-esr");
  ASSERT_GT(browser, 0);
  ASSERT_TRUE(has_stream(browser)) << "the browser's recording stream never appeared";

  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const Window root = DefaultRootWindow(d);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 100, 100, 0, 0, 0);
  long pid = browser;
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  const std::string title = "Meet \u2013 abc-defg-hij";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XSync(d, False);

  // Without a window manager only mapped windows count.
  EXPECT_EQ(detect_until(std::nullopt), std::nullopt);
  XMapWindow(d, w);
  XSync(d, False);
  EXPECT_EQ(detect_until("Google Meet"), "Google Meet");

  // With a window manager's list, the list is what counts.
  XUnmapWindow(d, w);
  long list[] = {static_cast<long>(w)};
  XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(list), 1);
  XSync(d, False);
  EXPECT_EQ(detect_until("Google Meet"), "Google Meet");

  // A plain page of the same browser is no call.
  const std::string inbox = "Inbox";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(inbox.data()), static_cast<int>(inbox.size()));
  XSync(d, False);
  EXPECT_EQ(detect_until(std::nullopt), std::nullopt);
  XCloseDisplay(d);
}

// The index under which the sound server lists this program's detection
// client ("Client #N" in pactl's listing), or -1 while it lists none.
int detect_client_index() {
  const std::string clients = PulseServer::output_of({"pactl", "list", "clients"});
  const auto named = clients.find("\"murmel-detect\"");
  if (named == std::string::npos) return -1;
  const auto block = clients.rfind("Client #", named);
  return block == std::string::npos ? -1 : std::atoi(clients.c_str() + block + 8);
}

TEST(SystemDetect, OnePlatformKeepsItsConnectionUntilTheServerGoes) {
  REQUIRE_TOOLS();
  DetectPlatform p = system_platform();
  {
    Scene s;
    ASSERT_TRUE(s.pulse);
    ASSERT_GT(s.record_as("zoom"), 0);
    EXPECT_EQ(detect_until("Zoom", &p), "Zoom");
    const int client = detect_client_index();
    EXPECT_GE(client, 0) << "no connection is kept";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(detect_meeting_app(p), "Zoom");
    EXPECT_EQ(detect_client_index(), client) << "a call made a new connection";
  }
  // A new server: the broken connection is replaced.
  Scene s;
  ASSERT_TRUE(s.pulse);
  ASSERT_GT(s.record_as("zoom"), 0);
  EXPECT_EQ(detect_until("Zoom", &p), "Zoom");
}

TEST(SystemDetect, NoSoundServerGivesNone) {
  REQUIRE_TOOLS();
  core::testing::TempDir dir{"mu-detect"};
  setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  const auto start = Clock::now();
  EXPECT_EQ(detect_meeting_app(), std::nullopt);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace mu::detect
