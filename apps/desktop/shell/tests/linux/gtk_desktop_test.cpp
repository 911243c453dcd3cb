// The GTK desktop on a real X server and session bus (run by run_gui_test.sh).
// Each test starts the desktop once and runs its checks from a thread of its
// own, as the shell's background threads would.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "gtk_desktop.h"
#include "mu/core/testing/eventually.h"
#include "mu/core/testing/log_capture.h"
#include "murmel/testing/web_processes.h"

namespace murmel::gtk {
AssetTable test_pages();
}

namespace {

using namespace murmel;
using namespace murmel::gtk;
using namespace std::chrono_literals;
using mu::core::testing::eventually;
using nlohmann::json;

std::filesystem::path data_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return std::filesystem::path(data ? data : "/tmp") / "Murmel";
}

WindowSpec window(std::string label, std::string page) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.page = std::move(page);
  spec.title = "Murmel";
  spec.size = {400, 300};
  return spec;
}

bool loaded(GtkDesktop& d, std::string_view label) {
  return eventually([&] {
    auto l = d.page_loaded(label);
    if (!l || !*l) return false;
    auto ran = d.evaluate(label, "return window.moduleRan === true;");
    return ran && *ran == "true";
  });
}

json eval(GtkDesktop& d, std::string_view label, const std::string& script) {
  auto result = d.evaluate(label, script);
  EXPECT_TRUE(result) << script << ": " << (result ? "" : result.error());
  return result ? json::parse(*result, nullptr, false) : json();
}

// Runs the desktop on this thread and `body` on another once it started.
int run_with(GtkDesktop& d, const DesktopConfig& config, std::function<void()> body) {
  std::jthread worker;
  auto ran = d.run(config, [&] {
    worker = std::jthread([&] {
      body();
      d.exit(0);
    });
  });
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  if (worker.joinable()) worker.join();
  return ran ? *ran : -1;
}

DesktopConfig config(std::string identifier, std::vector<WindowSpec> windows) {
  return DesktopConfig{std::move(identifier), "Murmel", std::move(windows)};
}

struct Recorded {
  std::mutex mutex;
  std::vector<Invocation> calls;
  std::vector<Reply> held;
};

// Commands of the test pages: "echo" answers its arguments, "fail" rejects,
// "drop" lets the reply go unsettled, "later" answers from another thread,
// "hold" keeps the reply for the test.
InvokeHandler test_commands(Recorded& r) {
  return [&r](const Invocation& call, Reply reply) {
    {
      std::lock_guard lock(r.mutex);
      r.calls.push_back(call);
    }
    if (call.command == "echo") {
      reply.resolve(call.args);
    } else if (call.command == "fail") {
      reply.reject("it failed: \"quoted\"");
    } else if (call.command == "drop") {
    } else if (call.command == "later") {
      std::thread([reply] {
        std::this_thread::sleep_for(50ms);
        reply.resolve("\"later\"");
      }).detach();
    } else if (call.command == "hold") {
      std::lock_guard lock(r.mutex);
      r.held.push_back(reply);
    } else {
      return false;
    }
    return true;
  };
}

TEST(GtkDesktop, PagesPolicyCommandsEventsAndNavigation) {
  GtkDesktop d({data_dir(), test_pages()});
  Recorded recorded;
  d.set_invoke_handler(test_commands(recorded));
  WindowSpec overlay = window("overlay", "overlay.html");
  overlay.transparent = true;
  overlay.focusable = false;
  overlay.decorations = false;
  const int code = run_with(d, config("app.murmel.test.pages", {window("main", "index.html"), overlay}), [&] {
    ASSERT_TRUE(loaded(d, "main"));
    ASSERT_TRUE(loaded(d, "overlay"));

    // Every response carries the policy; the query plays no part in the lookup.
    const json served = eval(d, "main", R"(
      const out = [];
      for (const path of ["/index.html?x=1", "/overlay", "/assets/stand-in.js", "/favicon.svg", "/no/such/page", "/"]) {
        const r = await fetch(path);
        out.push([path, r.headers.get("content-type"), r.headers.get("content-security-policy"),
                  r.headers.get("x-content-type-options"), (await r.text()).includes("data-page=\"index\"")]);
      }
      return out;)");
    const json expected = json::array({
        {"/index.html?x=1", "text/html", kContentSecurityPolicy, "nosniff", true},
        {"/overlay", "text/html", kContentSecurityPolicy, "nosniff", false},
        {"/assets/stand-in.js", "text/javascript", kContentSecurityPolicy, "nosniff", false},
        {"/favicon.svg", "image/svg+xml", kContentSecurityPolicy, "nosniff", false},
        {"/no/such/page", "text/html", kContentSecurityPolicy, "nosniff", true},
        {"/", "text/html", kContentSecurityPolicy, "nosniff", true},
    });
    EXPECT_EQ(served, expected);

    // The policy is enforced: inline scripts and eval are blocked, foreign
    // scripts never load, a data: image shows.
    ASSERT_TRUE(d.build_window(window("policy", "policy.html")));
    ASSERT_TRUE(loaded(d, "policy"));
    EXPECT_EQ(eval(d, "policy", R"(
      const img = document.getElementById("dot");
      if (!img.complete) await new Promise((r) => img.addEventListener("load", r));
      return [window.inlineRan ?? null, window.evalRan, img.naturalWidth, window.isSecureContext];)"),
              json::array({nullptr, false, 1, true}));

    // Round trips: label and arguments, value and error replies, unknown commands.
    EXPECT_EQ(eval(d, "main", R"(return await call({cmd: "echo", args: {a: 1, s: "x\"y", n: null}});)"),
              json({{"ok", {{"a", 1}, {"s", "x\"y"}, {"n", nullptr}}}}));
    EXPECT_EQ(eval(d, "main", R"(return await call({cmd: "fail", args: {}});)"),
              json({{"err", "it failed: \"quoted\""}}));
    EXPECT_EQ(eval(d, "main", R"(return await call({cmd: "nope", args: {}});)"),
              json({{"err", "Command nope not found"}}));
    EXPECT_EQ(eval(d, "main", R"(return await call({cmd: "later", args: {}});)"), json({{"ok", "later"}}));
    EXPECT_EQ(eval(d, "main", R"(return await call({cmd: "drop", args: {}});)"), json({{"err", "no reply"}}));
    EXPECT_EQ(eval(d, "overlay", R"(return await call({cmd: "echo", args: {}});)"), json({{"ok", json::object()}}));
    {
      std::lock_guard lock(recorded.mutex);
      ASSERT_GE(recorded.calls.size(), 6u);
      EXPECT_EQ(recorded.calls[0].window, "main");
      EXPECT_EQ(json::parse(recorded.calls[0].args), json({{"a", 1}, {"s", "x\"y"}, {"n", nullptr}}));
      EXPECT_EQ(recorded.calls.back().window, "overlay");
      recorded.calls.clear();
    }

    // Malformed messages are refused before the handler.
    for (const char* message : {"5", "\"echo\"", "null", "[1]", "{args: {}}", "{cmd: 1, args: {}}", "{cmd: \"echo\"}",
                                "{cmd: \"echo\", args: []}", "{cmd: \"echo\", args: null}", "{cmd: \"echo\", args: 3}"}) {
      const json reply = eval(d, "main", std::string("return await call(") + message + ");");
      EXPECT_EQ(reply.value("err", ""), "invalid command message: expected {cmd: text, args: object}") << message;
    }
    {
      std::lock_guard lock(recorded.mutex);
      EXPECT_TRUE(recorded.calls.empty());
    }

    // A reply for a window that went meanwhile is dropped.
    ASSERT_TRUE(d.build_window(window("gone", "index.html")));
    ASSERT_TRUE(loaded(d, "gone"));
    ASSERT_TRUE(d.evaluate("gone", R"(call({cmd: "hold", args: {}}); return true;)"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(recorded.mutex);
      return !recorded.held.empty();
    }));
    ASSERT_TRUE(d.destroy_window("gone"));
    ASSERT_TRUE(eventually([&] { return !d.has_window("gone"); }));
    {
      std::lock_guard lock(recorded.mutex);
      recorded.held.front().resolve("1");
      recorded.held.clear();
    }

    // Events arrive unchanged, to one label or to all.
    const std::string tricky = R"({"text":"quote \" backslash \\ line\nbreak \u2028 </script> '); alert(1); //"})";
    ASSERT_TRUE(d.emit("test-event", tricky, "main"));
    ASSERT_TRUE(d.emit("to-all", "[1,2]"));
    ASSERT_TRUE(eventually([&] { return eval(d, "main", "return window.events.length;") == json(2); }));
    EXPECT_EQ(eval(d, "main", "return window.events;"),
              json::array({{{"event", "test-event"}, {"payload", json::parse(tricky)}},
                           {{"event", "to-all"}, {"payload", {1, 2}}}}));
    ASSERT_TRUE(eventually([&] { return eval(d, "overlay", "return window.events.length;") == json(1); }));
    EXPECT_FALSE(d.emit("x", "\xff"));
    // Queued from this thread, so it answers success; on the UI thread it does nothing.
    EXPECT_TRUE(d.emit("x", "1", "no-such-window"));

    // Navigation away, new windows and file addresses leave the page as it was.
    mu::core::testing::LogCapture logs;
    const json marker = eval(d, "main", "return window.marker;");
    ASSERT_TRUE(d.evaluate("main", R"(location.href = "https://example.com/"; return true;)"));
    EXPECT_EQ(eval(d, "main", R"(return window.open("https://example.com/") === null;)"), json(true));
    ASSERT_TRUE(d.load_uri("main", "file:///etc/hosts"));
    ASSERT_TRUE(d.load_uri("main", "murmel://other/index.html"));
    // The page is read once each navigation was decided (and refused).
    const auto refused = [&](std::string_view uri) {
      for (const auto& r : logs.find("navigation refused", "murmel::gtk")) {
        if (r.field_text("uri").value_or("").find(uri) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(eventually(
        [&] { return refused("https://example.com/") && refused("file:///etc/hosts") && refused("murmel://other/"); }))
        << "a navigation was never decided";
    EXPECT_EQ(d.page_uri("main").value_or(""), "murmel://app/index.html");
    EXPECT_EQ(eval(d, "main", "return window.marker;"), marker);

    // Window operations are granted per label.
    EXPECT_EQ(eval(d, "overlay", R"(return await op("startDrag");)"), json({{"err", "window operation not allowed"}}));
    EXPECT_EQ(eval(d, "policy", R"(return await op("close");)"), json({{"err", "window operation not allowed"}}));
    EXPECT_EQ(eval(d, "main", R"(return await op("selfDestruct");)"), json({{"err", "window operation not allowed"}}));

    // Close: the main window's handler hides it; the page keeps its state.
    std::atomic<int> closes{0};
    ASSERT_TRUE(d.show_window("main"));
    ASSERT_TRUE(d.on_window_event("main", [&](const WindowEvent& e) {
      if (e.kind != WindowEvent::Kind::CloseRequested) return false;
      ++closes;
      (void)d.hide_window("main");
      return true;
    }));
    EXPECT_EQ(eval(d, "main", R"(return await op("close");)"), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return closes == 1 && d.is_visible("main") == Answer<bool>(false); }));
    EXPECT_TRUE(d.has_window("main"));
    EXPECT_EQ(eval(d, "main", "return window.marker;"), marker);
    ASSERT_TRUE(d.show_window("main"));
    ASSERT_TRUE(d.unminimize_window("main"));
    ASSERT_TRUE(d.focus_window("main"));
    EXPECT_TRUE(eventually([&] { return d.is_visible("main") == Answer<bool>(true); }));
    // Without a handler a close request destroys the window.
    ASSERT_TRUE(d.destroy_window("policy"));
    EXPECT_TRUE(eventually([&] { return !d.has_window("policy"); }));
  });
  EXPECT_EQ(code, 0);
}

// SIGKILL, as the out-of-memory killer sends it, twice: each time every page
// loads again, hears first what the program gives it then, and takes
// commands and events; events sent meanwhile are not kept for it.
TEST(GtkDesktop, PagesComeBackAfterTheirWebProcessIsKilled) {
  GtkDesktop d({data_dir(), test_pages()});
  Recorded recorded;
  d.set_invoke_handler(test_commands(recorded));
  std::mutex mutex;
  std::vector<std::string> reloaded;
  d.set_page_reloaded_handler([&](std::string_view label) {
    ASSERT_TRUE(d.emit("again", "true", std::string(label)));
    std::lock_guard lock(mutex);
    reloaded.emplace_back(label);
  });
  const auto reloads = [&] {
    std::lock_guard lock(mutex);
    auto out = reloaded;
    std::sort(out.begin(), out.end());
    return out;
  };
  mu::core::testing::LogCapture logs;
  WindowSpec overlay = window("overlay", "overlay.html");
  overlay.visible = true;
  const int code = run_with(d, config("app.murmel.test.ended", {window("main", "index.html"), overlay}), [&] {
    ASSERT_TRUE(loaded(d, "main"));
    ASSERT_TRUE(loaded(d, "overlay"));
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const json marker = eval(d, "main", "return window.marker;");
      // A command the page still waits for when its process ends.
      ASSERT_TRUE(d.evaluate("main", R"(call({cmd: "hold", args: {}}); return true;)"));
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(recorded.mutex);
        return !recorded.held.empty();
      }));
      const auto killed = murmel::testing::kill_web_processes();
      ASSERT_FALSE(killed.empty());
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(d.emit("meanwhile", std::to_string(i)));
      ASSERT_TRUE(eventually([&] { return reloads().size() == 2 * static_cast<std::size_t>(round); }));
      const std::vector<std::string> each_once{"main", "overlay"};
      const std::vector<std::string> each_twice{"main", "main", "overlay", "overlay"};
      EXPECT_EQ(reloads(), round == 1 ? each_once : each_twice);
      ASSERT_TRUE(loaded(d, "main"));
      ASSERT_TRUE(loaded(d, "overlay"));
      EXPECT_NE(eval(d, "main", "return window.marker;"), marker);
      {
        std::lock_guard lock(recorded.mutex);
        recorded.held.front().resolve("\"too late\"");
        recorded.held.clear();
      }
      // New processes, as many as before: the pages share them as they did.
      const auto now = murmel::testing::web_processes();
      EXPECT_EQ(now.size(), killed.size());
      for (pid_t pid : now) EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 0);

      EXPECT_EQ(eval(d, "main", R"(return await call({cmd: "echo", args: {round: )" + std::to_string(round) + "}});"),
                json({{"ok", {{"round", round}}}}));
      ASSERT_TRUE(d.emit("after", "1"));
      ASSERT_TRUE(eventually([&] { return eval(d, "overlay", "return window.events.length;") == json(2); }));
      EXPECT_EQ(eval(d, "overlay", "return window.events;"),
                json::array({{{"event", "again"}, {"payload", true}}, {{"event", "after"}, {"payload", 1}}}));
    }
    // The second ending came soon after the first reload: its reload waited.
    const auto endings = logs.find("web process ended; reloading the pages", "murmel::gtk");
    ASSERT_EQ(endings.size(), 2u);
    for (const auto& ending : endings) EXPECT_EQ(ending.field_text("reason"), "crashed");
    EXPECT_EQ(endings[0].field_text("delay_ms"), "0");
    EXPECT_EQ(endings[1].field_text("delay_ms"), "1000");
  });
  EXPECT_EQ(code, 0);
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct Outcome {
  int code = -1;
  std::string output;
};

Outcome run_probe(const std::string& env_prefix) {
  Outcome out;
  // A launch that never ends fails the test instead of holding it.
  const std::string command =
      env_prefix + " MU_GTK_PROBE=1 timeout -k 5 60 '" + self_path() + "' --gtest_filter=Probe.* 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out.output += buffer;
  const int status = ::pclose(pipe);
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out.code == 124) out.output += "\n(the launch did not end within 60 s)";
  return out;
}

// The second launch: a desktop with the same identifier and data folder. Its
// exit code is the process's.
TEST(Probe, SecondLaunch) {
  if (!std::getenv("MU_GTK_PROBE")) GTEST_SKIP() << "run by SingleInstance";
  GtkDesktop d({data_dir(), test_pages()});
  auto ran = d.run(config("app.murmel.test.single", {}), [&] { d.exit(7); });
  std::fflush(nullptr);
  std::_Exit(ran ? *ran : 9);
}

// A stand-in tray host: the watcher that status-notifier items register with.
struct FakeWatcher {
  std::mutex mutex;
  std::string service;
  std::string path;
  guint owner = 0;
  guint object = 0;

  // The registered item's bus name and object path; empty until one registers.
  std::pair<std::string, std::string> item() {
    std::lock_guard lock(mutex);
    return {service, path};
  }

  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto& w = *static_cast<FakeWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      std::lock_guard lock(w.mutex);
      if (arg && arg[0] == '/') {
        w.service = sender;
        w.path = arg;
      } else {
        w.service = arg ? arg : "";
        w.path = "/StatusNotifierItem";
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void start() {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
    g_dbus_node_info_unref(info);
    owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
};

// The id of the menu entry labelled `label` in a dbusmenu layout, or -1.
int entry_id(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = entry_id(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

// The id of the entry labelled `label` in the menu that `service` serves at
// `menu_path`, or -1.
int menu_entry(GDBusConnection* bus, const std::string& service, const std::string& menu_path, const std::string& label) {
  GVariant* layout = g_dbus_connection_call_sync(bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                 "GetLayout", g_variant_new("(iias)", 0, -1, nullptr), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!layout) return -1;
  GVariant* root = nullptr;
  guint revision = 0;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  const int id = entry_id(root, label);
  g_variant_unref(root);
  g_variant_unref(layout);
  return id;
}

// A string property of the status-notifier item that `service` serves at
// `item`; nullopt when the call fails.
std::optional<std::string> item_property(GDBusConnection* bus, const std::string& service, const std::string& item,
                                         const char* name) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, service.c_str(), item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

TEST(GtkDesktop, SingleInstance) {
  GtkDesktop d({data_dir(), test_pages()});
  std::atomic<int> seconds{0};
  d.set_second_instance_handler([&](std::vector<std::string> args, std::string) {
    EXPECT_TRUE(args.empty());
    ++seconds;
  });
  const int code = run_with(d, config("app.murmel.test.single", {window("main", "index.html")}), [&] {
    // On the same bus: forwarded to this instance, which sees it; exit 0.
    const Outcome forwarded = run_probe("");
    EXPECT_EQ(forwarded.code, 0) << forwarded.output;
    EXPECT_TRUE(eventually([&] { return seconds == 1; }));
    // Without a bus the launch is a first instance of its own: the lock stops it.
    const Outcome locked = run_probe("env -u DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(locked.code, 1) << locked.output;
    EXPECT_NE(locked.output.find("Murmel is already running"), std::string::npos) << locked.output;
    EXPECT_EQ(seconds, 1);
  });
  EXPECT_EQ(code, 0);
  const auto lock = data_dir() / "murmel.lock";
  ASSERT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(std::filesystem::status(lock).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Once this instance ended, a launch without a bus is the first again.
  const Outcome alone = run_probe("env -u DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(alone.code, 7) << alone.output;
}

// Under GDK_SCALE=2 (set by the test's registration): monitors in physical
// pixels; the tray builds with or without a tray host.
TEST(GtkDesktop, ScaleMonitorsAndTray) {
  GtkDesktop d({data_dir(), test_pages()});
  std::vector<std::string> menu_events;
  const int code = run_with(d, config("app.murmel.test.scale", {window("main", "index.html")}), [&] {
    auto primary = d.primary_monitor();
    ASSERT_TRUE(primary && *primary);
    const Monitor m = **primary;
    const char* scale = std::getenv("GDK_SCALE");
    const double expected = scale ? std::atof(scale) : 1.0;
    EXPECT_EQ(m.scale_factor, expected);
    EXPECT_EQ(m.area, (Rect{{0, 0}, {1024, 768}}));
    EXPECT_EQ(m.work_area, m.area);
    auto at = d.monitor_at({1000, 700});
    ASSERT_TRUE(at && *at);
    EXPECT_EQ(**at, m);
    EXPECT_EQ(d.monitor_at({5000, 5000}), Answer<std::optional<Monitor>>(std::nullopt));
    EXPECT_TRUE(d.pointer_position());

    ASSERT_TRUE(d.show_window("main"));
    ASSERT_TRUE(d.move_window("main", {200, 100}));
    EXPECT_TRUE(eventually([&] {
      auto size = d.outer_size("main");
      return size && size->width == static_cast<std::uint32_t>(400 * expected);
    }));

    TraySpec tray{"main-tray", "Murmel", {{"open", "Open Murmel"}, {"", "", true, true}, {"quit", "Quit"}}, false};
    EXPECT_TRUE(d.build_tray(tray, {[&](std::string_view id) { menu_events.emplace_back(id); }, {}}));
    EXPECT_FALSE(d.build_tray(tray, {}));

    // Once a tray host starts the item registers; "Quit" through its menu.
    FakeWatcher watcher;
    d.post([&] { watcher.start(); });
    ASSERT_TRUE(eventually([&] { return !watcher.item().first.empty(); }));
    const auto [service, item] = watcher.item();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const auto title = item_property(bus, service, item, "Title");
    const auto menu_path = item_property(bus, service, item, "Menu");
    ASSERT_TRUE(title);
    ASSERT_TRUE(menu_path);
    EXPECT_EQ(*title, "Murmel");
    const int open_id = menu_entry(bus, service, *menu_path, "Open Murmel");
    const int quit_id = menu_entry(bus, service, *menu_path, "Quit");
    EXPECT_GE(open_id, 0);
    ASSERT_GE(quit_id, 0);
    GVariant* clicked = g_dbus_connection_call_sync(
        bus, service.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    EXPECT_NE(clicked, nullptr);
    EXPECT_TRUE(eventually([&] {
      auto seen = std::make_shared<std::promise<std::vector<std::string>>>();
      auto f = seen->get_future();
      d.post([&, seen] { seen->set_value(menu_events); });
      return f.wait_for(20s) == std::future_status::ready && f.get() == std::vector<std::string>{"quit"};
    }));
    if (clicked) g_variant_unref(clicked);
    g_object_unref(bus);
    d.post([owner = watcher.owner, object = watcher.object] {
      g_bus_unown_name(owner);
      if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_unregister_object(session, object);
        g_object_unref(session);
      }
    });
    // The registration is gone before the watcher is.
    auto gone = std::make_shared<std::promise<void>>();
    auto gone_future = gone->get_future();
    d.post([gone] { gone->set_value(); });
    EXPECT_EQ(gone_future.wait_for(20s), std::future_status::ready) << "the desktop's loop never ran the unregistration";
  });
  EXPECT_EQ(code, 0);
}

// What the tray does under a tray host. The indicator hears no left click
// (the host opens the menu on it); the menu's entries and the middle click,
// which the indicator turns into the first entry, are what reach the program.
TEST(GtkDesktop, TheTrayMenuAndTheMiddleClickThroughATrayHost) {
  GtkDesktop d({data_dir(), test_pages()});
  std::mutex mutex;
  std::vector<std::string> menu_events;
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return menu_events;
  };
  FakeWatcher watcher;
  const int code = run_with(d, config("app.murmel.test.tray", {window("main", "index.html")}), [&] {
    TraySpec tray{"main-tray", "Murmel", {{"open", "Open Murmel"}, {"", "", true, true}, {"quit", "Quit"}}, false};
    ASSERT_TRUE(d.build_tray(tray, {[&](std::string_view id) {
                                      std::lock_guard lock(mutex);
                                      menu_events.emplace_back(id);
                                    },
                                    {}}));
    d.post([&] { watcher.start(); });
    ASSERT_TRUE(eventually([&] { return !watcher.item().first.empty(); }));
    const auto [service, item] = watcher.item();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // A call to the item's process; its reply, or null.
    auto call = [&](const std::string& path, const char* interface, const char* method, GVariant* args) {
      return g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface, method, args, nullptr,
                                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    auto drop = [](GVariant* v) {
      if (v) g_variant_unref(v);
    };

    const auto menu_path = item_property(bus, service, item, "Menu");
    ASSERT_TRUE(menu_path);
    const int open_id = menu_entry(bus, service, *menu_path, "Open Murmel");
    const int quit_id = menu_entry(bus, service, *menu_path, "Quit");
    ASSERT_GE(open_id, 0);
    ASSERT_GE(quit_id, 0);
    auto click = [&](int id) {
      drop(call(*menu_path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
    };

    click(open_id);
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<std::string>{"open"}; }));
    GVariant* middle = call(item, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 10, 10));
    EXPECT_NE(middle, nullptr);
    drop(middle);
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<std::string>{"open", "open"}; }));
    click(quit_id);
    EXPECT_TRUE(eventually([&] { return seen() == std::vector<std::string>{"open", "open", "quit"}; }));
    g_object_unref(bus);
  });
  EXPECT_EQ(code, 0);
  // The loop has ended: nothing calls into the watcher any more.
  if (watcher.owner) g_bus_unown_name(watcher.owner);
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (watcher.object) g_dbus_connection_unregister_object(session, watcher.object);
    g_object_unref(session);
  }
}

TEST(GtkDesktop, OnlyARenderNodeCountsAsAGpu) {
  const auto dir = data_dir() / "dri";
  struct Case {
    std::vector<std::string> devices;
    bool gpu;
  };
  for (const Case& c : {Case{{}, false}, Case{{"card0"}, false}, Case{{"card0", "renderD128"}, true}}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& name : c.devices) std::ofstream(dir / name).put('\n');
    EXPECT_EQ(has_render_node(dir), c.gpu) << c.devices.size() << " devices";
  }
  EXPECT_FALSE(has_render_node(dir / "missing"));
}

// A picture of the main page as built, kept for a person to look at.
TEST(GtkDesktop, SnapshotOfTheMainPage) {
  GtkDesktop d({data_dir(), ui_assets()});
  WindowSpec main = window("main", "index.html");
  main.size = {1120, 780};
  main.visible = true;
  const char* out_dir = std::getenv("MU_SNAPSHOT_DIR");
  const auto png = std::filesystem::path(out_dir ? out_dir : "/tmp") / "main-page.png";
  const int code = run_with(d, config("app.murmel.test.snapshot", {main}), [&] {
    ASSERT_TRUE(eventually([&] { return d.page_loaded("main") == Answer<bool>(true); }));
    std::this_thread::sleep_for(700ms);  // fonts and the first frame
    std::filesystem::create_directories(png.parent_path());
    ASSERT_TRUE(d.snapshot("main", png));
  });
  EXPECT_EQ(code, 0);
  std::ifstream in(png, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  EXPECT_GT(std::filesystem::file_size(png), 5000u);
}

}  // namespace
