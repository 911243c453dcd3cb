#pragma once
// Whether a model's files are still the ones verified against the catalogue.
// After a verified download or check, a stamp in the model's folder records
// each file's size, modification time and catalogue digest; a load whose
// files still match it hashes nothing, and any other load hashes them first.

#include <filesystem>
#include <string_view>

#include "mu/asr/manifest.h"
#include "mu/core/error.h"

namespace mu::asr {

// The stamp's name inside the model's folder (no catalogue file starts with a dot).
inline constexpr std::string_view kModelStampName = ".verified.json";

// Records every file of the entry, as it lies on disk now, as verified.
// Failure: CoreError::Model "cannot write the model stamp: {e}".
core::Result<void> write_model_stamp(const std::filesystem::path& models_dir, const ModelEntry& entry);

// Whether the stamp lists exactly the entry's files with the digests of the
// catalogue and the sizes and modification times they have now.
bool model_stamp_matches(const std::filesystem::path& models_dir, const ModelEntry& entry);

// The check before a model's first load: nothing when the stamp matches;
// otherwise every file is hashed against the catalogue. A file of another
// size or digest is removed, so that the model shows as needing its download
// again, and the result is CoreError::Model "{name} failed its integrity
// check"; an unreadable file gives "cannot read {name}: {e}" and stays. When
// every file verifies, the stamp is written (a failure to write it is only
// logged: the next load checks again).
core::Result<void> verify_model_files(const std::filesystem::path& models_dir, const ModelEntry& entry);

}  // namespace mu::asr
