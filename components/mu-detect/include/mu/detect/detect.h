#pragma once
// Whether a known meeting application is using a microphone right now, and
// which one: a process counts when it records from a microphone; a browser
// counts when, besides, one of its windows carries a meeting page's title.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mu::detect {

inline constexpr std::string_view kLogTarget = "mu_detect::windows_impl";
// The Google Meet service's web address and the Zoom service's web domain.
inline constexpr std::string_view kMeetAddress = "meet.google.com/";
inline constexpr std::string_view kZoomDomain = "zoom.us";

struct WindowTitle {
  std::uint32_t pid = 0;
  std::string title;  // UTF-8, at most 511 UTF-16 code units
};

// The processes that record from a microphone now, in the order the sound
// system lists them (duplicates allowed), or the failure's text.
class RecordingProcesses {
 public:
  virtual ~RecordingProcesses() = default;
  virtual std::expected<std::vector<std::uint32_t>, std::string> list() = 0;
};

class ProcessNames {
 public:
  virtual ~ProcessNames() = default;
  // The lower-cased file name of the process's executable, or none.
  virtual std::optional<std::string> exe_name(std::uint32_t pid) = 0;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Every shown top-level window with a non-empty title, in the desktop's order.
  virtual std::vector<WindowTitle> list() = 0;
};

struct DetectPlatform {
  std::unique_ptr<RecordingProcesses> recording;
  std::unique_ptr<ProcessNames> names;
  std::unique_ptr<WindowList> windows;
  std::uint32_t own_pid = 0;  // never reported
};

// The display name of the first recording meeting application, or none. The
// window list is read at most once, and only when a browser records.
std::optional<std::string> detect_meeting_app(DetectPlatform& platform);
// The same on this desktop: the sound server, /proc and the X server, each
// connected for this one call. A caller that asks again and again keeps a
// system_platform() instead, whose sound-server connection lasts.
std::optional<std::string> detect_meeting_app();

// The lower-cased last component of /proc/PID/exe without " (deleted)", or
// none when it cannot be read.
std::optional<std::string> process_exe_name(std::uint32_t pid);

// The display name for a meeting application's executable name, or none.
std::optional<std::string_view> meeting_app_for_exe(std::string_view exe);
bool is_browser(std::string_view exe);
// The display name the first matching title rule gives a lower-cased title, or none.
std::optional<std::string_view> meeting_for_title(std::string_view lower_title);
// At most 511 UTF-16 code units of a title, cut at a whole character.
std::string limit_title(std::string_view title);

// This desktop's realizations. The recording processes are read over one
// sound-server connection kept from call to call and made again once it
// breaks; use the platform from one thread at a time.
DetectPlatform system_platform();

}  // namespace mu::detect
