#pragma once
// The desktop on GTK 3 and WebKitGTK: one window with one web view per label,
// the pages served from memory under murmel://app, the "mu" and "muWindow"
// message handlers, events into the pages, the tray indicator and single
// instance through GtkApplication plus a lock file. Pages whose web process
// ended are loaded again. No GTK type appears here.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "assets.h"
#include "murmel/desktop.h"

namespace murmel::gtk {

inline constexpr std::string_view kOrigin = "murmel://app";

// Whether `dri` (the GPU devices' folder, "/dev/dri") holds a render node.
// Without one the pages are drawn without WebKit's compositing: on software
// GL it showed the first frame, and then each change, a second or more late.
bool has_render_node(const std::filesystem::path& dri);

struct GtkDesktopOptions {
  // Holds "murmel.lock" and the pages' storage ("webview").
  std::filesystem::path data_dir;
  AssetTable assets;
  // The product icon ("/favicon.svg" of the assets when empty): the default
  // window icon and the tray's icon.
  std::string icon_path = "/favicon.svg";
  // Adds a handler "muEcho" that answers each message with itself at once:
  // the floor the command channel is measured against.
  bool echo_handler = false;
};

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(GtkDesktopOptions options);
  ~GtkDesktop() override;

  Answer<int> run(const DesktopConfig& config, std::function<void()> started) override;
  void exit(int code) override;
  void post(std::function<void()> fn) override;
  void post_after(std::uint32_t ms, std::function<void()> fn) override;
  bool on_ui_thread() const override;

  void set_invoke_handler(InvokeHandler handler) override;
  void set_second_instance_handler(SecondInstanceHandler handler) override;
  void set_page_reloaded_handler(PageReloadedHandler handler) override;

  Status build_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) override;
  Status move_window(std::string_view label, PhysicalPosition position) override;
  Status resize_window(std::string_view label, LogicalSize inner) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status destroy_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status set_decorations(std::string_view label, bool on) override;
  Status set_shadow(std::string_view label, bool on) override;
  Status set_ignore_mouse(std::string_view label, bool ignore) override;
  Answer<PhysicalSize> outer_size(std::string_view label) override;
  Status on_window_event(std::string_view label, WindowEventHandler handler) override;

  Answer<PhysicalPosition> pointer_position() override;
  Answer<std::optional<Monitor>> monitor_at(PhysicalPosition point) override;
  Answer<std::optional<Monitor>> primary_monitor() override;

  Status emit(std::string_view event, std::string json, std::optional<std::string> label = std::nullopt) override;
  Status build_tray(const TraySpec& spec, TrayHandlers handlers) override;

  // Beyond the seam, for tests and diagnostics; all wait for the UI thread.
  // The address the window's view shows; empty before its first load.
  Answer<std::string> page_uri(std::string_view label);
  // True once the view finished loading its current page.
  Answer<bool> page_loaded(std::string_view label);
  Status load_uri(std::string_view label, std::string uri);
  // Runs script as the body of an async function in the page; the value it
  // returns (a promise settled) as JSON text. Waits at most 5 s.
  Answer<std::string> evaluate(std::string_view label, std::string script);
  // The visible part of the page as a PNG file. Waits at most 5 s.
  Status snapshot(std::string_view label, const std::filesystem::path& png);
  Answer<bool> is_visible(std::string_view label);
  Answer<bool> is_minimized(std::string_view label);
  Status minimize_window(std::string_view label);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace murmel::gtk
