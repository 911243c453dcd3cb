/*
 * Starts, offers or ends a meeting recording according to the call that a detector reports. A
 * background thread wakes at intervals, gathers the settings, the session and the detector's
 * answer, and hands them to a step function that changes only its own state and answers the
 * actions to take. The cycle then carries those actions out on the windows and the recording
 * engine. A marker holding the id of the meeting started from a call links the two sides, so that
 * only such a meeting is stopped automatically.
 */
#include "murmel/detect_service.h"

#include <thread>

#include "mu/core/identity.h"
#include "mu/core/log.h"
#include "murmel/app_state.h"
#include "murmel/placement.h"
#include "detached.h"

namespace murmel {

namespace log = mu::core::log;
using mu::core::Instant;
using mu::core::SessionState;

namespace {

constexpr std::string_view kTarget = "murmel_lib::detect_service";
constexpr std::int64_t kConfirmSecs = 5;
constexpr std::int64_t kGoneSecs = 20;
constexpr std::int64_t kBubbleSecs = 60;
constexpr std::int64_t kLongSilenceSecs = 300;
constexpr std::int64_t kEndedSilenceSecs = 20;
constexpr std::int64_t kEndedSecs = 180;
constexpr double kBubbleTop = 24;

// Whole seconds from `from` to `to`; a negative span counts as none.
std::int64_t secs(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Starts or continues a run at `since`; true once it has lasted `least` whole seconds.
bool lasted(std::optional<Instant>& since, Instant now, std::int64_t least) {
  // The first call of a run measures from now and so answers false for any positive `least`. With
  // a run begun at second 100 and `least` 5, the answer turns true at second 105. `since` is left
  // for the caller to reset.
  const Instant from = since.value_or(now);
  if (secs(from, now) >= least) return true;
  since = from;
  return false;
}

}  // namespace

// Without a current call, a detection must last kConfirmSecs to become one; with one, its absence
// must last kGoneSecs to end it. The caller fills in bubble_shown_at after showing the bubble,
// since this step only asks for it.
DetectActions detect_step(DetectState& s, const mu::core::Clock& clock, const DetectInputs& in) {
  DetectActions act;
  const Instant now = clock.now();
  if (!in.meeting_detect) {
    act.destroy_bubble = s.bubble_shown_at.has_value();
    // Everything but the last logged detection is forgotten, so a call still running when the
    // setting comes back on must be confirmed afresh.
    s = DetectState{.last_reported = std::move(s.last_reported)};
    return act;
  }

  const bool meeting = in.session == SessionState::Meeting;
  if (s.bubble_shown_at && (secs(*s.bubble_shown_at, now) >= kBubbleSecs || meeting)) {
    act.destroy_bubble = true;
    s.bubble_shown_at.reset();
  }

  // A copy, because a stop decided below must also keep the end of this pass from starting a new
  // call_ended_at period.
  bool call_meeting = in.call_meeting;
  if (call_meeting && meeting) {
    const std::int64_t silence = secs(in.last_speech_at, now);
    // While the call lasts, only 300 seconds without speech end the meeting. Once the call is
    // gone, 20 seconds of silence are enough, and 180 seconds after its end the meeting stops even
    // if people still talk.
    if (!s.call_ended_at) {
      if (silence >= kLongSilenceSecs) {
        log::info(kTarget, "nobody has spoken for a long time; saving the meeting");
        act.stop_call = true;
      }
    } else if (silence >= kEndedSilenceSecs || secs(*s.call_ended_at, now) >= kEndedSecs) {
      log::info(kTarget, "the call ended; saving the meeting");
      act.stop_call = true;
    }
    if (act.stop_call) {
      call_meeting = false;
      s.call_ended_at.reset();
    }
  }

  if (in.detected != s.last_reported) {
    log::info(kTarget, "call detection: what the microphone shows", {{"call", in.detected.value_or("none")}});
    s.last_reported = in.detected;
  }

  if (!s.current_call) {
    if (!in.detected) {
      // One pass without a detection restarts the confirmation. A change of application does not,
      // as the run looks only at whether something is detected.
      s.seen_since.reset();
      return act;
    }
    if (!lasted(s.seen_since, now, kConfirmSecs)) return act;
    // Confirmed: handled from here on, whatever the outcome below.
    s.current_call = in.detected;
    // With a meeting already running the call is marked as handled and nothing is offered, so
    // ending that meeting later brings up no bubble for the same call.
    if (!meeting) {
      if (in.meeting_auto_start) {
        act.start_call = in.detected;
      } else {
        act.show_bubble = in.detected;
      }
    }
    s.seen_since.reset();
    s.call_ended_at.reset();
    return act;
  }

  if (in.detected) {
    // A different application replaces the current call without a new confirmation, and any
    // absence shorter than kGoneSecs is forgotten.
    s.current_call = in.detected;
    s.gone_since.reset();
    return act;
  }
  if (!lasted(s.gone_since, now, kGoneSecs)) return act;
  s.current_call.reset();
  if (s.bubble_shown_at) act.destroy_bubble = true;
  s.gone_since.reset();
  s.bubble_shown_at.reset();
  // Only a meeting started from the call gets the shorter limits that follow a call's end.
  if (call_meeting) s.call_ended_at = now;
  return act;
}

// Percent-encodes each byte outside the unreserved set of URLs: a space becomes "%20", and an e
// with acute accent, two bytes in UTF-8, becomes "%C3%A9". The unsigned byte matters, since a
// negative char would give a negative index into kHex.
std::string prompt_page(std::string_view app_name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string page = "prompt.html?app=";
  for (const char c : app_name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      page += c;
    } else {
      page += '%';
      page += kHex[b >> 4];
      page += kHex[b & 0xF];
    }
  }
  return page;
}

WindowSpec prompt_window_spec(std::string_view app_name) {
  return small_window_spec(kPromptWindow, prompt_page(app_name), std::string(mu::core::kProductName) + " meeting",
                           {480, 64});
}

mu::core::Result<std::int64_t> start_call_recording(App& app, std::string_view app_name) {
  auto state = app.state();
  if (!state) return std::unexpected(mu::core::CoreError::stopped());
  auto started = state->engine.start_meeting(std::string(app_name) + " call");
  if (!started) {
    log::warn(kTarget, "cannot start recording the call", {{"error", started.error().display()}});
    return started;
  }
  // Remembered so that run_detect_cycle can tell this meeting from one started by hand; a failed
  // start leaves the marker as it was.
  state->meeting_from_call.exchange(*started);
  return started;
}

void stop_call_recording(App& app) {
  auto state = app.state();
  if (!state) return;
  // Cleared before the stop, so from here on the meeting no longer counts as one started from a
  // call.
  state->meeting_from_call.exchange(kNoMeeting);
  if (auto stopped = state->engine.stop_meeting(); !stopped) {
    log::warn(kTarget, "cannot stop the meeting", {{"error", stopped.error().display()}});
  }
}

void destroy_prompt_window(App& app) {
  Desktop& desktop = app.desktop();
  if (desktop.has_window(kPromptWindow)) (void)desktop.destroy_window(kPromptWindow);
}

bool show_prompt_bubble(App& app, std::string_view app_name) {
  // A window label can be used once at a time, so an earlier bubble has to go before the new one
  // is built.
  destroy_prompt_window(app);
  Desktop& desktop = app.desktop();
  if (auto built = desktop.build_window(prompt_window_spec(app_name)); !built) {
    log::warn(kTarget, "cannot show the meeting bubble", {{"error", built.error()}});
    return false;
  }
  if (auto place = place_small_window(desktop, kPromptWindow, Anchor::TopCentre, kBubbleTop)) {
    (void)desktop.move_window(kPromptWindow, *place);
  }
  (void)desktop.show_window(kPromptWindow);
  return true;
}

std::expected<void, std::string> meeting_prompt_start(App& app, std::string_view app_name) {
  auto started = start_call_recording(app, app_name);
  if (!started) return std::unexpected(started.error().display());
  // Only a started recording removes the bubble; after a failure it stays and the caller gets the
  // error text.
  destroy_prompt_window(app);
  return {};
}

void meeting_prompt_dismiss(App& app) { destroy_prompt_window(app); }

void run_detect_cycle(App& app, DetectState& ds, const mu::core::Clock& clock, const MeetingDetector& detector) {
  auto state = app.state();
  if (!state) return;
  DetectInputs in;
  state->settings.with([&](const mu::core::Settings& s) {
    in.meeting_detect = s.meeting_detect;
    in.meeting_auto_start = s.meeting_auto_start;
  });
  in.session = state->session_state.get();
  const std::int64_t marked = state->meeting_from_call.load();
  // The marker may name a meeting that has since ended, so it counts only while it equals the
  // running one. The first test keeps two "no meeting" values from matching.
  in.call_meeting = marked != kNoMeeting && marked == state->running_meeting.load();
  in.last_speech_at = state->last_speech_at.get();
  if (in.meeting_detect && detector) in.detected = detector();

  const DetectActions act = detect_step(ds, clock, in);
  if (act.destroy_bubble) destroy_prompt_window(app);
  if (act.stop_call) stop_call_recording(app);
  if (act.start_call) (void)start_call_recording(app, *act.start_call);
  // The display time starts only for a bubble that was really built.
  if (act.show_bubble && show_prompt_bubble(app, *act.show_bubble)) ds.bubble_shown_at = clock.now();
}

void detect_loop(const std::weak_ptr<App>& app, MeetingDetector detector) {
  const auto clock = mu::core::system_clock();
  DetectState state;
  for (;;) {
    // The app is held only during a cycle, not during the pause, so this thread does not keep it
    // alive. The loop ends at the first wake-up after the app is gone.
    std::this_thread::sleep_for(kDetectPause);
    auto a = app.lock();
    if (!a) return;
    guarded([&] { run_detect_cycle(*a, state, *clock, detector); });
  }
}

bool start_meeting_detection(const std::shared_ptr<App>& app) {
  auto state = app->state();
  // Without a state the detector stays empty, and a cycle then reports no call.
  MeetingDetector detector = state ? state->platform.detect_meeting_app : MeetingDetector{};
  std::weak_ptr<App> weak = app;
  auto started = start_detached("mu-detect", [weak, detector = std::move(detector)] { detect_loop(weak, detector); });
  if (!started) log::warn("murmel_lib", "cannot start meeting detection", {{"error", started.error()}});
  return started.has_value();
}

}  // namespace murmel
