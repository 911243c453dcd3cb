#pragma once
// The tiny speaker model of components/mu-asr/testing/make_tiny_speaker.py,
// written for a test, and the cosine of two voice prints.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mu::road {

// Writes the model to `file`; empty on success, else why not.
inline std::string make_tiny_speaker(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  const std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", MU_TINY_SPEAKER_SCRIPT, file.string());
  if (std::system(command.c_str()) != 0) {
    return "the model script failed (needs Debian's python3-onnx and python3-numpy): " + command;
  }
  return {};
}

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return aa == 0 || bb == 0 ? 0 : dot / std::sqrt(aa * bb);
}

}  // namespace mu::road
