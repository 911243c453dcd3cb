#pragma once
// The speech model that the road build of the program knows besides the
// built-in catalogue.

#include "mu/asr/testing/whisper_model_writer.h"

namespace murmel::roads {

inline constexpr const char* kRoadModelId = "road-whisper-en";
inline constexpr const char* kRoadModelFile = "ggml-road.bin";

// Random weights never reach the end-of-text token by themselves, so every
// decode runs to the text context's limit, through every temperature of the
// library's fallback; a short context keeps each dictation to a few words and
// well under a second, as the program decodes it (its own parameters).
inline mu::asr::testing::WhisperModelShape road_model_shape() {
  mu::asr::testing::WhisperModelShape shape;
  shape.n_text_ctx = 16;
  return shape;
}

}  // namespace murmel::roads
