#include "terminal_windows.h"

#include <algorithm>
#include <cctype>

namespace mu::insert::x11 {
namespace {

// Every terminal this desktop knows, by the names its windows carry in
// WM_CLASS (instance or class) and the file names of its executables. A
// terminal missing here gets a paste that it takes as Ctrl+V.
constexpr std::string_view kTerminals[] = {
    "xterm", "uxterm",                          // uxterm: xterm in UTF-8
    "urxvt", "urxvtd", "rxvt", "rxvt-unicode",  // urxvtd: the daemon that owns urxvtc's windows
    "st", "st-256color", "stterm",              // stterm: st on Debian
    "alacritty",
    "kitty",
    "wezterm", "wezterm-gui", "org.wezfurlong.wezterm",
    "foot", "footclient",
    "terminator",
    "tilix", "com.gexperts.tilix",
    "terminology",
    "konsole",
    "gnome-terminal", "gnome-terminal-server",  // the server owns the windows
    "xfce4-terminal",
    "lxterminal",
    "qterminal",
    "mate-terminal",
};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool listed(std::string_view name) {
  return !name.empty() && std::any_of(std::begin(kTerminals), std::end(kTerminals),
                                      [&](std::string_view t) { return same_name(t, name); });
}

}  // namespace

bool known_terminal(std::string_view instance, std::string_view class_name, std::string_view executable) {
  if (listed(instance) || listed(class_name)) return true;
  // "/usr/bin/xterm", or "/usr/bin/xterm (deleted)" once an upgrade replaced it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable.ends_with(kDeleted)) executable.remove_suffix(kDeleted.size());
  if (const auto slash = executable.rfind('/'); slash != std::string_view::npos) executable.remove_prefix(slash + 1);
  return listed(executable);
}

}  // namespace mu::insert::x11
