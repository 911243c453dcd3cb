/*
 * Looks up an invoked command by name, checks that the calling window may use it, runs it and
 * answers through the reply. Commands with an async prefix run on the app's blocking pool, the
 * others on the calling thread; both go through run_command, which fetches the state, reads the
 * arguments and picks the body. An unknown name makes dispatch return false with the reply unused,
 * while a refused window is answered and counts as handled. command_handler binds one shared
 * context to the program's own table.
 */
#include <exception>

#include "mu/core/log.h"
#include "mu/core/thread.h"
#include "bodies.h"

namespace murmel::commands {

namespace {

namespace log = mu::core::log;
constexpr std::string_view kTarget = "murmel_lib::commands";

// The first entry with the name wins. The result points into the table, and pool jobs keep that
// pointer, so the table must outlive them.
const Command* find_command(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Steps after the window check: the state, the arguments, the body.
void run_command(const Command& command, App& app, const CommandContext& context, const Invocation& invocation,
                 const Reply& reply) {
  std::shared_ptr<AppState> state;
  // A command that does not read the state still runs when there is none, with call.state null.
  if (command.reads_state) {
    state = app.state();
    if (!state) return reply.reject(not_managed_text(command.name));
  }
  ArgReader args(command.name, invocation.args);
  Call call{app, std::move(state), args, context, command.name};
  TextOutcome text;
  // A text_body wins when set and its result is already reply text; otherwise `body` must be set,
  // and its JSON value is serialised by reply_text.
  if (command.text_body) {
    text = command.text_body(call);
  } else if (Outcome outcome = command.body(call)) {
    text = reply_text(*outcome);
  } else {
    text = std::unexpected(std::move(outcome.error()));
  }
  if (text) {
    reply.resolve(std::move(*text));
  } else {
    reply.reject(std::move(text.error()));
  }
}

}  // namespace

// Turns the std::system_error of a failed thread start into error text; other exceptions pass
// through.
std::expected<std::jthread, std::string> spawn_named_thread(std::string name, std::function<void()> body) {
  try {
    return mu::core::spawn_named(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool dispatch(std::span<const Command> table, App& app, const std::shared_ptr<const CommandContext>& context,
              const Invocation& invocation, Reply reply) {
  const Command* command = find_command(table, invocation.command);
  if (!command) return false;
  if (!(command->windows & window_mask(invocation.window))) {
    reply.reject("the " + invocation.window + " window cannot use " + invocation.command);
    return true;
  }
  // The prefix does two jobs: being non-empty selects the pool, and its text opens the message
  // sent if the job dies.
  if (!command->async_prefix.empty()) {
    const std::string prefix(command->async_prefix);
    // dispatch returns before the job runs, so the job owns copies of the invocation and reply and
    // shares ownership of the app and context. Capturing the parameters by reference would leave
    // them dangling.
    app.blocking().spawn(
        [command, handle = app.shared_from_this(), context, invocation, reply] {
          run_command(*command, *handle, *context, invocation, reply);
        },
        [prefix, reply](std::string reason) { reply.reject(prefix + " stopped unexpectedly: " + reason); });
    return true;
  }
  try {
    run_command(*command, app, *context, invocation, reply);
  } catch (const std::exception& e) {
    // Bodies give their failures as values; this is a fault. Only the name is
    // recorded: arguments never reach the log.
    log::error(kTarget, "command stopped unexpectedly", {{"command", command->name}});
    reply.reject("command " + invocation.command + " stopped unexpectedly: " + e.what());
  }
  return true;
}

bool handle_invoke(App& app, const std::shared_ptr<const CommandContext>& context, const Invocation& invocation,
                   Reply reply) {
  return dispatch(command_table(), app, context, invocation, std::move(reply));
}

CommandHandler command_handler(std::shared_ptr<const CommandContext> context) {
  return [context = std::move(context)](App& app, const Invocation& invocation, Reply reply) {
    return handle_invoke(app, context, invocation, std::move(reply));
  };
}

// Leaves `documents` at its default; export_meeting falls back to system_documents_folder() when
// none is set.
CommandContext default_context() {
  CommandContext context;
  context.launcher = system_launcher();
  context.spawn_thread = spawn_named_thread;
  context.windows = default_window_commands();
  return context;
}

}  // namespace murmel::commands
