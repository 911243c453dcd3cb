/*
 * Stands in for the desktop, the global shortcuts and the autostart setting, so that an App can
 * run in a test without a window system. A test scripts refusals and readings first, starts the
 * loop with run(), then plays the user through calls such as request_close or invoke and checks
 * what was recorded. Each fake guards its records with its own mutex, which lets the test thread
 * look on while the loop works. FakeFacilities ties the three together and makes an App over them.
 */
#pragma once
// A scripted desktop for tests: it records every request, answers from a
// script and runs a loop on the thread that calls run() until exit(). Window
// and tray handlers run on that loop; so do posted tasks and invocations.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "murmel/app.h"
#include "murmel/desktop.h"

namespace murmel::testing {

// The mutex is not recursive and handlers call back into the desktop, so handlers and tasks must
// run with mutex_ released. Methods whose names end in _locked expect the caller to hold it.
class FakeDesktop final : public Desktop {
 public:
  // What is known of one window: the first values come from its spec, later ones from requests.
  // The position stays empty until a request or the user moves the window.
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool decorations = true;
    bool shadow = true;
    bool ignore_mouse = false;
    std::optional<PhysicalPosition> position;
    LogicalSize inner;
    WindowEventHandler handler;
  };
  // One accepted emit. An empty label means the caller named no window; the comparison lets a test
  // match whole events.
  struct Emitted {
    std::string event;
    std::string json;
    std::optional<std::string> label;
    bool operator==(const Emitted&) const = default;
  };

  // --- the script -------------------------------------------------------
  // Requests that are refused, by "<op>" or "<op> <label>" ("show main",
  // "emit", "build recorder", "tray"). Refused requests are recorded too.
  void refuse(std::string request) {
    std::lock_guard lock(mutex_);
    // A refusal stays in force for the life of the fake, since nothing removes it.
    refused_.insert(std::move(request));
  }
  // run() fails with this text instead of building the application.
  void fail_build(std::string error) {
    std::lock_guard lock(mutex_);
    build_error_ = std::move(error);
  }
  void set_pointer(std::optional<PhysicalPosition> pointer) {
    std::lock_guard lock(mutex_);
    // Empty, which is also the initial state, makes pointer_position() fail.
    pointer_ = pointer;
  }
  // The first monitor is the primary one.
  void set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  // The outer size reported for a window; default: its inner size at scale 1.
  void set_outer_size(std::string label, std::optional<PhysicalSize> size) {
    std::lock_guard lock(mutex_);
    // An empty size is an entry of its own: outer_size() then fails instead of falling back to the
    // inner size.
    outer_[std::move(label)] = size;
  }

  // --- what happened ----------------------------------------------------
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Requests that start with `prefix` ("show", "emit open-page").
  std::vector<std::string> requests(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
      if (r.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  // Forgets the records alone; windows, tray, script and exit code stay, so a test can check one
  // step at a time.
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    emitted_.clear();
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::optional<Window> window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    // A copy, so it does not follow later changes; ask again after each step.
    return it->second;
  }
  std::optional<TraySpec> tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  // Returned by reference and without the lock. run() fills it before it calls started(), so read
  // it from then on.
  const DesktopConfig& config() const { return config_; }

  // --- driving it -------------------------------------------------------
  // Runs fn on the loop and waits for it (or runs it at once on the loop).
  template <class F>
  auto on_loop(F&& fn) -> decltype(fn()) {
    // On the loop thread, waiting for a posted task would block for good, as that thread is the
    // one that has to run it.
    if (on_ui_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto done = task.get_future();
    post([&task] { task(); });
    // Blocks until the loop reaches the task, so run() must be active and not yet told to exit. An
    // exception from fn comes out here, on the calling thread.
    return done.get();
  }
  // As the user would: the handlers run on the loop.
  bool request_close(std::string label) {
    return on_loop([&] {
      auto handler = handler_of(label);
      // Without a handler, nothing cancels the close and the window goes. True from the handler
      // keeps it, and the caller gets that true back.
      const bool cancelled = handler && handler(WindowEvent{WindowEvent::Kind::CloseRequested, {}});
      if (!cancelled) {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
      }
      return cancelled;
    });
  }
  void move_by_user(std::string label, PhysicalPosition to) {
    on_loop([&] {
      {
        std::lock_guard lock(mutex_);
        // Stored before the handler hears of the move, so a look at the window from there finds
        // the new place. No "move" is recorded, as the app did not ask for it.
        if (auto it = windows_.find(label); it != windows_.end()) it->second.position = to;
      }
      if (auto handler = handler_of(label)) handler(WindowEvent{WindowEvent::Kind::Moved, to});
    });
  }
  void click_tray_item(std::string id) {
    on_loop([&] {
      // The id is passed on without a check against the menu in tray_, so a test can also send one
      // that is not there.
      if (tray_handlers_.on_menu) tray_handlers_.on_menu(id);
    });
  }
  void tray_icon_event(TrayIconEvent event) {
    on_loop([&] {
      if (tray_handlers_.on_icon) tray_handlers_.on_icon(event);
    });
  }
  void second_launch(std::vector<std::string> args, std::string cwd = "/") {
    on_loop([&] {
      if (second_instance_) second_instance_(args, cwd);
    });
  }
  // A page's invocation, delivered on the loop; the future holds {ok, payload}
  // once settled (or {false, "Command X not found"}).
  std::future<std::pair<bool, std::string>> invoke(Invocation invocation) {
    // Shared because std::function needs a copyable target and a promise can only be moved; the
    // posted task and the reply both hold it.
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    post([this, invocation = std::move(invocation), promise] {
      Reply reply([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
      // A handler that returns true takes on the duty to settle the reply, at once or later; until
      // then the future stays pending. False, or no handler set, leads to the rejection below.
      const bool handled = invoke_ && invoke_(invocation, reply);
      if (!handled) reply.reject("Command " + invocation.command + " not found");
    });
    return future;
  }

  // --- Desktop ----------------------------------------------------------
  Answer<int> run(const DesktopConfig& config, std::function<void()> started) override {
    {
      std::lock_guard lock(mutex_);
      record_locked("run");
      // A scripted failure returns before the loop thread, config and windows are set, and
      // started() is not called.
      if (build_error_) return std::unexpected(*build_error_);
      // Set before started() runs, so that on_ui_thread() is already true there and on_loop()
      // calls straight through.
      loop_thread_ = std::this_thread::get_id();
      config_ = config;
      // These windows do not pass through build_window, so they leave no "build" request and a
      // scripted refusal does not stop them.
      for (const auto& spec : config.windows) add_window_locked(spec);
    }
    // Called with the lock released, since it may build windows or the tray, which take it.
    if (started) started();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          // Checked before timers and tasks, so once a task has called exit() no further one
          // starts, and what is still queued is left unrun.
          if (exit_code_) {
            loop_thread_ = {};
            return *exit_code_;
          }
          const auto now = std::chrono::steady_clock::now();
          // Due timers go ahead of posted tasks. Among several that are due, the one added first
          // runs first, even if another was due earlier.
          auto due = std::find_if(timers_.begin(), timers_.end(), [&](const auto& t) { return t.first <= now; });
          if (due != timers_.end()) {
            task = std::move(due->second);
            timers_.erase(due);
            break;
          }
          if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
            break;
          }
          auto next = std::min_element(timers_.begin(), timers_.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
          if (next == timers_.end()) {
            // Neither wait needs a predicate: after a wake-up, spurious or not, the inner loop
            // looks at exit code, timers and tasks afresh. post, post_after and exit notify, so a
            // new and earlier timer cuts a wait short.
            wake_.wait(lock);
          } else {
            wake_.wait_until(lock, next->first);
          }
        }
      }
      // Runs outside the lock so that it can post, emit or change windows.
      task();
    }
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    record_locked("exit " + std::to_string(code));
    // The first code wins: after exit(0) and exit(3), run() returns 0, though both requests are
    // recorded.
    if (!exit_code_) exit_code_ = code;
    wake_.notify_all();
  }
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
    wake_.notify_all();
  }
  void post_after(std::uint32_t ms, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    // The due time is fixed now, on the steady clock, not when the loop first sees the timer. Zero
    // milliseconds is due at the next look.
    timers_.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    wake_.notify_all();
  }
  bool on_ui_thread() const override {
    std::lock_guard lock(mutex_);
    // Before run() and after it returns, loop_thread_ is the default id, which matches no running
    // thread, so the answer is false.
    return loop_thread_ == std::this_thread::get_id();
  }
  void set_invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
  void set_second_instance_handler(SecondInstanceHandler handler) override { second_instance_ = std::move(handler); }
  // Its pages have no process that could end.
  void set_page_reloaded_handler(PageReloadedHandler) override {}

  Status build_window(const WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    // The request is recorded, and may be refused, before the label is checked, so a duplicate
    // build shows up in requests() as well.
    if (auto refused = record_locked("build " + spec.label)) return *refused;
    if (windows_.count(spec.label)) return std::unexpected(std::string("a window with this label exists"));
    add_window_locked(spec);
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) > 0;
  }
  Status move_window(std::string_view label, PhysicalPosition p) override {
    // The target is part of the recorded text: moving "main" to 10, 20 gives "move main 10,20".
    return change(label, "move", [&](Window& w) { w.position = p; },
                  " " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  Status resize_window(std::string_view label, LogicalSize size) override {
    // The recorded text has whole numbers, as in "resize main 640x480", with fractions cut off;
    // the window keeps the size as given.
    return change(label, "resize", [&](Window& w) { w.inner = size; },
                  " " + std::to_string(static_cast<int>(size.width)) + "x" +
                      std::to_string(static_cast<int>(size.height)));
  }
  Status show_window(std::string_view label) override {
    return change(label, "show", [](Window& w) { w.visible = true; });
  }
  Status hide_window(std::string_view label) override {
    return change(label, "hide", [](Window& w) { w.visible = false; });
  }
  Status destroy_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (auto refused = record_locked("destroy " + std::string(label))) return *refused;
    // The window goes without a CloseRequested event, so its handler has no say, unlike in
    // request_close().
    if (!windows_.erase(std::string(label))) return std::unexpected(std::string("no such window"));
    return {};
  }
  Status unminimize_window(std::string_view label) override {
    return change(label, "unminimize", [](Window& w) { w.minimized = false; });
  }
  Status focus_window(std::string_view label) override {
    // Sets the flag on this window and leaves it as it is on the others.
    return change(label, "focus", [](Window& w) { w.focused = true; });
  }
  Status set_decorations(std::string_view label, bool on) override {
    return change(label, "decorations", [&](Window& w) { w.decorations = on; }, on ? " on" : " off");
  }
  Status set_shadow(std::string_view label, bool on) override {
    return change(label, "shadow", [&](Window& w) { w.shadow = on; }, on ? " on" : " off");
  }
  Status set_ignore_mouse(std::string_view label, bool ignore) override {
    return change(label, "ignore-mouse", [&](Window& w) { w.ignore_mouse = ignore; }, ignore ? " on" : " off");
  }
  Answer<PhysicalSize> outer_size(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no such window"));
    // The window must exist even when a size is scripted for its label. This query is not
    // recorded, so refuse() has no effect on it.
    if (auto o = outer_.find(std::string(label)); o != outer_.end()) {
      if (!o->second) return std::unexpected(std::string("the size cannot be read"));
      return *o->second;
    }
    return PhysicalSize{static_cast<std::uint32_t>(it->second.inner.width),
                        static_cast<std::uint32_t>(it->second.inner.height)};
  }
  Status on_window_event(std::string_view label, WindowEventHandler handler) override {
    // Replaces an earlier handler. If the request is refused or the window is missing, the handler
    // is dropped.
    return change(label, "listen", [&](Window& w) { w.handler = std::move(handler); });
  }
  Answer<PhysicalPosition> pointer_position() override {
    std::lock_guard lock(mutex_);
    if (!pointer_) return std::unexpected(std::string("the pointer cannot be read"));
    return *pointer_;
  }
  Answer<std::optional<Monitor>> monitor_at(PhysicalPosition p) override {
    std::lock_guard lock(mutex_);
    for (const auto& m : monitors_) {
      const auto& a = m.area;
      // Left and top edges belong to the monitor, right and bottom do not: at x = 0 with width
      // 1920, 1919 is inside and 1920 falls to a neighbour. The 64-bit sum keeps negative
      // positions right, so -1920 plus 1920 ends at 0. Where monitors overlap, the first in the
      // list wins.
      if (p.x >= a.position.x && p.y >= a.position.y &&
          p.x < a.position.x + static_cast<std::int64_t>(a.size.width) &&
          p.y < a.position.y + static_cast<std::int64_t>(a.size.height)) {
        return m;
      }
    }
    // No monitor at this point is a successful but empty answer, not an error.
    return std::optional<Monitor>{};
  }
  Answer<std::optional<Monitor>> primary_monitor() override {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return std::optional<Monitor>{};
    return monitors_.front();
  }
  Status emit(std::string_view event, std::string json, std::optional<std::string> label) override {
    std::lock_guard lock(mutex_);
    // A refused emit appears in requests() but not in emitted().
    if (auto refused = record_locked("emit " + std::string(event))) return *refused;
    emitted_.push_back({std::string(event), std::move(json), std::move(label)});
    return {};
  }
  Status build_tray(const TraySpec& spec, TrayHandlers handlers) override {
    std::lock_guard lock(mutex_);
    if (auto refused = record_locked("tray")) return *refused;
    // Reached when the request was not refused; a second build replaces both the spec and the
    // handlers.
    tray_ = spec;
    tray_handlers_ = std::move(handlers);
    return {};
  }

 private:
  // Records the request; the refusal when the script refuses it.
  std::optional<std::unexpected<std::string>> record_locked(const std::string& request) {
    requests_.push_back(request);
    // The text up to the first blank, or the whole text without one. "move main 10,20" is thus
    // refused by "move" or by that full text, "show main" by "show" or "show main".
    const std::string op = request.substr(0, request.find(' '));
    if (refused_.count(request) || refused_.count(op)) {
      return std::unexpected(std::string("refused: ") + request);
    }
    return std::nullopt;
  }
  void add_window_locked(const WindowSpec& spec) {
    Window w;
    w.spec = spec;
    w.visible = spec.visible;
    w.decorations = spec.decorations;
    w.shadow = spec.shadow;
    w.inner = spec.size;
    // Assignment replaces a window of the same label, so build_window checks for one first.
    windows_[spec.label] = std::move(w);
  }
  template <class F>
  Status change(std::string_view label, std::string op, F&& fn, std::string detail = {}) {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a request for an unknown label is still listed although it
    // fails.
    if (auto refused = record_locked(op + " " + std::string(label) + detail)) return *refused;
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no such window"));
    // Runs under mutex_, so fn may set fields of the window but must not call back into the
    // desktop.
    fn(it->second);
    return {};
  }
  WindowEventHandler handler_of(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // A copy, so the caller can run it after the lock is gone and even if the window is erased
    // meanwhile. Empty for an unknown label.
    return it == windows_.end() ? WindowEventHandler{} : it->second.handler;
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  // Kept in the order added, not by due time; run() searches the list for what is due and what
  // comes next.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers_;
  std::thread::id loop_thread_;
  std::optional<int> exit_code_;
  std::optional<std::string> build_error_;
  DesktopConfig config_;
  std::vector<std::string> requests_;
  std::set<std::string> refused_;
  std::vector<Emitted> emitted_;
  std::map<std::string, Window> windows_;
  // A missing label means the inner size counts; a label with an empty value means the size cannot
  // be read.
  std::map<std::string, std::optional<PhysicalSize>> outer_;
  std::optional<PhysicalPosition> pointer_;
  std::vector<Monitor> monitors_;
  std::optional<TraySpec> tray_;
  TrayHandlers tray_handlers_;
  InvokeHandler invoke_;
  SecondInstanceHandler second_instance_;
};

// Keeps registered shortcuts in a list, and fire() plays the key press. Unlike the desktop it has
// no loop, so handlers run on the thread that fires.
class FakeShortcuts final : public GlobalShortcuts {
 public:
  struct Registered {
    Shortcut shortcut;
    ShortcutHandler handler;
  };

  // Registration of these shortcut texts (as parsed) is refused.
  void refuse(Shortcut shortcut) {
    std::lock_guard lock(mutex_);
    refused_.push_back(std::move(shortcut));
  }
  void fail_unregister(bool fail) {
    std::lock_guard lock(mutex_);
    fail_unregister_ = fail;
  }
  std::vector<Shortcut> registered() const {
    std::lock_guard lock(mutex_);
    std::vector<Shortcut> out;
    for (const auto& r : registered_) out.push_back(r.shortcut);
    return out;
  }
  int unregister_calls() const {
    std::lock_guard lock(mutex_);
    return unregister_calls_;
  }
  // Presses or releases a registered shortcut, on the calling thread.
  bool fire(const Shortcut& shortcut, ShortcutState state) {
    ShortcutHandler handler;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : registered_) {
        // The search does not stop at a match, so if a shortcut was registered twice the later
        // handler is taken.
        if (r.shortcut == shortcut) handler = r.handler;
      }
    }
    if (!handler) return false;
    // Called from a copy, outside the lock, because a handler may register or release shortcuts
    // itself.
    handler(state);
    return true;
  }

  Status unregister_all() override {
    std::lock_guard lock(mutex_);
    // Counts failed attempts too. On failure the registrations stay, and fire() still reaches
    // them.
    ++unregister_calls_;
    if (fail_unregister_) return std::unexpected(std::string("the shortcuts cannot be released"));
    registered_.clear();
    return {};
  }
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    std::lock_guard lock(mutex_);
    if (std::find(refused_.begin(), refused_.end(), shortcut) != refused_.end()) {
      return std::unexpected(std::string("the shortcut is grabbed by another client"));
    }
    // Duplicates are not rejected; a shortcut registered twice is listed twice by registered().
    registered_.push_back({shortcut, std::move(handler)});
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Registered> registered_;
  std::vector<Shortcut> refused_;
  bool fail_unregister_ = false;
  int unregister_calls_ = 0;
};

// Remembers one on/off setting and the calls that tried to change it. A scripted error leaves the
// setting as it was, though the call is still listed.
class FakeAutostart final : public Autostart {
 public:
  Status enable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("enable");
    if (error_) return std::unexpected(*error_);
    enabled_ = true;
    return {};
  }
  Status disable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable");
    if (error_) return std::unexpected(*error_);
    enabled_ = false;
    return {};
  }
  Answer<bool> is_enabled() override {
    std::lock_guard lock(mutex_);
    // Answers even while an error is scripted, and is not listed in calls().
    return enabled_;
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // An empty value ends the failure, so a test can let a retry succeed.
    error_ = std::move(error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> error_;
  std::vector<std::string> calls_;
};

// The three fakes behind one App.
struct FakeFacilities {
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();

  Facilities facilities() const { return {desktop, shortcuts, autostart}; }
  // Makes a new App at each call, over the same three fakes, so a test should keep the one it got.
  std::shared_ptr<App> app() const { return App::create(facilities()); }
};

}  // namespace murmel::testing
