/*
 * Holds the fixed list that ties each command name to the function that answers it, and hands it
 * out as a read-only view. A row also names the windows it belongs to and says whether its body
 * reads the state. That flag has to agree with the body: list_models goes through call.state and
 * is marked true, while list_languages touches no state and is marked false. Two rows, get_history
 * and get_meeting, fill text_body instead of the usual body, which is why they name their fields.
 * A new command needs a row here besides its function.
 */
#include <array>

#include "bodies.h"
#include "families.h"

namespace murmel::commands {

namespace {

// Windows are bits that combine with |, so kMain | kRecorderWindow in the row of meeting_stop
// names both windows, while a row with kMain alone names just the main one. The short name keeps
// the rows readable.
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
    Command{"get_dictionary", kMain, true, get_dictionary},
    Command{"upsert_dictionary", kMain, true, upsert_dictionary},
    Command{"remove_dictionary", kMain, true, remove_dictionary},
    Command{"get_snippets", kMain, true, get_snippets},
    Command{"upsert_snippet", kMain, true, upsert_snippet},
    Command{"remove_snippet", kMain, true, remove_snippet},
    Command{.name = "get_history", .windows = kMain, .reads_state = true, .text_body = get_history},
    Command{"delete_history", kMain, true, delete_history},
    Command{"clear_history", kMain, true, clear_history},
    Command{"list_notes", kMain, true, list_notes},
    Command{"create_note", kMain, true, create_note},
    Command{"update_note", kMain, true, update_note},
    Command{"delete_note", kMain, true, delete_note},
    Command{"note_versions", kMain, true, note_versions},
    Command{"restore_note_version", kMain, true, restore_note_version},
    Command{"meeting_start", kMain, true, meeting_start},
    Command{"meeting_stop", kMain | kRecorderWindow, true, meeting_stop},
    Command{"list_meetings", kMain, true, list_meetings},
    Command{.name = "get_meeting", .windows = kMain, .reads_state = true, .text_body = get_meeting},
    Command{"rename_meeting", kMain, true, rename_meeting},
    Command{"rename_speaker", kMain, true, rename_speaker},
    Command{"delete_meeting", kMain, true, delete_meeting},
    Command{"summarize_meeting", kMain, true, summarize_meeting, "summary"},
    Command{"meeting_markdown_text", kMain, true, meeting_markdown_text},
    Command{"export_meeting", kMain, true, export_meeting},
    Command{"reveal_path", kMain, false, reveal_path},
    Command{"cloud_status", kMain, true, cloud_status},
    Command{"set_cloud_key", kMain, true, set_cloud_key},
    Command{"clear_cloud_key", kMain, true, clear_cloud_key},
    Command{"test_cloud_connection", kMain, true, test_cloud_connection, "the test"},
    Command{"list_receipts", kMain, true, list_receipts},
    Command{"clear_receipts", kMain, true, clear_receipts},
    Command{"wipe_all_data", kMain, true, wipe_all_data},
    Command{"recorder_resize", kRecorderWindow, false, recorder_resize},
    // Reads the state: a start before set-up gives the text the page retries.
    Command{"meeting_prompt_start", kPromptWindow, true, meeting_prompt_start},
    Command{"meeting_prompt_dismiss", kPromptWindow, false, meeting_prompt_dismiss},
};

}  // namespace

// The span points at a constant array that lasts as long as the program, so callers may keep it,
// and they can't change a row through it. The array's length is deduced from its rows, so the span
// grows with the table.
std::span<const Command> command_table() { return kCommands; }

}  // namespace murmel::commands
