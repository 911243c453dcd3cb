/*
 * Turns the list of recording processes into the display name of a meeting application. Process
 * ids are taken in their listed order and each executable name is looked up in a table of
 * applications; for a browser, window titles are then matched against an ordered set of rules, and
 * the first hit ends the search. Facts about the system come only through the DetectPlatform,
 * while the tables and rules work on plain strings. Those strings must already be lower-cased,
 * because the comparisons are case-sensitive.
 */
#include "mu/detect/detect.h"

#include <algorithm>
#include <map>
#include <array>
#include <unistd.h>

#include "mu/core/log.h"
#include "mu/core/unicode.h"

namespace mu::detect {
namespace {

struct App {
  std::string_view exe;
  std::string_view name;
};

// Names must match in full, so an application needs an entry for each spelling of its executable,
// with and without ".exe".
constexpr std::array kApps = {
    App{"zoom.exe", "Zoom"},           App{kZoomDomain, "Zoom"},
    App{"zoom", "Zoom"},               App{"teams.exe", "Microsoft Teams"},
    App{"msteams.exe", "Microsoft Teams"}, App{"ms-teams.exe", "Microsoft Teams"},
    App{"teams", "Microsoft Teams"},   App{"teams-for-linux", "Microsoft Teams"},
    App{"webex.exe", "Webex"},         App{"atmgr.exe", "Webex"},
    App{"webexhost.exe", "Webex"},     App{"ciscocollabhost.exe", "Webex"},
    App{"webex", "Webex"},             App{"slack.exe", "Slack"},
    App{"slack", "Slack"},             App{"skype.exe", "Skype"},
    App{"skypeapp.exe", "Skype"},      App{"skypeforlinux", "Skype"},
    App{"discord.exe", "Discord"},     App{"discord", "Discord"},
    App{"gotomeeting.exe", "GoTo Meeting"}, App{"g2mcomm.exe", "GoTo Meeting"},
    App{"g2mlauncher.exe", "GoTo Meeting"}, App{"whereby.exe", "Whereby"},
    App{"lark.exe", "Lark"},           App{"feishu.exe", "Lark"},
    App{"dingtalk.exe", "DingTalk"},   App{"bluejeans.exe", "BlueJeans"},
};

// Keep the size equal to the number of names: a larger one would leave empty entries, which an
// empty name would match.
constexpr std::array<std::string_view, 16> kBrowsers = {
    "chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "opera.exe", "vivaldi.exe", "arc.exe",
    "chrome",     "chromium",   "firefox",     "firefox-esr", "brave",   "msedge",      "opera",
    "vivaldi-bin", "chromium-browser"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string_view> meeting_app_for_exe(std::string_view exe) {
  for (const App& a : kApps) {
    if (a.exe == exe) return a.name;
  }
  return std::nullopt;
}

bool is_browser(std::string_view exe) {
  return std::find(kBrowsers.begin(), kBrowsers.end(), exe) != kBrowsers.end();
}

// The order decides when several rules fit: "zoom meeting - microsoft teams" gives Microsoft
// Teams.
std::optional<std::string_view> meeting_for_title(std::string_view t) {
  if (contains(t, kMeetAddress)) return "Google Meet";
  // Only at the start, so that "let's meet - agenda" does not count.
  if (t.starts_with("meet - ")) return "Google Meet";
  if (t.starts_with("meet \u2013 ")) return "Google Meet";
  if (contains(t, "microsoft teams")) return "Microsoft Teams";
  if (contains(t, "zoom meeting")) return "Zoom";
  if (contains(t, kZoomDomain)) return "Zoom";
  if (contains(t, "webex")) return "Webex";
  if (contains(t, "whereby")) return "Whereby";
  if (contains(t, "jitsi")) return "Jitsi Meet";
  if (contains(t, "gotomeeting")) return "GoTo Meeting";
  if (contains(t, "huddle") && contains(t, "slack")) return "Slack";
  return std::nullopt;
}

std::string limit_title(std::string_view title) {
  std::string out;
  std::size_t units = 0, pos = 0;
  while (pos < title.size()) {
    const char32_t c = core::decode_utf8(title, pos);
    // A character above U+FFFF takes two UTF-16 units. After 510 units such a character would make
    // 512, so it is left out whole and the result stays at 510.
    units += c > 0xFFFF ? 2 : 1;
    if (units > 511) break;
    core::append_utf8(out, c);
  }
  return out;
}

std::optional<std::string> detect_meeting_app(DetectPlatform& p) {
  auto listed = p.recording->list();
  if (!listed) {
    core::log::debug(kLogTarget, "cannot read the audio sessions", {{"error", listed.error()}});
    return std::nullopt;
  }
  std::vector<std::uint32_t> candidates;
  for (const std::uint32_t pid : *listed) {
    if (pid != 0 && std::find(candidates.begin(), candidates.end(), pid) == candidates.end()) {
      candidates.push_back(pid);
    }
  }
  // A browser has many windows: each process's name is read once a call.
  std::map<std::uint32_t, std::optional<std::string>> names;
  // The returned reference stays valid while more names are added, as std::map does not move its
  // elements. A failed lookup is kept too and not repeated.
  auto exe_name = [&](std::uint32_t pid) -> const std::optional<std::string>& {
    auto it = names.find(pid);
    if (it == names.end()) it = names.emplace(pid, p.names->exe_name(pid)).first;
    return it->second;
  };
  // Unset means not read yet, which differs from a list that was read and is empty.
  std::optional<std::vector<WindowTitle>> windows;
  for (const std::uint32_t pid : candidates) {
    if (pid == p.own_pid) continue;
    const std::optional<std::string> exe = exe_name(pid);
    if (!exe) continue;
    if (auto app = meeting_app_for_exe(*exe)) return std::string(*app);
    if (!is_browser(*exe)) continue;
    if (!windows) windows = p.windows->list();
    for (const WindowTitle& w : *windows) {
      // Windows are matched by executable name, not by process id, so a window owned by another
      // process of the same browser still counts.
      if (exe_name(w.pid) != exe) continue;
      if (auto meeting = meeting_for_title(core::to_lower(w.title))) return std::string(*meeting);
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_meeting_app() {
  DetectPlatform p = system_platform();
  return detect_meeting_app(p);
}

}  // namespace mu::detect
