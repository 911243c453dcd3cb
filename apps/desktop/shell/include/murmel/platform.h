#pragma once
// The platform record: everything set-up needs that is bound to the operating
// system or comes from a component the shell reaches only through a seam.
// The program fills it with the real components; tests with the fakes of
// testing/ (fake_platform.h). Each field is one narrow seam.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mu/asr/manifest.h"
#include "mu/asr/speech_engine.h"
#include "mu/audio/capture_facility.h"
#include "mu/core/channel.h"
#include "mu/core/error.h"
#include "mu/core/keys.h"
#include "mu/core/ports.h"
#include "mu/core/types.h"
#include "murmel/online.h"

namespace murmel {

// The running keyboard hook (HotkeyService). Destroying it stops and joins
// the hook thread.
class HotkeyHandle {
 public:
  virtual ~HotkeyHandle() = default;
  // Another receiving end of the hook's event channel.
  virtual mu::core::Receiver<mu::core::HotkeyEvent> events() = 0;
  // set_hotkey_combo: takes effect at the next key event; cannot fail.
  virtual void set_combo(const mu::core::KeyCombo& combo) = 0;
};

// The text inserter's tuning (WindowsInserter).
struct InserterTuning {
  std::chrono::milliseconds restore_delay{250};
  std::chrono::milliseconds modifier_wait{600};
  bool prefer_paste = true;
  bool operator==(const InserterTuning&) const = default;
};

struct Platform {
  // AudioCapture::spawn: one capture thread "mu-audio" per call.
  std::function<mu::core::Result<std::unique_ptr<mu::core::AudioSource>>()> spawn_audio;
  // WindowsInserter with its tuning.
  std::function<std::unique_ptr<mu::core::TextInserter>(const InserterTuning& tuning)> make_inserter;
  // start_hotkey: blocks until the hook runs or fails (CoreError Hotkey).
  std::function<mu::core::Result<std::unique_ptr<HotkeyHandle>>(const mu::core::KeyCombo& combo)> start_hotkey;
  // VoicePrintLabeller over the models folder and a copy of the catalogue.
  std::function<std::unique_ptr<mu::core::SpeakerLabeller>(const std::filesystem::path& models_dir,
                                                          std::vector<mu::asr::ModelEntry> catalogue)>
      make_labeller;
  // The credential store of the API key (and of retired entries).
  std::shared_ptr<CredentialStore> credentials;
  // The online component.
  OnlineGlue online;
  // The recogniser's engines; null: the real ones.
  std::shared_ptr<mu::asr::EngineLoader> engine_loader;
  // detect_meeting_app: the display name of the meeting application that
  // holds the microphone, or none; null: no detection.
  std::function<std::optional<std::string>()> detect_meeting_app;
};

// spawn_audio over a capture facility: AudioCapture threads on the system clock.
std::function<mu::core::Result<std::unique_ptr<mu::core::AudioSource>>()> audio_threads(
    std::shared_ptr<mu::audio::CaptureFacility> facility);

}  // namespace murmel
