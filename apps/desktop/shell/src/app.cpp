/*
 * Holds the desktop facilities and, once start-up has built it, the one application state, and
 * passes the page's commands to a handler.
 */
#include "murmel/app.h"

#include "murmel/app_state.h"

namespace murmel {

std::shared_ptr<App> App::create(Facilities facilities) {
  return std::shared_ptr<App>(new App(std::move(facilities)));
}

// Succeeds once: a null state or a second one gives false, and the state already held stays.
bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  if (state_ || !state) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void App::set_command_handler(CommandHandler handler) {
  // Weak, so the handler kept by the desktop does not keep the app alive.
  std::weak_ptr<App> weak = weak_from_this();
  desktop().set_invoke_handler([weak, handler = std::move(handler)](const Invocation& invocation, Reply reply) {
    auto app = weak.lock();
    if (!app || !handler) return false;
    return handler(*app, invocation, std::move(reply));
  });
}

std::string not_managed_text(std::string_view command) {
  return "the application state is not managed yet (command `" + std::string(command) + "`, field `state`)";
}

}  // namespace murmel
