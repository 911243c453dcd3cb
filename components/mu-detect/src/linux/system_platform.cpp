// This desktop's facts for detection: the recording streams of the Pulse
// server, executable names from /proc and the windows of the X server (over
// xcb, whose errors come back as values rather than through a global handler).

#include <pulse/pulseaudio.h>
#include <xcb/xcb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

#include "mu/core/unicode.h"
#include "mu/detect/detect.h"

namespace mu::detect {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What one connection or listing may take.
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

void take_source(Listing& l, const pa_source_info& i) {
  if (i.monitor_of_sink != PA_INVALID_INDEX) l.monitors.insert(i.index);
}
void take_client(Listing& l, const pa_client_info& i) { l.client_pids[i.index] = pid_of(i.proplist); }
void take_stream(Listing& l, const pa_source_output_info& i) {
  l.streams.push_back({i.source, i.client, i.corked != 0});
}

// One list callback: an item, or the end of the list (eol < 0: it failed).
template <class Info, void (*Take)(Listing&, const Info&)>
void on_item(pa_context*, const Info* i, int eol, void* u) {
  auto* l = static_cast<Listing*>(u);
  if (eol < 0) l->failed = true;
  if (eol) {
    --l->pending;
    return;
  }
  Take(*l, *i);
}

// One connection, kept from call to call: detection asks every few seconds,
// and a new client each time costs the sound server and this process far more
// than the listing. A connection found broken is replaced at the next call.
class PulseRecording final : public RecordingProcesses {
 public:
  ~PulseRecording() override { disconnect(); }

  std::expected<std::vector<std::uint32_t>, std::string> list() override {
    if (!usable()) {
      disconnect();
      if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    }
    const auto deadline = Clock::now() + kPulseBound;
    Listing l;
    // Mostly nothing records: the sources and clients are asked for only when
    // a stream might count.
    if (auto done = finish(l, {pa_context_get_source_output_info_list(
                                  ctx_, on_item<pa_source_output_info, take_stream>, &l)},
                           deadline);
        !done) {
      return std::unexpected(done.error());
    }
    const bool live = std::any_of(l.streams.begin(), l.streams.end(),
                                  [](const Listing::Stream& s) { return !s.corked && s.client != PA_INVALID_INDEX; });
    if (!live) return std::vector<std::uint32_t>{};
    if (auto done = finish(l,
                           {pa_context_get_source_info_list(ctx_, on_item<pa_source_info, take_source>, &l),
                            pa_context_get_client_info_list(ctx_, on_item<pa_client_info, take_client>, &l)},
                           deadline);
        !done) {
      return std::unexpected(done.error());
    }
    std::vector<std::uint32_t> pids;
    for (const auto& s : l.streams) {
      if (s.corked || l.monitors.count(s.source) || s.client == PA_INVALID_INDEX) continue;
      auto it = l.client_pids.find(s.client);
      if (it != l.client_pids.end() && it->second != 0) pids.push_back(it->second);
    }
    return pids;
  }

 private:
  // Whether the kept connection is still up; what the server sent since the
  // last call (its hang-up among it) is taken in first, without waiting.
  bool usable() {
    if (!ctx_) return false;
    while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
    }
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  // Waits for the lists asked for. A failure drops the connection, with the
  // callbacks it still owes, which point at `l`.
  std::expected<void, std::string> finish(Listing& l, std::initializer_list<pa_operation*> ops,
                                          Clock::time_point deadline) {
    for (pa_operation* op : ops) {
      if (!op) {
        l.failed = true;
        continue;
      }
      ++l.pending;
      pa_operation_unref(op);
    }
    while (l.pending > 0 && !l.failed) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || !step(deadline)) {
        disconnect();
        return std::unexpected("the sound server did not answer in time");
      }
    }
    if (l.failed) {
      std::string error = pa_strerror(pa_context_errno(ctx_));
      disconnect();
      return std::unexpected(error);
    }
    return {};
  }

  // One round of the main loop, waiting at most until the deadline.
  bool step(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  std::expected<void, std::string> connect() {
    loop_ = pa_mainloop_new();
    if (!loop_) return std::unexpected("cannot make a main loop");
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "murmel-detect");
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string error = ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "cannot make a context";
      disconnect();
      return std::unexpected(error);
    }
    const auto deadline = Clock::now() + kPulseBound;
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(s) || !step(deadline)) {
        std::string error = PA_CONTEXT_IS_GOOD(s) ? "the sound server did not answer in time"
                                                  : pa_strerror(pa_context_errno(ctx_));
        disconnect();
        return std::unexpected(error);
      }
    }
  }

  void disconnect() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_) pa_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

class ProcNames final : public ProcessNames {
 public:
  std::optional<std::string> exe_name(std::uint32_t pid) override { return process_exe_name(pid); }
};

// Replies are collected after every request is sent, so a list of a hundred
// windows costs a few round trips rather than hundreds.
template <class Reply>
using XcbPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
XcbPtr<Reply> own(Reply* r) {
  return XcbPtr<Reply>(r, &std::free);
}

std::string property_text(xcb_get_property_reply_t* r, xcb_atom_t utf8) {
  if (!r || r->format != 8) return {};
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(r));
  const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r));
  if (r->type == utf8) return core::repair_utf8(std::string_view(bytes, n));
  // STRING is Latin-1.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) core::append_utf8(out, static_cast<unsigned char>(bytes[i]));
  return out;
}

class X11Windows final : public WindowList {
 public:
  std::vector<WindowTitle> list() override {
    std::vector<WindowTitle> out;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return out;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"};
    xcb_intern_atom_cookie_t atom_cookies[4];
    for (int i = 0; i < 4; ++i) {
      atom_cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    }
    xcb_atom_t atoms[4] = {};
    for (int i = 0; i < 4; ++i) {
      auto r = own(xcb_intern_atom_reply(c, atom_cookies[i], nullptr));
      atoms[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    const xcb_atom_t client_list = atoms[0], pid_atom = atoms[1], net_name = atoms[2], utf8 = atoms[3];

    std::vector<xcb_window_t> windows;
    auto listed = own(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, client_list, XCB_ATOM_WINDOW, 0, 65536), nullptr));
    if (listed && listed->type == XCB_ATOM_WINDOW && listed->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(listed.get()));
      windows.assign(ids, ids + xcb_get_property_value_length(listed.get()) / 4);
    } else {
      // No window manager: the root's mapped children are the top-levels.
      auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
      if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
        for (int i = 0; i < n; ++i) {
          auto a = own(xcb_get_window_attributes_reply(c, cookies[i], nullptr));
          if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) windows.push_back(children[i]);
        }
      }
    }

    struct Asked {
      xcb_get_property_cookie_t pid, net_name, name;
    };
    std::vector<Asked> asked;
    for (const xcb_window_t w : windows) {
      asked.push_back({xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1),
                       xcb_get_property(c, 0, w, net_name, utf8, 0, 1024),
                       xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024)});
    }
    for (const Asked& a : asked) {
      // A window that went away answers with an error, which is only a missing reply here.
      auto pid = own(xcb_get_property_reply(c, a.pid, nullptr));
      auto net = own(xcb_get_property_reply(c, a.net_name, nullptr));
      auto plain = own(xcb_get_property_reply(c, a.name, nullptr));
      if (!pid || pid->format != 32 || xcb_get_property_value_length(pid.get()) != 4) continue;
      const std::uint32_t id = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
      if (id == 0) continue;
      std::string title = property_text(net.get(), utf8);
      if (title.empty()) title = property_text(plain.get(), utf8);
      if (!title.empty()) out.push_back({id, limit_title(title)});
    }
    xcb_disconnect(c);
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
