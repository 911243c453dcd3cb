#pragma once
// Writes Whisper models in whisper.cpp's ggml layout with random weights, for
// tests and benchmarks: the text they produce is nonsense, but loading and
// decoding run through the real library. The same settings give the same bytes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "mu/core/error.h"

namespace mu::asr::testing {

struct WhisperModelShape {
  bool multilingual = false;  // 99 languages; an English-only vocabulary otherwise
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_state = 64;  // both sides; a multiple of n_head
  std::int32_t n_head = 4;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;
  std::int32_t ftype = 1;         // 1: f16 weights (an all-f32 file does not decode)
  bool space_token = true;        // whisper.cpp's blank suppression needs a " " token
  std::uint32_t seed = 1;

  // The dimensions of the published "tiny.en" model.
  static WhisperModelShape tiny_en() {
    WhisperModelShape s;
    s.n_state = 384;
    s.n_head = 6;
    s.n_audio_layer = 4;
    s.n_text_layer = 4;
    return s;
  }
};

// Writes the model to `path` (replacing it atomically).
core::Result<void> write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& shape);

// The model for `shape` in a cache folder shared by the processes of one test
// run (the system's temporary folder), written there on first use.
core::Result<std::filesystem::path> cached_whisper_model(const WhisperModelShape& shape);

}  // namespace mu::asr::testing
