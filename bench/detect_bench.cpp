// detect_meeting_app on a private Pulse server with 10 recording clients (one
// a browser copy, none a meeting) and an X server with 100 windows of that
// browser, none a meeting page: the slowest road. The floor is a bare libpulse
// connection that lists the source outputs, on the same server in the same run.

#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "mu/audio/testing/pulse_server.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/detect/detect.h"
#include "mu/hotkey/testing/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using Clock = std::chrono::steady_clock;
using mu::audio::testing::PulseServer;

namespace {

// Connects, lists the source outputs, disconnects; how many there were.
int bare_listing() {
  // A pa_mainloop has no thread of its own: the connection moves on only inside the
  // pa_mainloop_iterate calls below, each blocking until there is something to handle.
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "bench");
  pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  while (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    // A failed or terminated context never becomes ready, so waiting on would not end. The -1 is
    // below 10, so main's wait for the recorders simply asks again.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return -1;
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  // The callback writes here through a pointer to this stack frame, so the function must not
  // return before done is set.
  struct Count {
    int n = 0;
    bool done = false;
  } count;
  pa_operation* op = pa_context_get_source_output_info_list(
      ctx,
      [](pa_context*, const pa_source_output_info*, int eol, void* u) {
        auto* c = static_cast<Count*>(u);
        // The closing call, at the end of the list or on an error, carries no entry and must not
        // be counted.
        if (eol) c->done = true;
        else ++c->n;
      },
      &count);
  while (!count.done) pa_mainloop_iterate(loop, 1, nullptr);
  // Teardown runs from user to used: the context works through the loop's API, so the loop is
  // freed last.
  pa_operation_unref(op);
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return count.n;
}

// Times each call on its own and takes the upper middle of the sorted times: with 60 runs that is
// t[30], the 31st smallest, so a few slow outliers do not move it.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  mu::core::testing::TempDir dir("mu-detect-bench");
  // The order matters: the remap source names mic_feed.monitor as its master, which exists only
  // once the null sink is loaded.
  auto pulse = PulseServer::start({"module-null-sink sink_name=mic_feed rate=16000 channels=1 norewinds=1",
                                   "module-remap-source master=mic_feed.monitor source_name=test_mic"});
  if (!pulse) {
    std::fprintf(stderr, "%s\n", pulse.error().c_str());
    return 1;
  }
  auto x = mu::hotkey::testing::XvfbServer::start();
  if (!x) return 1;

  std::vector<pid_t> recorders;
  for (int i = 0; i < 10; ++i) {
    // Client 9 carries the browser's name; its pid is the one every window below claims.
    recorders.push_back(PulseServer::record_as(dir.path() / std::to_string(i),
                                               i == 9 ? "firefox-esr" : "recorder" + std::to_string(i), "test_mic"));
  }
  while (bare_listing() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  Display* d = XOpenDisplay(nullptr);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<long> ids;
  for (int i = 0; i < 100; ++i) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, hence
    // the type here and in ids.
    long pid = recorders[9];
    XChangeProperty(d, w, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    const std::string title = "Page " + std::to_string(i) + " - Mozilla Firefox";
    XChangeProperty(d, w, name_atom, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    ids.push_back(static_cast<long>(w));
  }
  // A window manager normally keeps this root list; here the benchmark writes it itself, from
  // windows it never maps.
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  // Xlib buffers requests. The round trip makes the server handle them all before another
  // connection looks for the windows.
  XSync(d, False);

  // An untimed first call that checks the setup; a match is reported but does not stop the run.
  if (mu::detect::detect_meeting_app()) std::fprintf(stderr, "unexpected meeting\n");
  constexpr int kRuns = 60;
  const double floor = median_ms(kRuns, [] { bare_listing(); });
  const double detect = median_ms(kRuns, [] { mu::detect::detect_meeting_app(); });
  // Built once outside the timing, so the two figures below cover the list() calls alone.
  auto parts = mu::detect::system_platform();
  const double sessions = median_ms(kRuns, [&] { (void)parts.recording->list(); });
  const double windows = median_ms(kRuns, [&] { (void)parts.windows->list(); });
  std::printf("its parts: recording clients %.2f ms, window list %.2f ms\n", sessions, windows);
  std::printf("bare source-output listing: %.2f ms (median of %d)\n", floor, kRuns);
  std::printf("detect_meeting_app, 10 recording clients, 100 windows: %.2f ms (median of %d)\n", detect, kRuns);
  // With a floor of 4 ms and a detection of 6 ms this prints 1.50. The goals are only printed; the
  // exit status does not depend on them.
  std::printf("ratio: %.2f (goal at most 2, and under 20 ms a call)\n", detect / floor);

  XCloseDisplay(d);
  for (pid_t pid : recorders) {
    kill(pid, SIGTERM);
    PulseServer::wait(pid);
  }
  return 0;
}
