#pragma once
// Start at login through the XDG autostart folder: the entry
// "<config>/autostart/org.murmel.Murmel.desktop" launches the program with
// "--hidden".

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "murmel/desktop.h"

namespace murmel {

// config_dir: $XDG_CONFIG_HOME (or $HOME/.config); program: the absolute path
// of the executable.
std::shared_ptr<Autostart> xdg_autostart(std::filesystem::path config_dir, std::filesystem::path program);
// Over the environment's config folder and /proc/self/exe.
std::shared_ptr<Autostart> xdg_autostart_from_env();

// The Exec= value: the program's path quoted and escaped by the Desktop Entry
// rules, then " --hidden".
std::string desktop_entry_exec(const std::filesystem::path& program);
// The whole entry file.
std::string autostart_entry(const std::filesystem::path& program);

}  // namespace murmel
