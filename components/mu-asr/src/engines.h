#pragma once
// The engines behind engine_loader(), one builder per library.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mu/asr/speech_engine.h"

namespace mu::asr::detail {

using EngineResult = std::expected<std::unique_ptr<SpeechEngine>, std::string>;

// WhisperGgml: the entry's first ".bin" file through whisper.cpp.
EngineResult load_whisper_cpp(const EngineRequest& request, const WhisperTuning& tuning);
bool whisper_cpp_knows_language(std::string_view code);

// Whisper, Moonshine, Transducer and Qwen3 through sherpa-onnx's offline recogniser.
EngineResult load_sherpa_offline(const EngineRequest& request);
// Nemotron through sherpa-onnx's streaming recogniser.
EngineResult load_sherpa_online(const EngineRequest& request);

// What in the files of a sherpa-onnx model (in `dir`) would end the process
// inside the library instead of failing its load, for the entry's kind and
// the language asked for; the problem names the file. None when the library
// may have them.
std::optional<std::string> sherpa_files_problem(const ModelEntry& entry, const std::filesystem::path& dir,
                                                const std::string& language);

// What sherpa-onnx's result JSON says: "text" and "lang", repaired to valid
// UTF-8. Anything unreadable (or null) gives an empty text and no language.
struct ParsedResult {
  std::string text;
  std::optional<std::string> language;
};
ParsedResult parse_result(const char* json_text);

// The path handed to a library: native bytes (a Linux path is a byte string,
// so a name that is not valid UTF-8 still opens).
inline std::string library_path(const std::filesystem::path& path) { return path.native(); }

}  // namespace mu::asr::detail
