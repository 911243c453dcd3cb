#pragma once
// Meeting detection: notices a meeting application that keeps the microphone
// busy, records the call at once or offers it in the prompt bubble, and ends
// the recordings it started once the call is over or everyone fell silent.
//
// The decisions are one deterministic step (detect_step) over DetectState,
// the clock and what the cycle read; "mu-detect" runs it every 2 s and
// carries out its actions.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mu/core/clock.h"
#include "mu/core/error.h"
#include "mu/core/types.h"
#include "murmel/app.h"
#include "murmel/desktop.h"

namespace murmel {

inline constexpr std::string_view kPromptWindow = "prompt";
inline constexpr std::chrono::seconds kDetectPause{2};

// The display name of the meeting application holding the microphone, or none.
using MeetingDetector = std::function<std::optional<std::string>()>;

// Owned by the detection thread alone.
struct DetectState {
  std::optional<std::string> current_call;  // the call being handled
  std::optional<mu::core::Instant> seen_since;
  std::optional<mu::core::Instant> gone_since;
  std::optional<mu::core::Instant> call_ended_at;
  std::optional<mu::core::Instant> bubble_shown_at;
  std::optional<std::string> last_reported;  // the last detection logged
  bool operator==(const DetectState&) const = default;
};

// What one cycle read, in the order it reads it.
struct DetectInputs {
  bool meeting_detect = true;
  bool meeting_auto_start = false;
  mu::core::SessionState session = mu::core::SessionState::Idle;
  // The running meeting is the one call detection started.
  bool call_meeting = false;
  mu::core::Instant last_speech_at{};
  std::optional<std::string> detected;  // ignored while detection is off
};

// What the cycle then does, in this order.
struct DetectActions {
  bool destroy_bubble = false;
  bool stop_call = false;
  std::optional<std::string> start_call;   // the display name
  std::optional<std::string> show_bubble;  // the display name
  bool operator==(const DetectActions&) const = default;
};

// One cycle's decisions. Writes the cycle's own INFO records ("call
// detection: what the microphone shows", the two stop reasons). The caller
// sets bubble_shown_at once a bubble is really shown.
DetectActions detect_step(DetectState& state, const mu::core::Clock& clock, const DetectInputs& inputs);

// "prompt.html?app=" with the name percent-encoded, unreserved characters kept.
std::string prompt_page(std::string_view app_name);
// 480 × 64, hidden, transparent, frameless, on top, unfocused, no taskbar
// entry, no shadow.
WindowSpec prompt_window_spec(std::string_view app_name);

// Starts "<name> call"; on success marks the meeting as the call's and gives
// its id. A failure is logged "cannot start recording the call".
mu::core::Result<std::int64_t> start_call_recording(App& app, std::string_view app_name);
// Clears the mark, then asks the engine to stop; a failure is logged.
void stop_call_recording(App& app);
// Destroys "prompt" when it exists.
void destroy_prompt_window(App& app);
// Builds, places (centred, 24 logical pixels below the top) and shows the
// bubble. False, with a record, when it cannot be built.
bool show_prompt_bubble(App& app, std::string_view app_name);

// The bodies of "meeting_prompt_start" and "meeting_prompt_dismiss". The
// start removes the bubble only once the meeting runs, and otherwise gives the
// error's display text for the page to show.
std::expected<void, std::string> meeting_prompt_start(App& app, std::string_view app_name);
void meeting_prompt_dismiss(App& app);

// One whole cycle after the pause: reads the settings and the state, asks the
// detector when detection is on, decides and acts.
void run_detect_cycle(App& app, DetectState& state, const mu::core::Clock& clock, const MeetingDetector& detector);

// The body of "mu-detect": a cycle every 2 s until the application is gone.
void detect_loop(const std::weak_ptr<App>& app, MeetingDetector detector);
// Starts a detached "mu-detect" with the platform's detector; false, with a
// record, when the thread cannot be started.
bool start_meeting_detection(const std::shared_ptr<App>& app);

}  // namespace murmel
