#pragma once
// Start-up and run: the data folder (with the one-time move from the earlier
// name), the log, the fatal-error hook, the desktop's start with set-up, and
// the orderly quit.

#include <chrono>
#include <expected>
#include <optional>
#include <system_error>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/bootstrap.h"
#include "murmel/desktop.h"
#include "murmel/platform.h"

namespace murmel {

// What run() is built from; the program's main fills it with the real desktop
// and components, tests with fakes.
struct Program {
  Facilities facilities;
  // Called once the data folder is known, before set-up.
  std::function<Platform(const AppPaths& paths)> platform;
  // handle_invoke; none: every command is unknown.
  CommandHandler commands;
  // More set-up steps after the tray is built (bridges, detection).
  std::function<void(const std::shared_ptr<App>& app)> start_services;
};

// The program's life. Returns the process's exit code: 0 after quit (tray
// "quit" or SIGTERM, SIGINT, SIGHUP), 1 when the data folder or the
// application cannot be made, 101 after a fatal error (log file, set-up).
// args: the whole command line, the program's path first.
int run(const std::vector<std::string>& args, Program program);

// The local data folder: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share; "no local data directory" without either.
std::expected<std::filesystem::path, std::string> local_data_dir();

// The Documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents.
std::expected<std::filesystem::path, std::string> documents_dir();

// The paths under a local data folder (nothing is created).
AppPaths app_paths(const std::filesystem::path& local_data);

// Renames one entry; the seam tests use to make a rename fail.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct MigrationResult {
  bool ran = false;
  // Set when the database and its companions stayed in the earlier folder:
  // the warning to log once logging runs.
  std::optional<std::string> database_kept_in;
};

// Moves the earlier folder's data into data_dir once: only when `legacy` is a
// directory and nothing exists at data_dir. "models" moves alone; the
// database with its "-wal" and "-shm" moves as one unit or not at all.
MigrationResult migrate_legacy_data(const std::filesystem::path& legacy, const std::filesystem::path& data_dir,
                                    const RenameFn& rename = {});

// The two windows that exist from the start: "main" and "overlay".
std::vector<WindowSpec> configured_windows();
DesktopConfig desktop_config();

inline constexpr std::chrono::milliseconds kQuitBound{30'000};

// Ends the program in order, on the UI thread: wind_down, then exit(code).
// When the release takes longer than `bound`, a warning and the process ends
// at once with `code`. Runs once; later calls are ignored.
void quit(App& app, int code, std::chrono::milliseconds bound = kQuitBound);

// Windows hidden, shortcuts unregistered, then release_state on a thread of
// its own, waited for at most `bound`; false when that ran out.
bool wind_down(App& app, std::chrono::milliseconds bound = kQuitBound);

}  // namespace murmel
