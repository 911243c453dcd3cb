/*
 * Declares functions of the Body signature, so that a row of the command table can point to each
 * of them. They take state, arguments and context from the Call and return a JSON value or the
 * error text; the thread starter likewise returns its failure as text.
 */
#pragma once
// The bodies of the command table, by family.

#include "murmel/commands/dispatch.h"

namespace murmel::commands {

// The default of CommandContext::spawn_thread.
std::expected<std::jthread, std::string> spawn_named_thread(std::string name, std::function<void()> body);

// Settings.
Outcome get_settings(Call& call);
Outcome save_settings(Call& call);

// Models.
Outcome list_input_devices(Call& call);
Outcome list_languages(Call& call);
Outcome list_models(Call& call);
Outcome download_model_cmd(Call& call);
Outcome cancel_download(Call& call);
Outcome remove_model(Call& call);

// System.
Outcome app_info(Call& call);
Outcome permission_status(Call& call);
Outcome retry_hotkey(Call& call);
Outcome shortcut_problems(Call& call);
Outcome shortcut_capture(Call& call);
Outcome open_permission_settings(Call& call);
Outcome open_web(Call& call);

// Windows.
Outcome recorder_resize(Call& call);
Outcome meeting_prompt_start(Call& call);
Outcome meeting_prompt_dismiss(Call& call);

}  // namespace murmel::commands
