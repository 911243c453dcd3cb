#pragma once
// Tiny random-weight models of the sherpa-onnx families, written by
// testing/make_tiny_models.py, and a short spoken phrase to decode with them.
// Both need tools outside the build (python3 with onnx and numpy; espeak-ng
// and sox): where one is missing the functions say so, and CI, which installs
// them all, treats that as a failure.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mu/asr/manifest.h"

namespace mu::asr::testing {

// Writes the family's files ("moonshine", "whisper-en", "transducer", ...:
// the script's list) into `dir`; the failure says why there is no model.
std::expected<void, std::string> make_tiny_model(std::string_view family, const std::filesystem::path& dir);

// `base` (a catalogue entry of the family's kind) as the generated model `id`
// under `models_dir`: the same files with their real sizes and digests.
ModelEntry generated_entry(ModelEntry base, std::string id, const std::filesystem::path& models_dir);

// `text` spoken in English by espeak-ng: 16 kHz mono samples in [-1, 1].
std::expected<std::vector<float>, std::string> spoken_phrase(std::string_view text,
                                                             const std::filesystem::path& scratch_dir);

}  // namespace mu::asr::testing
