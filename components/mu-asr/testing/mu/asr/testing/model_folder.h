#pragma once
// A models folder in the system's temporary folder, removed with its fixture,
// where tests lay out installed models.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mu/asr/manifest.h"

namespace mu::asr::testing {

class ModelFolder {
 public:
  ModelFolder() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() / fmt::format("murmel-models-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(root_);
  }
  ~ModelFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ModelFolder(const ModelFolder&) = delete;
  ModelFolder& operator=(const ModelFolder&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // Every file of the entry with its exact size (sparse, so large sizes cost nothing).
  void install(const ModelEntry& entry) const {
    for (const ModelFile& f : entry.files) {
      const auto file = root_ / entry.id / f.name;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary | std::ios::trunc).close();
      std::filesystem::resize_file(file, f.size);
    }
  }

 private:
  std::filesystem::path root_;
};

}  // namespace mu::asr::testing
