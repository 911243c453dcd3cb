#pragma once
// A models folder in the system's temporary folder, removed with its fixture,
// where tests lay out installed models.

#include <filesystem>
#include <fstream>
#include <string>

#include "mu/asr/manifest.h"
#include "mu/asr/model_files.h"
#include "mu/core/testing/temp_dir.h"

namespace mu::asr::testing {

// The entry with each file's size and SHA-256 taken from the files in
// model_dir(models_dir, entry.id), as a catalogue of those files would list
// them. A file that cannot be read keeps its catalogue values.
ModelEntry describe_files(ModelEntry entry, const std::filesystem::path& models_dir);

// The entry described from its files and stamped as verified, as a finished
// download leaves a model: a load then checks nothing and reads the engine's
// files only.
core::Result<ModelEntry> stamp_as_verified(ModelEntry entry, const std::filesystem::path& models_dir);

class ModelFolder {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

  // Every file of the entry with its exact size (sparse, so large sizes cost
  // nothing), stamped as verified as a finished download would be: their
  // zeros never match the catalogue's digests.
  void install(const ModelEntry& entry) const {
    for (const ModelFile& f : entry.files) {
      const auto file = path() / entry.id / f.name;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary | std::ios::trunc).close();
      std::filesystem::resize_file(file, f.size);
    }
    if (!entry.files.empty()) (void)write_model_stamp(path(), entry);
  }

 private:
  core::testing::TempDir dir_{"murmel-models"};
};

}  // namespace mu::asr::testing
