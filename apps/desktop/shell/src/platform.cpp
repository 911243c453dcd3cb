/*
 * Makes a factory that spawns a new audio capture on each call, with the shared facility and the
 * system clock; a failed spawn gives its error instead of a source.
 */
#include "murmel/platform.h"

#include "mu/audio/capture.h"
#include "mu/core/clock.h"

namespace murmel {

std::function<mu::core::Result<std::unique_ptr<mu::core::AudioSource>>()> audio_threads(
    std::shared_ptr<mu::audio::CaptureFacility> facility) {
  return [facility = std::move(facility)]() -> mu::core::Result<std::unique_ptr<mu::core::AudioSource>> {
    auto capture = mu::audio::AudioCapture::spawn(facility, mu::core::system_clock());
    if (!capture) return std::unexpected(capture.error());
    return std::unique_ptr<mu::core::AudioSource>(std::move(*capture));
  };
}

}  // namespace murmel
