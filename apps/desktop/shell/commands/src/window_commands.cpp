/*
 * Answers the commands of the recorder badge and the meeting prompt by passing them to replaceable
 * functions in the call's context. Where the context has none, resizing and starting fall back to
 * the defaults built here.
 */
#include "bodies.h"

namespace murmel::commands {

namespace {

// Only the width changes, between 250 and 56; the height stays at 56. Without a recorder window
// nothing happens.
void resize_recorder_badge(App& app, bool expanded) {
  if (!app.desktop().has_window("recorder")) return;
  // A refused resize is ignored: the badge keeps its size.
  (void)app.desktop().resize_window("recorder", expanded ? LogicalSize{250, 56} : LogicalSize{56, 56});
}

}  // namespace

// The default start always fails with a text for the page, and the default dismiss does nothing.
WindowCommands default_window_commands() {
  WindowCommands windows;
  windows.recorder_resize = resize_recorder_badge;
  windows.meeting_prompt_start = [](App&, const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("meetings cannot be started from the prompt yet"));
  };
  windows.meeting_prompt_dismiss = [](App&) {};
  return windows;
}

Outcome recorder_resize(Call& call) {
  auto expanded = call.args.boolean("expanded");
  if (!expanded) return std::unexpected(expanded.error());
  // An empty function is tested first, since calling an empty std::function throws.
  const auto& resize = call.context.windows.recorder_resize;
  if (resize) {
    resize(call.app, *expanded);
  } else {
    resize_recorder_badge(call.app, *expanded);
  }
  return nullptr;
}

Outcome meeting_prompt_start(Call& call) {
  auto name = call.args.text("app");
  if (!name) return std::unexpected(name.error());
  const auto& start = call.context.windows.meeting_prompt_start;
  auto started = start ? start(call.app, *name) : default_window_commands().meeting_prompt_start(call.app, *name);
  if (!started) return std::unexpected(started.error());
  return nullptr;
}

Outcome meeting_prompt_dismiss(Call& call) {
  // With no function set, dismissing still succeeds.
  if (call.context.windows.meeting_prompt_dismiss) call.context.windows.meeting_prompt_dismiss(call.app);
  return nullptr;
}

}  // namespace murmel::commands
