#pragma once
// The application handle: the desktop with its global facilities, the one
// registered application state, the command seam and the blocking pool.
// Shared (std::shared_ptr<App>) by the UI thread's handlers and the shell's
// background threads, which all live as long as the process.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "murmel/blocking_pool.h"
#include "murmel/desktop.h"

namespace murmel {

struct AppState;
class App;

// The command dispatcher (handle_invoke): runs on the UI thread; returns false
// for a command name it does not know.
using CommandHandler = std::function<bool(App& app, const Invocation& invocation, Reply reply)>;

struct Facilities {
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  std::shared_ptr<Autostart> autostart;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Every facility must be present.
  static std::shared_ptr<App> create(Facilities facilities);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Desktop& desktop() const { return *facilities_.desktop; }
  GlobalShortcuts& shortcuts() const { return *facilities_.shortcuts; }
  Autostart& autostart() const { return *facilities_.autostart; }
  BlockingPool& blocking() { return pool_; }

  // Registers the state; only the first call takes effect (false afterwards).
  bool manage(std::shared_ptr<AppState> state);
  // Null until manage(): commands then answer with their "not managed" text.
  std::shared_ptr<AppState> state() const;

  // Installs `handler` as the desktop's invoke handler, called with this app.
  void set_command_handler(CommandHandler handler);

  // True for the first caller only: the one that ends the program.
  bool begin_quit() { return !quitting_.exchange(true); }

 private:
  explicit App(Facilities facilities) : facilities_(std::move(facilities)) {}

  Facilities facilities_;
  BlockingPool pool_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
  std::atomic<bool> quitting_{false};
};

// The text a command gives before the state is registered: "the application
// state is not managed yet (command `{command}`, field `state`)". Pages
// repeat a command whose error holds "not managed".
std::string not_managed_text(std::string_view command);

}  // namespace murmel
