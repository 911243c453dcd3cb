#pragma once
// The model catalogue: every model the program can use, the files that make it
// up, and the rules that say where a model lives on disk and whether it is
// usable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/error.h"

namespace mu::asr {

// The order is part of the contract (stored and compared as one byte).
enum class ModelKind : std::uint8_t { Whisper, Moonshine, Transducer, WhisperGgml, Nemotron, Qwen3, Llm, Speaker };

// The display form: "Whisper", "WhisperGgml", ... as in log records.
std::string_view kind_name(ModelKind kind);
// The catalogue's form: "whisper", "whisper-ggml", ...
std::string_view kind_json(ModelKind kind);

enum class InstallState : std::uint8_t { Missing, Incomplete, Ready };

// "missing", "incomplete", "ready".
std::string_view install_state_name(InstallState state);

struct ModelFile {
  std::string name;        // relative path inside the model's folder, "/" as separator
  std::string url;         // https address
  std::string sha256;      // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;  // exact length in bytes

  bool operator==(const ModelFile&) const = default;
};

struct ModelEntry {
  std::string id;  // unique; also the name of the model's folder
  std::string name;
  ModelKind kind = ModelKind::Whisper;
  bool multilingual = false;
  std::vector<std::string> languages;  // ISO 639-1 codes or "auto"
  std::uint32_t size_mb = 0;           // approximate, for display only
  std::string speed;
  std::string quality;
  std::string license;
  std::optional<std::string> note;
  std::vector<ModelFile> files;  // download order

  bool operator==(const ModelEntry&) const = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::vector<ModelEntry> models;
};

// Reads a catalogue document. Failures are CoreError::Model with
// "invalid model manifest: {e}" or "unsupported manifest version {v}". Keys are
// matched exactly, unknown keys are skipped, every key but "note" is required,
// and only white space may follow the document. Ids must be one plain path
// segment and file names relative paths without empty, "." or ".." segments or
// backslashes, so that no catalogue reaches outside the models folder; a digest
// must be 64 lower-case hexadecimal digits.
core::Result<std::vector<ModelEntry>> parse_manifest(std::string_view text);

// The catalogue built into the program, in document order. Cannot fail: a
// built-in document that does not read ends the program.
std::vector<ModelEntry> builtin_manifest();

// The built-in document's text.
std::string_view builtin_manifest_text();

// The first entry whose id equals `id` byte for byte, or null. The pointer
// points into `catalogue`.
const ModelEntry* find_model(std::span<const ModelEntry> catalogue, std::string_view id);

// models_dir / id. Touches nothing on disk.
std::filesystem::path model_dir(const std::filesystem::path& models_dir, std::string_view id);

// Missing when no file of the entry is present, Ready when every file is
// present with exactly its size, Incomplete otherwise. Contents and part files
// are not looked at; unreadable files count as absent. Never fails.
InstallState install_state(const std::filesystem::path& models_dir, const ModelEntry& entry);

// Removes the model's folder and everything in it. A missing folder is success;
// an id that is not one plain path segment is refused. Failure:
// CoreError::Model "cannot remove model: {e}".
core::Result<void> remove_model_folder(const std::filesystem::path& models_dir, std::string_view id);

}  // namespace mu::asr
