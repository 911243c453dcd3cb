// This desktop's facts for detection: the recording streams of the Pulse
// server, executable names from /proc and the windows of the X server.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "mu/core/unicode.h"
#include "mu/detect/detect.h"

namespace mu::detect {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One short connection per call, bounded in time.
constexpr auto kPulseBound = 1s;

struct Listing {
  std::set<std::uint32_t> monitors;               // sources that are monitors of sinks
  std::map<std::uint32_t, std::uint32_t> client_pids;  // client index to its process
  struct Stream {
    std::uint32_t source, client;
    bool corked;
  };
  std::vector<Stream> streams;
  int pending = 0;
  bool failed = false;
};

std::uint32_t pid_of(pa_proplist* props) {
  const char* pid = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!pid) return 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(pid, &end, 10);
  return end != pid && *end == 0 && v <= UINT32_MAX ? static_cast<std::uint32_t>(v) : 0;
}

class PulseRecording final : public RecordingProcesses {
 public:
  std::expected<std::vector<std::uint32_t>, std::string> list() override {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return std::unexpected("cannot make a main loop");
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "murmel-detect");
    auto done = [&] {
      if (ctx) {
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
      }
      pa_mainloop_free(loop);
    };
    if (!ctx || pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string error = ctx ? pa_strerror(pa_context_errno(ctx)) : "cannot make a context";
      done();
      return std::unexpected(error);
    }
    const auto deadline = Clock::now() + kPulseBound;
    auto step = [&]() -> bool {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0) return false;
      if (pa_mainloop_poll(loop) < 0) return false;
      return pa_mainloop_dispatch(loop) >= 0;
    };
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(ctx);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s) || !step()) {
        std::string error = PA_CONTEXT_IS_GOOD(s) ? "the sound server did not answer in time"
                                                  : pa_strerror(pa_context_errno(ctx));
        done();
        return std::unexpected(error);
      }
    }
    Listing l;
    auto track = [&](pa_operation* op) {
      if (!op) {
        l.failed = true;
        return;
      }
      ++l.pending;
      pa_operation_unref(op);
    };
    track(pa_context_get_source_info_list(
        ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* l = static_cast<Listing*>(u);
          if (eol < 0) l->failed = true;
          if (eol) {
            --l->pending;
            return;
          }
          if (i->monitor_of_sink != PA_INVALID_INDEX) l->monitors.insert(i->index);
        },
        &l));
    track(pa_context_get_client_info_list(
        ctx,
        [](pa_context*, const pa_client_info* i, int eol, void* u) {
          auto* l = static_cast<Listing*>(u);
          if (eol < 0) l->failed = true;
          if (eol) {
            --l->pending;
            return;
          }
          l->client_pids[i->index] = pid_of(i->proplist);
        },
        &l));
    track(pa_context_get_source_output_info_list(
        ctx,
        [](pa_context*, const pa_source_output_info* i, int eol, void* u) {
          auto* l = static_cast<Listing*>(u);
          if (eol < 0) l->failed = true;
          if (eol) {
            --l->pending;
            return;
          }
          l->streams.push_back({i->source, i->client, i->corked != 0});
        },
        &l));
    while (l.pending > 0 && !l.failed) {
      if (!step()) {
        done();
        return std::unexpected("the sound server did not answer in time");
      }
    }
    if (l.failed) {
      std::string error = pa_strerror(pa_context_errno(ctx));
      done();
      return std::unexpected(error);
    }
    done();
    std::vector<std::uint32_t> pids;
    for (const auto& s : l.streams) {
      if (s.corked || l.monitors.count(s.source) || s.client == PA_INVALID_INDEX) continue;
      auto it = l.client_pids.find(s.client);
      if (it != l.client_pids.end() && it->second != 0) pids.push_back(it->second);
    }
    return pids;
  }
};

class ProcNames final : public ProcessNames {
 public:
  std::optional<std::string> exe_name(std::uint32_t pid) override { return process_exe_name(pid); }
};

std::optional<unsigned long> cardinal(Display* d, Window w, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<unsigned long> v;
  if (items == 1 && format == 32) v = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return v;
}

std::string title_of(Display* d, Window w, Atom net_name, Atom utf8) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data) {
    if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  if (title.empty()) {
    XTextProperty text{};
    if (XGetWMName(d, w, &text) && text.value) {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list) {
        if (count > 0) title = list[0];
        XFreeStringList(list);
      }
      XFree(text.value);
    }
  }
  return limit_title(core::repair_utf8(title));
}

class X11Windows final : public WindowList {
 public:
  std::vector<WindowTitle> list() override {
    std::vector<WindowTitle> out;
    static std::once_flag once;
    // A window that goes away while it is read (BadWindow) must not end the
    // process, which is what Xlib's own handler does.
    std::call_once(once, [] { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); });
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    const Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Window root = DefaultRootWindow(d);
    std::vector<Window> windows;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, client_list, 0, 65536, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      if (format == 32) {
        const auto* ids = reinterpret_cast<unsigned long*>(data);
        windows.assign(ids, ids + items);
      }
      XFree(data);
    } else {
      // No window manager: the root's mapped children are the top-levels.
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d, root, &r, &parent, &children, &count) && children) {
        for (unsigned int i = 0; i < count; ++i) {
          XWindowAttributes attrs;
          if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable) {
            windows.push_back(children[i]);
          }
        }
        XFree(children);
      }
    }
    for (const Window w : windows) {
      const auto pid = cardinal(d, w, pid_atom);
      if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
      std::string title = title_of(d, w, net_name, utf8);
      if (!title.empty()) out.push_back({static_cast<std::uint32_t>(*pid), std::move(title)});
    }
    XCloseDisplay(d);
    return out;
  }
};

}  // namespace

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  std::string path = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return core::to_lower(core::repair_utf8(name));
}

DetectPlatform system_platform() {
  DetectPlatform p;
  p.recording = std::make_unique<PulseRecording>();
  p.names = std::make_unique<ProcNames>();
  p.windows = std::make_unique<X11Windows>();
  p.own_pid = static_cast<std::uint32_t>(getpid());
  return p;
}

}  // namespace mu::detect
