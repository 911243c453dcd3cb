#pragma once
// A models folder in the system's temporary folder, removed with its fixture,
// where tests lay out installed models.

#include <filesystem>
#include <fstream>
#include <string>

#include "mu/asr/manifest.h"
#include "mu/core/testing/temp_dir.h"

namespace mu::asr::testing {

class ModelFolder {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

  // Every file of the entry with its exact size (sparse, so large sizes cost nothing).
  void install(const ModelEntry& entry) const {
    for (const ModelFile& f : entry.files) {
      const auto file = path() / entry.id / f.name;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary | std::ios::trunc).close();
      std::filesystem::resize_file(file, f.size);
    }
  }

 private:
  core::testing::TempDir dir_{"murmel-models"};
};

}  // namespace mu::asr::testing
