/*
 * Finds and prepares the program's folders, runs the desktop loop, and shuts the program down
 * within a time limit. Start-up goes in a fixed order: file rights and signals, the move of an
 * earlier data folder, folder creation, logging, then the app and its handlers. The services are
 * set up from a callback inside the desktop loop. Quitting hides the windows and releases the
 * state on a helper thread, so a release that hangs cannot keep the process alive.
 */
#include "murmel/lib.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>

#include "mu/core/identity.h"
#include "mu/core/log.h"
#include "mu/core/thread.h"
#include "murmel/bridge.h"
#include "murmel/logging.h"
#include "murmel/placement.h"
#include "murmel/tray.h"
#include "process.h"

namespace murmel {

namespace fs = std::filesystem;
namespace log = mu::core::log;

namespace {

constexpr std::string_view kTarget = "murmel_lib";

// An empty variable counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The XDG rules ask for relative paths to be ignored, so one is treated like an unset variable.
std::optional<fs::path> absolute_env(const char* name) {
  auto value = env(name);
  if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

// Looks at the entry itself, so a symbolic link whose target is gone still counts as present. An
// entry that cannot be examined counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Removes the group's and others' rights; a missing entry is left alone.
void make_private(const fs::path& path) {
  std::error_code ec;
  if (!exists_no_follow(path)) return;
  fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
}

void tighten(const AppPaths& paths) {
  for (const auto& dir : {paths.data_dir, paths.models_dir, paths.logs_dir}) make_private(dir);
  // SQLite keeps recent changes in the files beside the database, so they need the same rights as
  // the database itself.
  for (const char* suffix : {"", "-wal", "-shm"}) make_private(paths.db_path.string() + suffix);
  std::error_code ec;
  // With an error code given, a folder that cannot be read yields an empty loop and no exception.
  for (const auto& entry : fs::directory_iterator(paths.logs_dir, ec)) make_private(entry.path());
}

std::expected<void, std::string> create_folders(const AppPaths& paths) {
  // The data folder is the parent of both and is created along the way.
  for (const auto& dir : {paths.models_dir, paths.logs_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message() + ": " + dir.string());
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> local_data_dir() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::unexpected(std::string("no local data directory"));
}

// Reads the documents folder from the user's XDG directory file and falls back to "Documents"
// under the home folder when the file is absent or has no usable entry.
std::expected<fs::path, std::string> documents_dir() {
  auto home = absolute_env("HOME");
  if (!home) return std::unexpected(std::string("no home directory"));
  const fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  std::ifstream dirs(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string value;
    // Keeps what stands between the quotes: the line XDG_DOCUMENTS_DIR="$HOME/Docs" leaves
    // $HOME/Docs, which becomes "Docs" under the home folder.
    const std::string_view raw = std::string_view(line).substr(kKey.size(), line.size() - kKey.size() - 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash stands for the character after it, so it is skipped and that character is
      // taken as it is.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    // "$HOME" alone means the folder is switched off.
    if (value == "$HOME" || value == "$HOME/") continue;
    fs::path path;
    if (value.starts_with("$HOME/")) {
      path = *home / value.substr(6);
    } else if (fs::path(value).is_absolute()) {
      path = value;
    }
    // A relative value leaves the path empty, and the search goes on with the next line.
    if (!path.empty()) return path;
  }
  return *home / "Documents";
}

AppPaths app_paths(const fs::path& local_data) {
  AppPaths paths;
  paths.data_dir = local_data / mu::core::kProductName;
  paths.db_path = paths.data_dir / "murmel.db";
  paths.models_dir = paths.data_dir / "models";
  paths.logs_dir = paths.data_dir / "logs";
  return paths;
}

// Moves data only when the earlier folder exists and nothing stands at the new place, so it has to
// run before the new folders are created. A move that answers a non-zero error code has failed.
MigrationResult migrate_legacy_data(const fs::path& legacy, const fs::path& data_dir, const RenameFn& rename) {
  MigrationResult result;
  std::error_code ec;
  if (!fs::is_directory(legacy, ec) || exists_no_follow(data_dir)) return result;
  fs::create_directories(data_dir, ec);
  if (ec) return result;
  result.ran = true;
  const RenameFn& move = rename ? rename : RenameFn(plain_rename);

  if (exists_no_follow(legacy / "models")) (void)move(legacy / "models", data_dir / "models");

  // The database and its write-ahead files only make sense together.
  static constexpr std::pair<const char*, const char*> kDatabase[] = {
      {"susurra.db", "murmel.db"}, {"susurra.db-wal", "murmel.db-wal"}, {"susurra.db-shm", "murmel.db-shm"}};
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const auto& [from_name, to_name] : kDatabase) {
    const fs::path from = legacy / from_name;
    const fs::path to = data_dir / to_name;
    if (!exists_no_follow(from)) continue;
    if (move(from, to)) {
      // Undoes the moves in reverse order. If the database moved and its "-wal" file then failed,
      // the database goes back, so that it is not opened without its latest changes.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)move(it->second, it->first);
      result.database_kept_in = legacy.string();
      break;
    }
    moved.emplace_back(from, to);
  }
  return result;
}

std::vector<WindowSpec> configured_windows() {
  WindowSpec main;
  main.label = std::string(kMainWindow);
  main.page = "index.html";
  main.title = std::string(mu::core::kProductName);
  main.size = {1120, 780};
  main.min_size = LogicalSize{820, 580};
  main.centered = true;

  WindowSpec overlay =
      small_window_spec(kOverlayWindow, "overlay.html", std::string(mu::core::kProductName) + " status", {280, 64});
  // The status window must not take the keyboard from the window the user is typing in.
  overlay.focusable = false;
  return {main, overlay};
}

DesktopConfig desktop_config() {
  return {std::string(mu::core::kAppIdentifier), std::string(mu::core::kProductName), configured_windows()};
}

// Answers true when the state was released within the bound, or when there was none to release.
// After false the helper thread is still running, and the caller must leave without destroying
// what it may use.
bool wind_down(App& app, std::chrono::milliseconds bound) {
  for (std::string_view label : {kMainWindow, kOverlayWindow, std::string_view("recorder"), std::string_view("prompt")}) {
    if (app.desktop().has_window(label)) (void)app.desktop().hide_window(label);
  }
  (void)app.shortcuts().unregister_all();
  auto state = app.state();
  if (!state) return true;
  // Shared with the helper thread, which may set the promise after this function has timed out and
  // returned.
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  std::jthread releaser = mu::core::spawn_named("mu-quit", [app = app.shared_from_this(), state, released] {
    guarded([&] {
      // Tasks still running may use the store; they finish first.
      app->blocking().shutdown();
      release_state(*state);
    });
    // Outside the guarded part, so a release that throws still ends the wait.
    released->set_value();
  });
  if (done.wait_for(bound) == std::future_status::ready) return true;
  log::warn(kTarget, "shutdown took too long; leaving without waiting",
            {{"waited_ms", static_cast<std::uint64_t>(bound.count())}});
  // The destructor of a jthread joins, which would wait past the bound for the very release that
  // is too slow.
  releaser.detach();
  return false;
}

void quit(App& app, int code, std::chrono::milliseconds bound) {
  if (!app.begin_quit()) return;
  if (!wind_down(app, bound)) {
    // _Exit runs no destructors or exit handlers, which could collide with the helper thread still
    // at work. It need not write out buffered output either, hence the flush.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  app.desktop().exit(code);
}

// Answers the process's exit code: 1 when the folders or the desktop cannot be set up, 101 when
// logging or the app's set-up fails, else the code the desktop ended with.
int run(const std::vector<std::string>& args, Program program) {
  make_new_files_private();
  // Comes before any thread is started here, because a new thread inherits the signal mask of the
  // thread that creates it.
  block_quit_signals();

  auto local = local_data_dir();
  if (!local) {
    std::fprintf(stderr, "Murmel cannot create its data folder: %s\n", local.error().c_str());
    return 1;
  }
  const AppPaths paths = app_paths(*local);
  // Must precede create_folders, which makes the data folder whose absence the migration depends
  // on. Its result is logged further down, once the log exists.
  const MigrationResult migration = migrate_legacy_data(*local / "Susurra", paths.data_dir);
  if (auto created = create_folders(paths); !created) {
    std::fprintf(stderr, "Murmel cannot create its data folder: %s\n", created.error().c_str());
    return 1;
  }
  tighten(paths);

  if (auto logging = init_logging(paths.logs_dir); !logging) {
    std::fprintf(stderr, "Murmel panicked: cannot set up logging: %s\n", logging.error().c_str());
    return 101;
  }
  install_fatal_hook();
  if (migration.database_kept_in) {
    log::warn(kTarget, "the database stayed in the earlier folder", {{"folder", *migration.database_kept_in}});
  }
  log::info(kTarget, "starting Murmel", {{"version", mu::core::kVersion}});

  auto app = App::create(std::move(program.facilities));
  // The app owns the desktop, which keeps these handlers; a strong pointer in them would be a
  // cycle that keeps both alive.
  std::weak_ptr<App> weak = app;
  app->desktop().set_second_instance_handler([weak](std::vector<std::string> second_args, std::string cwd) {
    guarded([&] {
      if (auto a = weak.lock()) on_second_instance(*a, second_args, cwd);
    });
  });
  app->desktop().set_page_reloaded_handler([weak](std::string_view label) {
    guarded([&] {
      if (auto a = weak.lock()) on_page_reloaded(*a, label);
    });
  });
  if (program.commands) app->set_command_handler(program.commands);

  Platform platform = program.platform ? program.platform(paths) : Platform{};
  const SetupOptions options{has_hidden_flag(args), program.start_services};
  // Captures by reference and moves the platform out, so it must run at most once and only while
  // this function is still on the stack. The blocking run() below keeps it there.
  auto started = [&] {
    try {
      auto set_up = setup_app(app, paths, std::move(platform), options);
      if (set_up) return;
      const std::string report = "Failed to setup app: " + set_up.error();
      log_panic(report);
      std::fprintf(stderr, "Murmel panicked: %s\n", report.c_str());
      app->desktop().exit(101);
    } catch (const std::exception& e) {
      fatal(std::string("set-up failed: ") + e.what());
    }
  };

  std::jthread signals = watch_quit_signals([weak] {
    auto a = weak.lock();
    if (!a) return;
    // The signal thread only posts; quitting touches windows and belongs on the UI thread. The app
    // may go before the posted task runs, so the pointer is locked again there.
    a->desktop().post([weak] {
      guarded([&] {
        if (auto b = weak.lock()) quit(*b, 0);
      });
    });
  });
  auto ran = app->desktop().run(desktop_config(), started);
  // Assigning an empty jthread asks the old one to stop and joins it, so no signal is handled once
  // the loop's result is being dealt with.
  signals = {};
  if (!ran) {
    log::error(kTarget, "cannot build the application", {{"error", ran.error()}});
    // Started from a terminal, the user sees why nothing appeared.
    std::fprintf(stderr, "Murmel cannot start: %s\n", ran.error().c_str());
    return 1;
  }
  return *ran;
}

}  // namespace murmel
