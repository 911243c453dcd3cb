#include <array>

#include "bodies.h"

namespace murmel::commands {

namespace {

constexpr std::uint8_t kMain = kMainWindow;

// name, windows, reads the state, body.
constexpr std::array kCommands = {
    Command{"get_settings", kMain, true, get_settings},
    Command{"save_settings", kMain, true, save_settings},
    Command{"list_input_devices", kMain, false, list_input_devices},
    Command{"list_languages", kMain, false, list_languages},
    Command{"list_models", kMain, true, list_models},
    Command{"download_model_cmd", kMain, true, download_model_cmd},
    Command{"cancel_download", kMain, true, cancel_download},
    Command{"remove_model", kMain, true, remove_model},
    Command{"app_info", kMain, true, app_info},
    Command{"permission_status", kMain, true, permission_status},
    Command{"open_permission_settings", kMain, false, open_permission_settings},
    Command{"retry_hotkey", kMain, true, retry_hotkey},
    Command{"shortcut_problems", kMain, true, shortcut_problems},
    Command{"shortcut_capture", kMain, true, shortcut_capture},
    Command{"open_web", kMain, false, open_web},
    Command{"recorder_resize", kRecorderWindow, false, recorder_resize},
    // Reads the state: a start before set-up gives the text the page retries.
    Command{"meeting_prompt_start", kPromptWindow, true, meeting_prompt_start},
    Command{"meeting_prompt_dismiss", kPromptWindow, false, meeting_prompt_dismiss},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace murmel::commands
