/*
 * Runs the program's windows on GTK, each showing one embedded page in a WebKitGTK view, together
 * with a tray icon and a lock that allows one instance per data folder. GTK objects are touched on
 * the UI thread alone, so the public methods either run there at once or post a task to its loop
 * and, where an answer is needed, wait for it with a time limit. Pages send commands through
 * script messages and get their answer as a promise; events go to them as script calls. When the
 * shared web process ends, the pages are reloaded with growing pauses.
 */
#include "gtk_desktop.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "mu/core/log.h"
#include "murmel/page_message.h"

namespace murmel::gtk {

// Looks for a DRM render node such as "renderD128". A missing or unreadable folder gives an empty
// loop and so false.
bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

namespace {

namespace log = mu::core::log;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "murmel::gtk";
constexpr std::chrono::milliseconds kAnswerWait = 2s;
constexpr std::chrono::milliseconds kPageWait = 5s;
constexpr double kMemoryPollSeconds = 300;  // the web processes' memory checks
// Pages whose process ended are reloaded at once; when it ends again within
// kSteadyPage of that reload, the next reload waits kFirstRetry, then twice as
// long each time, at most kLongestRetry: a page that ends its process at every
// load costs one process start a minute, not a loop.
constexpr std::chrono::milliseconds kSteadyPage = 60s;
constexpr std::chrono::milliseconds kFirstRetry = 1s;
constexpr std::chrono::milliseconds kLongestRetry = 60s;

// The event and its JSON text arrive as the function's arguments, so that no
// payload ever becomes script source.
constexpr const char* kEventScript =
    "window.dispatchEvent(new CustomEvent(\"mu-event\", {detail: {event: name, payload: JSON.parse(json)}}));";

// Settles once the document's load event has passed: WebKit reports a load
// finished while the page's module scripts have yet to run.
constexpr const char* kLoadEventScript =
    "if (document.readyState !== \"complete\") await new Promise((r) => addEventListener(\"load\", r, {once: true}));";

// Marks the page of a transparent window on a screen without a compositor.
constexpr const char* kOpaqueScript = "document.documentElement.dataset.surface = \"opaque\";";
// The small windows' pill (--mu-ink of the pages), until the page paints.
constexpr GdkRGBA kSmallWindowSurface{0x1a / 255.0, 0x1a / 255.0, 0x1a / 255.0, 1};

// Carries a function through GLib's untyped user data. free_task is the source's destroy
// notification, so the function is freed after it ran and also when its source is removed before
// running.
struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer data) {
  // An exception must not pass through GLib's C frames, so whatever a task throws ends here and
  // the loop goes on.
  try {
    static_cast<Task*>(data)->fn();
  } catch (const std::exception& e) {
    log::error(kTarget, "a task on the UI thread failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "a task on the UI thread failed");
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

bool has_gpu() {
  // Looked up once; a device that appears later is not noticed until the next start.
  static const bool found = has_render_node("/dev/dri");
  return found;
}

// The source's id.
guint post_task(std::uint32_t ms, std::function<void()> fn) {
  auto* task = new Task{std::move(fn)};
  // Idle sources normally rank below other events; the default priority keeps posted work from
  // waiting behind a busy loop.
  if (ms == 0) return g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, free_task);
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_task, task, free_task);
}

// The loop's thread owns the default context only while the loop runs. Before run() and after its
// loop has ended no thread counts as the UI thread, and on_ui then queues.
bool ui_thread() { return g_main_context_is_owner(g_main_context_default()); }

// On the UI thread now, else later.
void on_ui(std::function<void()> fn) {
  if (ui_thread()) {
    fn();
  } else {
    post_task(0, std::move(fn));
  }
}

bool own_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  // The character after the origin must be a slash. A bare prefix test would also accept a longer
  // host name that merely begins with the same text.
  return u == kOrigin || (u.starts_with(kOrigin) && u.size() > kOrigin.size() && u[kOrigin.size()] == '/');
}

// The address of one of the program's pages ("prompt.html?app=Zoom").
std::string page_address(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(page);
}

const char* ending_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended by the program";
  }
  return "unknown";
}

// Takes ownership of a string allocated by GLib and frees it; null gives an empty string.
std::string take_string(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

// One window with its view and message manager. The map in Impl owns it, while the signal handlers
// get a plain pointer to it, which is why destroy() disconnects them before the last reference
// goes. The `content` reference is the program's own; the view belongs to the window it was added
// to.
struct Window {
  std::string label;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WindowEventHandler handler;
  bool loaded = false;
  // Its web process ended: no events reach it until its page loaded again.
  bool ended = false;
  // Set from the start of a reload until the page's load event has passed; events are withheld
  // meanwhile, as the page's scripts may not listen yet.
  bool reloading = false;
  bool minimized = false;
  // The last position told to the handler, kept so that repeated reports of the same place are
  // dropped.
  std::optional<PhysicalPosition> position;
  GtkDesktop::Impl* impl = nullptr;
};

namespace {

// One page's promise. Settled once on the UI thread; dropped when its window
// went meanwhile.
struct ReplyCore {
  // Both pointers hold a reference taken in make_reply and given back at the end of deliver().
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::weak_ptr<Window> window;
  bool delivered = false;

  // Must run on the UI thread, once for each core, because it also releases the two references.
  // With the window gone it only releases them and the page is told nothing.
  void deliver(bool ok, const std::string& payload) {
    if (delivered) return;
    delivered = true;
    if (!window.expired()) {
      if (ok) {
        JSCValue* value = jsc_value_new_from_json(context, payload.c_str());
        // Text that is not JSON leaves an exception in the page's context. It is cleared, so that
        // it does not spoil a later call, and the page gets an error in place of a value.
        if (value && !jsc_context_get_exception(context)) {
          webkit_script_message_reply_return_value(reply, value);
        } else {
          jsc_context_clear_exception(context);
          webkit_script_message_reply_return_error_message(reply, "the reply is not valid JSON");
        }
        if (value) g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, payload.c_str());
      }
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Held by the Reply's settle function: a Reply dropped unsettled rejects.
struct PendingReply {
  std::shared_ptr<ReplyCore> core;
  // Atomic because a reply may be settled from any thread while another copy is settled or dropped
  // elsewhere; exchange lets exactly one of them through.
  std::atomic<bool> settled{false};

  void settle(bool ok, std::string payload) {
    if (settled.exchange(true)) return;
    // The task captures the core and not `this`: when called from the destructor, the PendingReply
    // is gone before a queued task runs.
    on_ui([core = core, ok, payload = std::move(payload)] { core->deliver(ok, payload); });
  }
  ~PendingReply() { settle(false, "no reply"); }
};

// Takes its own references to the reply and the script context, as both are needed after the
// signal handler has returned. The settle function inside the Reply is the only owner of the
// PendingReply, so when the last copy is dropped the destructor rejects the page's promise.
Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* message, const std::shared_ptr<Window>& window) {
  auto core = std::make_shared<ReplyCore>();
  core->reply = webkit_script_message_reply_ref(reply);
  core->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  core->window = window;
  auto pending = std::make_shared<PendingReply>();
  pending->core = std::move(core);
  return Reply([pending](bool ok, std::string payload) { pending->settle(ok, std::move(payload)); });
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  // A property of another type counts as absent; a number is not turned into text.
  if (value && jsc_value_is_string(value)) out = take_string(jsc_value_to_string(value));
  if (value) g_object_unref(value);
  return out;
}

bool plain_object(JSCValue* value) {
  return value && jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value);
}

// GDK reports logical pixels, and the rest of the shell uses physical ones. At scale 2, a 1920 by
// 1080 monitor at x 1920 becomes 3840 by 2160 at x 3840. Negative sizes are raised to 0 before the
// change to unsigned, where they would turn huge.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  GdkRectangle w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const int s = gdk_monitor_get_scale_factor(m);
  auto rect = [s](const GdkRectangle& r) {
    return Rect{{r.x * s, r.y * s},
                {static_cast<std::uint32_t>(std::max(0, r.width * s)), static_cast<std::uint32_t>(std::max(0, r.height * s))}};
  };
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", rect(g), rect(w), static_cast<double>(s)};
}

}  // namespace

// The state behind GtkDesktop. It is shared because queued tasks hold a reference to it, which
// keeps the plain pointers they also carry valid when the GtkDesktop itself goes first.
struct GtkDesktop::Impl : std::enable_shared_from_this<GtkDesktop::Impl> {
  GtkDesktopOptions options;
  // True while the loop can answer; other threads are refused at once outside that time and need
  // not wait for the limit.
  std::atomic<bool> running{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};

  std::mutex mutex;  // guards the handlers below until run() reads them
  InvokeHandler invoke;
  SecondInstanceHandler second_instance;
  PageReloadedHandler page_reloaded;

  // UI thread only from here on.
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  DesktopConfig config;
  std::function<void()> started;
  bool activated = false;
  // Kept open as long as the instance runs, since closing it gives up the lock.
  int lock_fd = -1;
  AppIndicator* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  TrayHandlers tray_handlers;
  guint reload_source = 0;  // the reload of the pages whose process ended
  int quick_endings = 0;    // endings in a row, each soon after the reload before
  std::optional<std::chrono::steady_clock::time_point> reloaded_at;

  std::shared_ptr<Window> find(std::string_view label) {
    // The map's transparent comparison finds a string_view without building a string.
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // Answers from the UI thread: inline there, else posted and waited for.
  template <class T>
  Answer<T> ask(std::function<Answer<T>()> fn, std::chrono::milliseconds wait = kAnswerWait) {
    // Waiting for a task posted to one's own loop would never end, so on the UI thread the
    // function runs directly.
    if (ui_thread()) return fn();
    if (!running) return std::unexpected("the desktop is not running");
    // Shared with the task, so an answer that comes after the time limit still has a place to go.
    // The limit ends only the wait: the request stays queued and may yet be carried out.
    auto promise = std::make_shared<std::promise<Answer<T>>>();
    auto future = promise->get_future();
    post_task(0, [promise, fn = std::move(fn), self = shared_from_this()] { promise->set_value(fn()); });
    if (future.wait_for(wait) != std::future_status::ready) return std::unexpected("the desktop did not answer in time");
    return future.get();
  }

  // Requests that answer nothing: inline on the UI thread, else queued.
  Status tell(std::function<Status()> fn) {
    // From another thread an empty status means that the request was queued. An error found later,
    // such as an unknown label, is dropped.
    if (ui_thread()) return fn();
    post_task(0, [fn = std::move(fn), self = shared_from_this()] { (void)fn(); });
    return {};
  }

  // The label is looked up when the task runs and not when it is posted, so a window destroyed in
  // between is reported as missing and no stale pointer is used.
  Status with_window(std::string_view label, std::function<Status(Window&)> fn) {
    return tell([this, label = std::string(label), fn = std::move(fn)]() -> Status {
      auto w = find(label);
      if (!w) return std::unexpected("no window labelled " + label);
      return fn(*w);
    });
  }

  // Like with_window, but waits for the result, so an unknown label reaches the caller from any
  // thread.
  template <class T>
  Answer<T> ask_window(std::string_view label, std::function<Answer<T>(Window&)> fn) {
    return ask<T>([this, label = std::string(label), fn = std::move(fn)]() -> Answer<T> {
      auto w = find(label);
      if (!w) return std::unexpected("no window labelled " + label);
      return fn(*w);
    });
  }

  bool make_context();
  void load_default_icon();
  Status build(const WindowSpec& spec);
  void destroy(std::string_view label);
  void request_close(std::string_view label);
  void emit_to(Window& w, const std::string& event, const std::string& json);
  void process_ended(WebKitWebProcessTerminationReason reason);
  void reload_ended_pages();
  void when_page_ready(Window& w);
  void reloaded(Window& w);
  Status make_tray(const TraySpec& spec, TrayHandlers handlers);
  std::optional<std::filesystem::path> write_icon_folder();
  bool take_lock();
  void teardown();
};

namespace {

using Impl = GtkDesktop::Impl;

// Answers requests for the program's own address scheme from the embedded assets. Every path
// through it finishes the request, with a response or an error.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = *static_cast<Impl*>(data);
  auto fail = [request](const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return fail("not a valid address");
  const char* host = g_uri_get_host(uri);
  // Copied, and the host compared, before the parsed address is released, because both point into
  // it.
  const std::string path = g_uri_get_path(uri);
  const bool ours = host && std::string_view(host) == "app";
  g_uri_unref(uri);
  if (!ours) return fail("unknown origin");
  // Unknown paths get the front page, so this fails only for a table that has none.
  const Asset* asset = resolve_asset(s.options.assets, path);
  if (!asset) return fail("no such page");

  // The stream reads the embedded bytes in place and is given no function to free them, so the
  // asset table must outlive the responses.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Taken from the asset found and not from the request: "/prompt" served by "/prompt.html" needs
  // the type of a page.
  const std::string type(mime_type(asset->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Hands the headers over to the response, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Returning TRUE tells WebKit that the decision is made; FALSE leaves it to WebKit's default.
// Requests for a new window are refused whatever their address, and navigations go ahead only
// within the program's own origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!own_uri(uri)) {
      log::warn(kTarget, "navigation refused", {{"uri", uri ? uri : ""}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    // An ordinary load needs no more than the flag; after a reload the page must also run its
    // scripts before it counts as back.
    if (w->reloading) w->impl->when_page_ready(*w);
  }
}

// Emitted by every view the process ran, one after another.
void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The flags are set before process_ended() is asked for a reload. Each view marks its own
  // window, though only the first one schedules anything, and the reload later picks out the
  // marked ones.
  w->ended = true;
  w->reloading = false;
  w->loaded = false;
  w->impl->process_ended(reason);
}

// Turns a page's message into an invocation for the registered handler. Once the Reply exists each
// path returns TRUE and answers through it, and a Reply that is merely dropped rejects the promise
// by itself.
gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl& s = *w->impl;
  auto window = s.find(w->label);
  if (!window) return FALSE;
  Reply reply = make_reply(raw, message, window);
  // Checked for each message, since the view may have been sent to another address after the
  // window was built.
  if (!own_uri(webkit_web_view_get_uri(w->view))) {
    reply.reject("refused: the window does not show the program's own page");
    return TRUE;
  }
  // The message as JSON text; one that cannot be written (a cycle) is none,
  // and its exception is not left to fail a later reply in this context.
  JSCContext* js = jsc_value_get_context(message);
  // A message that is no plain object goes on as empty text.
  std::string text = plain_object(message) ? take_string(jsc_value_to_json(message, 0)) : std::string();
  if (jsc_context_get_exception(js)) jsc_context_clear_exception(js);
  auto invocation = read_command_message(w->label, text);
  if (!invocation) {
    reply.reject(std::move(invocation.error()));
    return TRUE;
  }
  InvokeHandler handler;
  {
    // The handler is copied under the lock and called after it, so a handler that sets a new one
    // does not deadlock.
    std::lock_guard lock(s.mutex);
    handler = s.invoke;
  }
  // Kept apart because the invocation is moved into the handler, while the name is still needed
  // for the messages below.
  const std::string command = invocation->command;
  const std::string not_found = "Command " + command + " not found";
  try {
    // The handler gets a copy of the reply and may settle it later from another thread. Answering
    // false means that it does not know the command; a reply already settled ignores the
    // rejection.
    if (!handler || !handler(std::move(*invocation), reply)) reply.reject(not_found);
  } catch (const std::exception& e) {
    log::error(kTarget, "a command handler failed", {{"command", command}, {"error", e.what()}});
    // The page gets a general text; the details stay in the log.
    reply.reject("internal error");
  }
  return TRUE;
}

// Limits what a page may do to its own window: the main page has four operations, the recorder can
// be dragged, and any other window is refused.
bool window_op_allowed(std::string_view label, std::string_view op) {
  if (label == "main") return op == "minimize" || op == "toggleMaximize" || op == "close" || op == "startDrag";
  if (label == "recorder") return op == "startDrag";
  return false;
}

// The operation applies to the window whose manager received the message, so a page cannot name
// another window.
gboolean on_window_op(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl& s = *w->impl;
  const auto op = plain_object(message) ? string_property(message, "op") : std::nullopt;
  if (!own_uri(webkit_web_view_get_uri(w->view)) || !op || !window_op_allowed(w->label, *op)) {
    webkit_script_message_reply_return_error_message(reply, "window operation not allowed");
    return TRUE;
  }
  GtkWindow* gw = GTK_WINDOW(w->window);
  if (*op == "minimize") {
    gtk_window_iconify(gw);
  } else if (*op == "toggleMaximize") {
    if (gtk_window_is_maximized(gw)) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
  } else if (*op == "close") {
    // Not from within the view's own signal: the close may destroy it.
    post_task(0, [self = s.shared_from_this(), label = w->label] { self->request_close(label); });
  } else if (*op == "startDrag") {
    // A window drag needs the pointer's place on the screen, which the message does not carry, so
    // it is read from the device. Button 1 is the one taken to be held.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w->window)));
    int x = 0;
    int y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, gtk_get_current_event_time());
  }
  // The promise resolves once the operation has been asked for, which may be before the window
  // manager carries it out.
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
  return TRUE;
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, message);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->request_close(w->label);
  // TRUE keeps GTK from destroying the window itself; request_close() has decided, and destroy()
  // does the rest in the right order.
  return TRUE;
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  const int scale = gtk_widget_get_scale_factor(widget);
  // GTK positions are logical, so at scale 2 the point 100, 50 is reported as 200, 100.
  const PhysicalPosition now{x * scale, y * scale};
  // The signal also comes for changes of size, which leave the position as it was and are not
  // passed on.
  if (w->position == now) return FALSE;
  w->position = now;
  // Called through a copy, so a handler that installs another one does not destroy itself while it
  // runs.
  if (auto handler = w->handler) handler(WindowEvent{WindowEvent::Kind::Moved, now});
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Window*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto& s = *static_cast<Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mu-id"));
  // The id is a string owned by the menu entry, set in make_tray.
  if (id && s.tray_handlers.on_menu) s.tray_handlers.on_menu(id);
}

}  // namespace

// Answers false when WebKit gives no context. The context is the one the first view uses, and
// later views take theirs from a related view.
bool Impl::make_context() {
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data folder nothing the pages store is written to disk.
  if (options.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const auto base = options.data_dir / "webview";
    data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                           (base / "cache").c_str(), nullptr);
  }
  // Each web process measures its own memory every poll interval by reading
  // its whole memory map, some 20 ms of processor time: at WebKit's 30 s that
  // is most of what the program costs at rest. Pages this small have nothing
  // to release sooner than every few minutes.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                            "memory-pressure-settings", memory, nullptr));
  // The context has taken what it needs from both objects at construction, so the local ones are
  // released here, whether or not it succeeded.
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  if (!context) return false;
  // Registered before any view exists, as WebKit requires.
  webkit_web_context_register_uri_scheme(context, "murmel", serve, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "murmel");
  return true;
}

// A failure costs only the icon: the reason is collected along the way and logged at the end, and
// the start goes on.
void Impl::load_default_icon() {
  const Asset* icon = nullptr;
  for (const Asset& a : options.assets)
    if (a.path == options.icon_path) icon = &a;
  std::string reason = "the program holds no icon " + options.icon_path;
  if (icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // The loader has the complete image only after a successful close, so the pixbuf is asked for
    // after both calls.
    if (gdk_pixbuf_loader_write(loader, icon->data.data(), icon->data.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // The pixbuf belongs to the loader. GTK keeps its own reference, so the loader can be
        // released right after.
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(loader);
        return;
      }
      reason = "no image in " + options.icon_path;
    } else {
      reason = error ? error->message : "cannot read the image";
      if (!error) gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
  }
  log::warn(kTarget, "failed to load the default window icon from the application icon resource: " + reason);
}

namespace {

// A window GTK itself may not resize ignores a default size under 200 px
// around a web view and cannot be resized later; equal minimum and maximum
// sizes hold the size asked and still let the program change it.
void fix_size(GtkWindow* gw, LogicalSize size) {
  GdkGeometry hints{};
  // For the 480 by 64 prompt both limits become 480 by 64. Sizes under one pixel are raised to 1.
  hints.min_width = hints.max_width = std::max(1, static_cast<int>(size.width));
  hints.min_height = hints.max_height = std::max(1, static_cast<int>(size.height));
  gtk_window_set_geometry_hints(gw, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

}  // namespace

// Builds the window, then its message handlers, then the view, and starts the load last. Runs on
// the UI thread, and fails before the web context exists, after teardown, or when the label is
// taken.
Status Impl::build(const WindowSpec& spec) {
  if (!context) return std::unexpected("the desktop is not running");
  if (find(spec.label)) return std::unexpected("a window labelled " + spec.label + " exists");
  auto w = std::make_shared<Window>();
  w->label = spec.label;
  w->spec = spec;
  w->impl = this;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, spec.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(spec.size.width), static_cast<int>(spec.size.height));
  if (!spec.resizable) {
    fix_size(gw, spec.size);
  } else if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_size->width);
    hints.min_height = static_cast<int>(spec.min_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gw, spec.decorations);
  gtk_window_set_keep_above(gw, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
  gtk_window_set_accept_focus(gw, spec.focusable);
  // A window that may not take the focus does not get it on first showing either, whatever
  // `focused` says.
  gtk_window_set_focus_on_map(gw, spec.focusable && spec.focused);
  if (spec.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  // Clear pixels show what lies behind only through a compositor; without one
  // they show black, so the window is opaque and its page is told to fill it.
  const bool see_through = spec.transparent && gdk_screen_is_composited(gtk_widget_get_screen(w->window));
  const bool opaque_small = spec.transparent && !see_through;
  if (see_through) {
    // The visual with an alpha channel must be chosen before the window is realised. Making the
    // window app-paintable stops GTK from filling it with the theme's background.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) gtk_widget_set_visual(w->window, rgba);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }

  // One manager per window: a message's sender is the manager it arrived on.
  w->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "mu", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "muWindow", nullptr);
  // The part after "::" is the handler name registered above, so each signal connection gets only
  // its own messages. The handlers receive a plain Window pointer that destroy() later uses to
  // disconnect them.
  g_signal_connect(w->content, "script-message-with-reply-received::mu", G_CALLBACK(on_command), w.get());
  g_signal_connect(w->content, "script-message-with-reply-received::muWindow", G_CALLBACK(on_window_op), w.get());

  if (opaque_small) {
    // Added at the start of the document, so that the mark is there before the page's styles are
    // first applied and it does not flash in the wrong look.
    WebKitUserScript* mark = webkit_user_script_new(kOpaqueScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, mark);
    webkit_user_script_unref(mark);
  }

  // Answers a page's message with the message itself, and exists only when the options ask for it.
  if (options.echo_handler) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "muEcho", nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::muEcho", G_CALLBACK(on_echo), w.get());
  }

  // Settings are given at construction: the web process shared with a
  // related view crashes when a new view changes its hardware acceleration
  // policy afterwards.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // With no render node there is no GPU to draw with, so the views paint in software.
  if (!has_gpu()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Every window's page runs in one web process, so that one set of timers,
  // collections and memory checks serves them all; a related view takes its
  // context from the view it relates to.
  WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
  w->view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                   "user-content-manager", w->content, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                   "user-content-manager", w->content, nullptr));
  g_object_unref(settings);
  if (see_through) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (opaque_small) {
    webkit_web_view_set_background_color(w->view, &kSmallWindowSurface);
  }
  // Connected before the load begins, so that no load event or policy question is missed.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_process_ended), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
  // The container takes over the new view's floating reference, so destroying the window also lets
  // go of the view.
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  webkit_web_view_load_uri(w->view, page_address(spec.page).c_str());
  // Entered only now: earlier, the search for a related view could have found this window with its
  // view still null.
  windows.emplace(spec.label, w);
  if (spec.visible) gtk_widget_show(w->window);
  return {};
}

// An unknown label is ignored, which lets a close handler destroy its window before
// request_close() does the same.
void Impl::destroy(std::string_view label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // Keeps the Window alive after it leaves the map. The label may point into the map's own key, as
  // it does from teardown(), so it must not be read after the erase.
  std::shared_ptr<Window> w = it->second;
  windows.erase(it);
  // All three sources go quiet before the widget is destroyed, because destroying it can emit
  // signals whose handlers would use this Window.
  g_signal_handlers_disconnect_by_data(w->content, w.get());
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_signal_handlers_disconnect_by_data(w->window, w.get());
  gtk_widget_destroy(w->window);
  // Gives back the reference from build(); the view held one of its own.
  g_object_unref(w->content);
}

void Impl::request_close(std::string_view label) {
  auto w = find(label);
  if (!w) return;
  bool keep = false;
  // A handler that answers true keeps the window. Without a handler a close request destroys it.
  if (auto handler = w->handler) keep = handler(WindowEvent{WindowEvent::Kind::CloseRequested, {}});
  if (!keep) destroy(label);
}

void Impl::emit_to(Window& w, const std::string& event, const std::string& json) {
  // Events for a page that is down, reloading or foreign are dropped and not kept for later. The
  // handler for reloaded pages is the place to bring such a page up to date.
  if (w.ended || w.reloading || !own_uri(webkit_web_view_get_uri(w.view))) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", event.c_str());
  g_variant_dict_insert(&args, "json", "s", json.c_str());
  // The call consumes the argument dictionary. No callback is given, so an exception inside the
  // page's listener is not reported here.
  webkit_web_view_call_async_javascript_function(w.view, kEventScript, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

// The first view to report the ending schedules the reload of every page
// whose process ended.
void Impl::process_ended(WebKitWebProcessTerminationReason reason) {
  // The other views of the same process report the same ending; the reload already scheduled
  // covers them.
  if (reload_source) return;
  const auto now = std::chrono::steady_clock::now();
  // The first ending ever, or one at least a minute after the last reload, counts as zero and
  // reloads without delay. An ending within the minute adds one.
  quick_endings = reloaded_at && now - *reloaded_at < kSteadyPage ? quick_endings + 1 : 0;
  std::chrono::milliseconds delay{0};
  // Endings in a row wait 1, 2, 4, 8, 16 and 32 seconds, and from the seventh on 60, as 64 is cut
  // to the longest wait. Capping the shift at 6 also keeps a long series from overflowing it.
  if (quick_endings > 0) delay = std::min(kFirstRetry * (1 << std::min(quick_endings - 1, 6)), kLongestRetry);
  log::warn(kTarget, "web process ended; reloading the pages",
            {{"reason", ending_text(reason)}, {"delay_ms", static_cast<std::uint64_t>(delay.count())}});
  reload_source = post_task(static_cast<std::uint32_t>(delay.count()), [self = shared_from_this()] {
    // Cleared before the reload, so that a process that ends again meanwhile can schedule the next
    // one. A non-zero id would make process_ended() ignore it.
    self->reload_source = 0;
    self->reload_ended_pages();
  });
}

void Impl::reload_ended_pages() {
  // The time between two endings is judged from the start of the reload, not from when the pages
  // were ready.
  reloaded_at = std::chrono::steady_clock::now();
  for (auto& [_, w] : windows) {
    if (!w->ended) continue;
    w->ended = false;
    w->reloading = true;
    // Loads the page the window was built with, so an address given later through load_uri() is
    // not restored.
    webkit_web_view_load_uri(w->view, page_address(w->spec.page).c_str());
  }
}

namespace {

void page_ready(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the pointer allocated in when_page_ready(), so it is freed on each way out.
  std::unique_ptr<std::weak_ptr<Window>> window(static_cast<std::weak_ptr<Window>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  // The process ended again, or the page went: nothing is ready.
  if (error) {
    g_error_free(error);
    return;
  }
  auto w = window->lock();
  // If the process ended once more, on_process_ended() has cleared the flag, and this late answer
  // must not announce the page as back.
  if (w && w->reloading) w->impl->reloaded(*w);
}

}  // namespace

void Impl::when_page_ready(Window& w) {
  // A weak pointer, because the window may be destroyed before the script answers. It lives on the
  // heap as the callback's user data.
  auto* window = new std::weak_ptr<Window>(find(w.label));
  webkit_web_view_call_async_javascript_function(w.view, kLoadEventScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 page_ready, window);
}

void Impl::reloaded(Window& w) {
  // Cleared before the handler runs, since emit_to() would otherwise drop the events the handler
  // sends to the new page.
  w.reloading = false;
  PageReloadedHandler handler;
  {
    std::lock_guard lock(mutex);
    // Copied out, so the handler runs without the lock and may use the desktop's setters.
    handler = page_reloaded;
  }
  if (!handler) return;
  try {
    handler(w.label);
  } catch (const std::exception& e) {
    log::error(kTarget, "the reloaded page's handler failed", {{"label", w.label}, {"error", e.what()}});
  }
}

// The indicator finds its icon by name in a folder, so the embedded image has to be written to
// disk. The file name without its extension must match the icon name given in make_tray(). No
// folder is answered when there is no data folder, no such asset or a failed write.
std::optional<std::filesystem::path> Impl::write_icon_folder() {
  if (options.data_dir.empty()) return std::nullopt;
  const Asset* icon = nullptr;
  for (const Asset& a : options.assets)
    if (a.path == options.icon_path) icon = &a;
  if (!icon) return std::nullopt;
  const auto dir = options.data_dir / "icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto ext = std::filesystem::path(options.icon_path).extension().string();
  // Written anew each time, so an updated program replaces the icon left by an earlier one.
  std::ofstream out(dir / ("murmel-tray" + ext), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(icon->data.data()), static_cast<std::streamsize>(icon->data.size()));
  if (!out) return std::nullopt;
  return dir;
}

// Without an icon folder the tray falls back to a microphone icon from the desktop's theme. There
// is one tray for each desktop, and a second request is an error.
Status Impl::make_tray(const TraySpec& spec, TrayHandlers handlers) {
  if (tray) return std::unexpected("the tray exists");
  tray_handlers = std::move(handlers);
  const auto icons = write_icon_folder();
  tray = icons ? app_indicator_new_with_path(spec.id.c_str(), "murmel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icons->c_str())
               : app_indicator_new(spec.id.c_str(), "audio-input-microphone", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray) return std::unexpected("cannot build the tray indicator");
  app_indicator_set_title(tray, spec.tooltip.c_str());
  tray_menu = gtk_menu_new();
  // Holds a reference of the program's own, so the menu can still be destroyed in teardown() after
  // the indicator has let go of it.
  g_object_ref_sink(tray_menu);
  GtkWidget* first = nullptr;
  for (const TrayItem& item : spec.menu) {
    GtkWidget* entry = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.separator) {
      // The entry owns a copy of the id, as `spec` need not live as long as the menu.
      g_object_set_data_full(G_OBJECT(entry), "mu-id", g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), this);
      if (!first) first = entry;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), entry);
  }
  gtk_widget_show_all(tray_menu);
  app_indicator_set_menu(tray, GTK_MENU(tray_menu));
  // The indicator reports no left click; a middle click opens the first entry.
  if (first) app_indicator_set_secondary_activate_target(tray, first);
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// True means that the start may go on. Only a lock held by another process answers false; a lock
// that cannot be opened or taken for another reason is logged and does not keep the program from
// starting.
bool Impl::take_lock() {
  if (options.data_dir.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  const auto path = options.data_dir / "murmel.lock";
  // A flock lock belongs to the open file and passes to child processes with the descriptor.
  // Closing it on exec keeps a program started from here from holding the lock after this one has
  // ended.
  lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    log::warn(kTarget, "cannot open the instance lock", {{"error", std::strerror(errno)}});
    return true;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
  // Noted before the logging below, which may change errno.
  const bool held = errno == EWOULDBLOCK;
  if (!held) log::warn(kTarget, "cannot lock the instance lock", {{"error", std::strerror(errno)}});
  return !held;
}

// Releases things in the order of their use: the pending reload, the windows, the tray and its
// menu, the web context, the application. The lock goes last, so that another instance gets past
// it only when nothing here is in use. Each member is reset, so a later call finds nothing to
// release.
void Impl::teardown() {
  if (reload_source) g_source_remove(reload_source);
  reload_source = 0;
  while (!windows.empty()) destroy(windows.begin()->first);
  if (tray) g_object_unref(tray);
  tray = nullptr;
  if (tray_menu) {
    gtk_widget_destroy(tray_menu);
    g_object_unref(tray_menu);
  }
  tray_menu = nullptr;
  if (context) g_object_unref(context);
  context = nullptr;
  if (app) g_object_unref(app);
  app = nullptr;
  if (lock_fd >= 0) ::close(lock_fd);
  lock_fd = -1;
}

namespace {

// Runs once for this process's own start and again whenever a later launch is forwarded over the
// session bus.
void on_activate(GApplication* application, gpointer data) {
  auto& s = *static_cast<Impl*>(data);
  if (s.activated) {
    SecondInstanceHandler handler;
    {
      std::lock_guard lock(s.mutex);
      handler = s.second_instance;
    }
    // The activation signal carries neither arguments nor a folder, so the handler gets empty
    // ones.
    if (handler) handler({}, "");
    return;
  }
  s.activated = true;
  // Without a session bus (or on another one) every launch is a first
  // instance; the lock tells them apart.
  if (!s.take_lock()) {
    std::fprintf(stderr, "%s is already running\n", s.config.product_name.c_str());
    // run() answers this code, because the activation has already been marked.
    s.exit_code = 1;
    g_application_quit(application);
    return;
  }
  // The windows are not registered with the application, so without this hold it would end as soon
  // as activation returns.
  g_application_hold(application);  // the windows start hidden
  if (!s.make_context()) {
    std::fprintf(stderr, "cannot build the application: no web context\n");
    s.exit_code = 1;
    g_application_quit(application);
    return;
  }
  s.load_default_icon();
  for (const WindowSpec& spec : s.config.windows) {
    // A window that fails is logged and the rest are still built.
    if (auto built = s.build(spec); !built) log::error(kTarget, "cannot build a window", {{"label", spec.label}, {"error", built.error()}});
  }
  if (s.started) s.started();
  // Covers an exit() called before or during the set-up, whose request could otherwise pass before
  // the loop is ready for it.
  if (s.exit_requested) g_application_quit(application);
}

}  // namespace

GtkDesktop::GtkDesktop(GtkDesktopOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

GtkDesktop::~GtkDesktop() = default;

// Blocks until the loop ends, and answers an error only when the display or the identifier is
// unusable. `started` runs inside the first activation, after the configured windows are built.
Answer<int> GtkDesktop::run(const DesktopConfig& config, std::function<void()> started) {
  Impl& s = *impl_;
  // The checking form reports a missing display as a result, where gtk_init() would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot build the application: cannot open the display");
  if (!g_application_id_is_valid(config.identifier.c_str())) {
    return std::unexpected("cannot build the application: invalid identifier " + config.identifier);
  }
  s.config = config;
  s.started = std::move(started);
  s.app = gtk_application_new(config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(s.app, "activate", G_CALLBACK(on_activate), &s);
  s.running = true;
  const int status = g_application_run(G_APPLICATION(s.app), 0, nullptr);
  // Cleared before the teardown, so requests from other threads are refused at once and do not
  // wait for a loop that no longer runs.
  s.running = false;
  const bool first = s.activated;
  s.teardown();
  // Runs what was posted before the loop ended, so that nothing is left
  // holding a web object.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (!first) return status;  // forwarded to the running instance
  // For a first instance the code given to exit() counts, not the loop's own status.
  return s.exit_code.load();
}

void GtkDesktop::exit(int code) {
  // The code is stored before the quit is requested, so the loop cannot end and read an old one.
  impl_->exit_code = code;
  impl_->exit_requested = true;
  on_ui([self = impl_] {
    if (self->app) g_application_quit(G_APPLICATION(self->app));
  });
}

// Queues even when called on the UI thread, so the caller finishes first; on_ui() would run the
// function at once.
void GtkDesktop::post(std::function<void()> fn) { post_task(0, std::move(fn)); }

void GtkDesktop::post_after(std::uint32_t ms, std::function<void()> fn) { post_task(ms, std::move(fn)); }

bool GtkDesktop::on_ui_thread() const { return ui_thread(); }

void GtkDesktop::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->invoke = std::move(handler);
}

void GtkDesktop::set_second_instance_handler(SecondInstanceHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->second_instance = std::move(handler);
}

void GtkDesktop::set_page_reloaded_handler(PageReloadedHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->page_reloaded = std::move(handler);
}

Status GtkDesktop::build_window(const WindowSpec& spec) {
  // Waits for the result, because callers go on to place and show the window and need to know that
  // it exists.
  return impl_->ask<void>([self = impl_.get(), spec] { return self->build(spec); });
}

bool GtkDesktop::has_window(std::string_view label) {
  auto found = impl_->ask<bool>([self = impl_.get(), label = std::string(label)]() -> Answer<bool> { return self->find(label) != nullptr; });
  // Also false when the desktop is not running or does not answer in time.
  return found && *found;
}

Status GtkDesktop::move_window(std::string_view label, PhysicalPosition position) {
  return impl_->with_window(label, [position](Window& w) -> Status {
    const int scale = gtk_widget_get_scale_factor(w.window);
    // Back from physical to logical pixels. The division drops the fraction: at scale 2, 301
    // becomes 150.
    gtk_window_move(GTK_WINDOW(w.window), position.x / scale, position.y / scale);
    return {};
  });
}

Status GtkDesktop::resize_window(std::string_view label, LogicalSize inner) {
  return impl_->with_window(label, [inner](Window& w) -> Status {
    // The limits are moved first, because a fixed window's equal minimum and maximum would hold it
    // at its old size.
    if (!w.spec.resizable) fix_size(GTK_WINDOW(w.window), inner);
    gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(inner.width)), std::max(1, static_cast<int>(inner.height)));
    return {};
  });
}

Status GtkDesktop::show_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) -> Status {
    gtk_widget_show(w.window);
    return {};
  });
}

Status GtkDesktop::hide_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) -> Status {
    gtk_widget_hide(w.window);
    return {};
  });
}

Status GtkDesktop::destroy_window(std::string_view label) {
  return impl_->with_window(label, [self = impl_.get()](Window& w) -> Status {
    self->destroy(std::string(w.label));
    return {};
  });
}

Status GtkDesktop::unminimize_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) -> Status {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

Status GtkDesktop::minimize_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) -> Status {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return {};
  });
}

Status GtkDesktop::focus_window(std::string_view label) {
  return impl_->with_window(label, [](Window& w) -> Status {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

Status GtkDesktop::set_decorations(std::string_view label, bool on) {
  return impl_->with_window(label, [on](Window& w) -> Status {
    gtk_window_set_decorated(GTK_WINDOW(w.window), on);
    return {};
  });
}

// X11 windows get their shadow from the compositor; nothing to ask of GTK.
Status GtkDesktop::set_shadow(std::string_view label, bool) {
  return impl_->with_window(label, [](Window&) -> Status { return {}; });
}

Status GtkDesktop::set_ignore_mouse(std::string_view label, bool ignore) {
  return impl_->with_window(label, [ignore](Window& w) -> Status {
    // An empty input shape lets clicks fall through to the window below, while the window stays
    // visible. A null shape makes the whole window react again.
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
    return {};
  });
}

Answer<PhysicalSize> GtkDesktop::outer_size(std::string_view label) {
  return impl_->ask_window<PhysicalSize>(label, [](Window& w) -> Answer<PhysicalSize> {
    const int scale = gtk_widget_get_scale_factor(w.window);
    int width = 0;
    int height = 0;
    // Once realised, the window has a frame and the size includes the window manager's borders;
    // before that only the size GTK plans to use is known.
    if (GdkWindow* gdk = gtk_widget_get_window(w.window); gdk && gtk_widget_get_realized(w.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                        static_cast<std::uint32_t>(std::max(0, height * scale))};
  });
}

Status GtkDesktop::on_window_event(std::string_view label, WindowEventHandler handler) {
  return impl_->with_window(label, [handler = std::move(handler)](Window& w) -> Status {
    // One handler for each window; a new one replaces the old.
    w.handler = handler;
    return {};
  });
}

Answer<PhysicalPosition> GtkDesktop::pointer_position() {
  return impl_->ask<PhysicalPosition>([]() -> Answer<PhysicalPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
    if (!pointer) return std::unexpected("no pointer");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    // The scale is that of the monitor under the pointer, and 1 when no monitor is found there.
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
}

Answer<std::optional<Monitor>> GtkDesktop::monitor_at(PhysicalPosition point) {
  return impl_->ask<std::optional<Monitor>>([point]() -> Answer<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected("no display");
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      Monitor m = to_monitor(gdk_display_get_monitor(display, i));
      const auto& a = m.area;
      // The right and bottom edges belong to the next monitor: one 1920 wide at x 0 holds 0 to
      // 1919. The sizes are widened to 64 bits, so a negative position is not converted to
      // unsigned in the sum.
      if (point.x >= a.position.x && point.y >= a.position.y &&
          point.x < a.position.x + static_cast<std::int64_t>(a.size.width) &&
          point.y < a.position.y + static_cast<std::int64_t>(a.size.height)) {
        return m;
      }
    }
    // A point outside all monitors is an empty answer, not an error.
    return std::nullopt;
  });
}

Answer<std::optional<Monitor>> GtkDesktop::primary_monitor() {
  return impl_->ask<std::optional<Monitor>>([]() -> Answer<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // X servers without a RandR primary (Xvfb) name none; the first stands in.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return to_monitor(m);
  });
}

Status GtkDesktop::emit(std::string_view event, std::string json, std::optional<std::string> label) {
  // GLib's string variants must be UTF-8. The check is made in the caller's thread, so the error
  // is returned even though the sending itself is only queued.
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) {
    return std::unexpected("an event's name and payload must be UTF-8 text");
  }
  return impl_->tell([self = impl_.get(), event = std::string(event), json = std::move(json), label]() -> Status {
    if (label) {
      auto w = self->find(*label);
      if (!w) return std::unexpected("no window labelled " + *label);
      self->emit_to(*w, event, json);
      return {};
    }
    // Without a label the event goes to each window, and emit_to() passes over the pages that
    // cannot take it.
    for (auto& [_, w] : self->windows) self->emit_to(*w, event, json);
    return {};
  });
}

Status GtkDesktop::build_tray(const TraySpec& spec, TrayHandlers handlers) {
  return impl_->ask<void>([self = impl_.get(), spec, handlers = std::move(handlers)]() mutable {
    return self->make_tray(spec, std::move(handlers));
  });
}

Answer<std::string> GtkDesktop::page_uri(std::string_view label) {
  return impl_->ask_window<std::string>(label, [](Window& w) -> Answer<std::string> {
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri ? uri : "");
  });
}

Answer<bool> GtkDesktop::page_loaded(std::string_view label) {
  // Tells that WebKit has finished the load; the page's module scripts may still be about to run.
  return impl_->ask_window<bool>(label, [](Window& w) -> Answer<bool> { return w.loaded; });
}

Answer<bool> GtkDesktop::is_visible(std::string_view label) {
  return impl_->ask_window<bool>(label, [](Window& w) -> Answer<bool> { return gtk_widget_get_visible(w.window) != 0; });
}

Answer<bool> GtkDesktop::is_minimized(std::string_view label) {
  // Comes from the last window-state signal, so it follows the window manager with a short delay.
  return impl_->ask_window<bool>(label, [](Window& w) -> Answer<bool> { return w.minimized; });
}

Status GtkDesktop::load_uri(std::string_view label, std::string uri) {
  return impl_->with_window(label, [uri = std::move(uri)](Window& w) -> Status {
    // Leaves the window's configured page alone, and that page is the one loaded again after the
    // web process ends.
    webkit_web_view_load_uri(w.view, uri.c_str());
    return {};
  });
}

namespace {

// Travels through WebKit as plain user data and is taken back by the callback, which sets the
// promise once and frees it. `extra` holds the output path of a snapshot.
template <class T>
struct Waiting {
  std::promise<Answer<T>> promise;
  std::string extra;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Waiting<std::string>> waiting(static_cast<Waiting<std::string>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    waiting->promise.set_value(Answer<std::string>(std::unexpected(error ? error->message : "the script failed")));
    if (error) g_error_free(error);
    return;
  }
  std::string json = take_string(jsc_value_to_json(value, 0));
  g_object_unref(value);
  // A script that returns nothing has no JSON form, so the answer is "null" and the caller still
  // gets valid JSON.
  waiting->promise.set_value(Answer<std::string>(json.empty() ? std::string("null") : json));
}

void snapped(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Waiting<void>> waiting(static_cast<Waiting<void>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    waiting->promise.set_value(Answer<void>(std::unexpected(error ? error->message : "no snapshot")));
    if (error) g_error_free(error);
    return;
  }
  // The file is written before the promise is set, so a caller that gets success can open it.
  const cairo_status_t written = cairo_surface_write_to_png(surface, waiting->extra.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    waiting->promise.set_value(Answer<void>(std::unexpected(std::string("cannot write ") + cairo_status_to_string(written))));
  } else {
    waiting->promise.set_value(Answer<void>{});
  }
}

// The second of two waits: the request has reached the view, and now the page has to finish. After
// the limit the callback still owns its Waiting and frees it when the answer comes.
template <class T>
Answer<T> wait_for(std::future<Answer<T>>& future) {
  if (future.wait_for(kPageWait) != std::future_status::ready) return std::unexpected("the page did not answer in time");
  return future.get();
}

}  // namespace

Answer<std::string> GtkDesktop::evaluate(std::string_view label, std::string script) {
  // The callback runs on the loop's thread, so waiting there would block the very answer being
  // waited for.
  if (ui_thread()) return std::unexpected("evaluate waits for the UI thread; call it from another thread");
  auto waiting = std::make_unique<Waiting<std::string>>();
  auto future = waiting->promise.get_future();
  // From here the callback owns the object. The future was taken before, so this function needs
  // the object itself no more.
  auto* raw = waiting.release();
  auto sent = impl_->ask_window<void>(label, [raw, script = std::move(script)](Window& w) -> Status {
    // The script is run as the body of an async function, so it needs a return statement to answer
    // a value and may use await.
    webkit_web_view_call_async_javascript_function(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   evaluated, raw);
    return {};
  });
  if (!sent) return std::unexpected(sent.error());  // raw leaks only when the loop never ran it
  return wait_for(future);
}

Status GtkDesktop::snapshot(std::string_view label, const std::filesystem::path& png) {
  if (ui_thread()) return std::unexpected("snapshot waits for the UI thread; call it from another thread");
  auto waiting = std::make_unique<Waiting<void>>();
  waiting->extra = png.string();
  auto future = waiting->promise.get_future();
  auto* raw = waiting.release();
  auto sent = impl_->ask_window<void>(label, [raw](Window& w) -> Status {
    // Captures the part of the page that is visible in the view, not the whole document.
    webkit_web_view_get_snapshot(w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapped, raw);
    return {};
  });
  if (!sent) return std::unexpected(sent.error());
  return wait_for(future);
}

}  // namespace murmel::gtk
