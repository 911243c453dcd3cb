#pragma once
// The speech model that the road build of the program knows besides the
// built-in catalogue.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "mu/asr/manifest.h"
#include "mu/asr/model_files.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/asr/testing/whisper_model_writer.h"

namespace murmel::roads {

inline constexpr const char* kRoadModelId = "road-whisper-en";
inline constexpr const char* kRoadModelName = "Road Whisper";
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

// Where a models folder holds the road model's file.
inline std::filesystem::path road_model_file(const std::filesystem::path& models_dir) {
  return mu::asr::model_dir(models_dir, kRoadModelId) / kRoadModelFile;
}

// The road model's catalogue entry, with `model` (a file of the road shape)
// linked where `models_dir` keeps it; its size and digest are the file's, as
// the road build's catalogue lists them. The file is stamped as checked, so a
// load reads the engine's file only.
inline std::expected<mu::asr::ModelEntry, std::string> link_road_model(const std::filesystem::path& model,
                                                                       const std::filesystem::path& models_dir) {
  mu::asr::ModelEntry entry;
  entry.id = kRoadModelId;
  entry.name = kRoadModelName;
  entry.kind = mu::asr::ModelKind::WhisperGgml;
  entry.languages = {"en"};
  entry.files = {{kRoadModelFile, std::string("https://models.invalid/") + kRoadModelFile, std::string(64, '0'), 0}};
  const std::filesystem::path file = road_model_file(models_dir);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (!ec) std::filesystem::create_symlink(std::filesystem::absolute(model), file, ec);
  if (ec) return std::unexpected("cannot link the road model: " + ec.message());
  auto stamped = mu::asr::testing::stamp_as_verified(std::move(entry), models_dir);
  if (!stamped) return std::unexpected("cannot stamp the road model: " + stamped.error().display());
  return *stamped;
}

}  // namespace murmel::roads
