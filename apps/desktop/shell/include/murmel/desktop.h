#pragma once
// The desktop the shell runs on: windows with web pages, events to the pages,
// the tray, the user-interface thread and its loop, single instance, global
// shortcuts and start at login. The shell's logic sees only these interfaces;
// the platform realization lives elsewhere and a scripted fake lives in
// testing/.
//
// Every Desktop operation may be called from any thread. The realization
// carries window work out on the user-interface (UI) thread. Off the UI
// thread, operations that answer something (build_window, has_window, sizes,
// pointer, monitors, build_tray) wait for the UI thread's answer; the others
// only queue the request and return success, so a busy UI thread never blocks
// their callers. On the UI thread, everything runs at once. Positions and sizes are
// physical pixels unless a name says logical.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmel {

// A request the window system or the desktop refused, with its text.
using Status = std::expected<void, std::string>;
template <class T>
using Answer = std::expected<T, std::string>;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Rect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Rect area;       // the whole monitor
  Rect work_area;  // less panels and docks
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A window to build. The page is one of the program's own pages, with an
// optional query ("prompt.html?app=Zoom").
struct WindowSpec {
  std::string label;
  std::string page;
  std::string title;
  LogicalSize size;  // inner size
  std::optional<LogicalSize> min_size;
  bool resizable = true;
  bool visible = false;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focused = true;    // takes the focus when it appears
  bool focusable = true;  // can take the keyboard focus at all
  bool skip_taskbar = false;
  bool centered = false;  // centred on the monitor when first shown
  bool operator==(const WindowSpec&) const = default;
};

struct WindowEvent {
  enum class Kind : std::uint8_t { Moved, CloseRequested };
  Kind kind = Kind::Moved;
  PhysicalPosition position;  // Moved: the new top-left corner
};

// Runs on the UI thread. For CloseRequested, returning true cancels the close;
// for every other event the result is ignored.
using WindowEventHandler = std::function<bool(const WindowEvent&)>;

struct TrayItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool operator==(const TrayItem&) const = default;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> menu;
  bool menu_on_left_click = false;
  bool operator==(const TraySpec&) const = default;
};

struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// Both run on the UI thread.
struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// One invocation of a native command by a page.
struct Invocation {
  std::string window;   // the sender's window label
  std::string command;  // as sent, compared byte for byte by the handler
  std::string args;     // the arguments as the JSON text the page's message carried
};

// Settles one invocation: exactly once, from any thread. Copies share the
// one settlement; later calls are ignored.
class Reply {
 public:
  // ok: payload is a JSON value; otherwise payload is the error text.
  using Settle = std::function<void(bool ok, std::string payload)>;

  Reply() = default;
  explicit Reply(Settle settle);

  // Resolves with a JSON value ("null", "{...}", "\"text\"").
  void resolve(std::string json) const;
  // Rejects with one error text (sent to the page as a JSON string).
  void reject(std::string error) const;
  // True once resolve or reject ran.
  bool settled() const;

 private:
  struct Shared;
  void settle(bool ok, std::string payload) const;
  std::shared_ptr<Shared> shared_;
};

// Runs on the UI thread for each invocation. Returns false when the command
// name is unknown; the desktop then rejects it with "Command {name} not found".
// When it returns true it has settled the reply or will settle it later.
using InvokeHandler = std::function<bool(const Invocation&, Reply)>;

// The second launch's arguments and working directory; runs on the UI thread
// of the running instance.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

// Runs on the UI thread once a window's page has loaded again after the
// process that ran it ended (the desktop reloads such pages by itself). The
// page starts as at its first load and has missed the events sent meanwhile.
using PageReloadedHandler = std::function<void(std::string_view label)>;

struct DesktopConfig {
  std::string identifier;    // also the single-instance name
  std::string product_name;  // "Murmel"
  std::vector<WindowSpec> windows;  // built hidden, before `started` runs
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Builds the application with single instance (a second launch forwards to
  // the first and returns 0 at once), then the configured windows, then runs
  // `started` once on the UI thread, then the loop until exit(). The exit code,
  // or the error when the application cannot be built (no display).
  virtual Answer<int> run(const DesktopConfig& config, std::function<void()> started) = 0;
  // Ends the loop; run() returns `code`. Also from within `started`.
  virtual void exit(int code) = 0;
  // Runs fn on the UI thread, now or later, in the order posted.
  virtual void post(std::function<void()> fn) = 0;
  virtual void post_after(std::uint32_t ms, std::function<void()> fn) = 0;
  // True on the UI thread.
  virtual bool on_ui_thread() const = 0;

  // Set before run().
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_second_instance_handler(SecondInstanceHandler handler) = 0;
  virtual void set_page_reloaded_handler(PageReloadedHandler handler) = 0;

  // Windows, found by label.
  virtual Status build_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Status move_window(std::string_view label, PhysicalPosition position) = 0;
  virtual Status resize_window(std::string_view label, LogicalSize inner) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  // Without a close request; the page cannot object.
  virtual Status destroy_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status set_decorations(std::string_view label, bool on) = 0;
  virtual Status set_shadow(std::string_view label, bool on) = 0;
  // Clicks, hovering and scrolling go to whatever lies beneath.
  virtual Status set_ignore_mouse(std::string_view label, bool ignore) = 0;
  virtual Answer<PhysicalSize> outer_size(std::string_view label) = 0;
  // Replaces the window's handler.
  virtual Status on_window_event(std::string_view label, WindowEventHandler handler) = 0;

  // Pointer and monitors; none when no monitor holds the point.
  virtual Answer<PhysicalPosition> pointer_position() = 0;
  virtual Answer<std::optional<Monitor>> monitor_at(PhysicalPosition point) = 0;
  virtual Answer<std::optional<Monitor>> primary_monitor() = 0;

  // Sends a user-interface event with a JSON payload to one window's page, or
  // to every window when `label` is none.
  virtual Status emit(std::string_view event, std::string json, std::optional<std::string> label = std::nullopt) = 0;

  // One tray icon with its menu.
  virtual Status build_tray(const TraySpec& spec, TrayHandlers handlers) = 0;
};

// A parsed global shortcut: modifiers and one key.
struct Shortcut {
  enum Modifier : std::uint8_t { Control = 1, Shift = 2, Alt = 4, Super = 8 };
  std::uint8_t modifiers = 0;
  std::string key;  // canonical: "A"-"Z", "0"-"9", "F1"-"F24", "Space", ...
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState : std::uint8_t { Pressed, Released };

// May run on any thread, never for long: work that waits goes elsewhere.
using ShortcutHandler = std::function<void(ShortcutState)>;

// The parser every realization uses: modifiers ("Control"/"Ctrl", "Shift",
// "Alt"/"Option", "Super"/"Meta"/"Cmd"/"Command", any letter case) and exactly
// one key last (a letter in either case, a digit, "F1"-"F24", "Space", "Tab",
// "Enter", "Backspace", "Delete", "Insert", "Home", "End", "PageUp",
// "PageDown", "Up", "Down", "Left", "Right"). Pieces are separated by "+".
Answer<Shortcut> parse_shortcut(std::string_view text);

// System-wide shortcuts of the program. Callable from any thread; the
// realization registers on the UI thread and the caller waits for the outcome.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual Status unregister_all() = 0;
  virtual Answer<Shortcut> parse(std::string_view text) { return parse_shortcut(text); }
  // Fails when the shortcut cannot be had (another program holds it).
  virtual Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
};

// Start at login, launching the program with "--hidden".
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Answer<bool> is_enabled() = 0;
};

}  // namespace murmel
