#pragma once
// The command interface of the pages: handle_invoke and what the commands
// need beyond the application and its state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "mu/asr/download.h"
#include "mu/audio/capture_facility.h"
#include "mu/core/ports.h"
#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/commands/documents.h"
#include "murmel/commands/launcher.h"

namespace murmel::commands {

// The window commands whose bodies belong to the badge and the prompt bubble.
struct WindowCommands {
  // "recorder_resize": the default resizes the "recorder" window when there is one.
  std::function<void(App& app, bool expanded)> recorder_resize;
  // "meeting_prompt_start": starts the meeting for the named application and
  // removes the bubble, or leaves the bubble and gives the error. The default
  // refuses.
  std::function<std::expected<void, std::string>(App& app, const std::string& app_name)> meeting_prompt_start;
  // "meeting_prompt_dismiss": the default does nothing.
  std::function<void(App& app)> meeting_prompt_dismiss;
};

struct CommandContext {
  // "open_web"; none: the system's.
  std::shared_ptr<DesktopLauncher> launcher;
  // "export_meeting"; none: the desktop's own.
  std::shared_ptr<DocumentsFolder> documents;
  // "summarize_meeting": loads the on-device writing model; none: the model
  // runtime's own loader.
  std::function<mu::core::Result<std::unique_ptr<mu::core::Writer>>(const std::filesystem::path& model_file,
                                                                    std::int32_t threads)>
      load_writer;
  // "list_input_devices"; none: the machine's own.
  std::shared_ptr<mu::audio::CaptureFacility> capture;
  // Every model download.
  mu::asr::DownloadOptions download_options;
  // Starts a named thread; none: std::jthread. The error is the system's text.
  std::function<std::expected<std::jthread, std::string>(std::string name, std::function<void()> body)> spawn_thread;
  // After "retry_hotkey" has started the hotkey: the bridge from its events
  // to the worker. None: nothing is bridged.
  std::function<void(const std::shared_ptr<App>& app, AppState& state)> start_hotkey_bridge;
  WindowCommands windows;
};

// The defaults of the window commands.
WindowCommands default_window_commands();

// The program's context: every seam at its default. An unset seam in any
// context also means its default.
CommandContext default_context();

// The dispatcher over the program's command table. Runs on the UI thread;
// false for a name that is not a command. Every handled invocation is settled
// once, at once or later from the blocking pool.
bool handle_invoke(App& app, const std::shared_ptr<const CommandContext>& context, const Invocation& invocation,
                   Reply reply);

// handle_invoke as the App's command handler.
CommandHandler command_handler(std::shared_ptr<const CommandContext> context);

// The program's web site and the maker's, without a trailing slash.
inline constexpr std::string_view kWebsite = "https://murmel.app";
inline constexpr std::string_view kMakerWebsite = "https://murmel-labs.com";

}  // namespace murmel::commands
