/*
 * Hands detection a platform whose sources read from one FakeFacts by reference, so a test can
 * change the facts between calls and the next call answers from the new ones. The FakeFacts must
 * therefore stay alive and in place for as long as the platform it returned is used.
 */
#pragma once
// A scripted desktop for detection: recording processes, executable names and
// windows as the test sets them, with counts of what was asked.

#include <map>
#include <memory>

#include "mu/detect/detect.h"

namespace mu::detect::testing {

struct FakeFacts {
  // Starts as a successful empty list; a test assigns std::unexpected to script a failing query.
  std::expected<std::vector<std::uint32_t>, std::string> recording = std::vector<std::uint32_t>{};
  std::map<std::uint32_t, std::string> names;
  std::vector<WindowTitle> windows;
  int window_reads = 0;
  int name_reads = 0;

  DetectPlatform platform(std::uint32_t own_pid = 1);
};

inline DetectPlatform FakeFacts::platform(std::uint32_t own_pid) {
  struct Recording final : RecordingProcesses {
    FakeFacts& f;
    explicit Recording(FakeFacts& facts) : f(facts) {}
    std::expected<std::vector<std::uint32_t>, std::string> list() override { return f.recording; }
  };
  struct Names final : ProcessNames {
    FakeFacts& f;
    explicit Names(FakeFacts& facts) : f(facts) {}
    std::optional<std::string> exe_name(std::uint32_t pid) override {
      // Counted before the lookup, so a pid without a name adds to the count too.
      ++f.name_reads;
      auto it = f.names.find(pid);
      if (it == f.names.end()) return std::nullopt;
      return it->second;
    }
  };
  struct Windows final : WindowList {
    FakeFacts& f;
    explicit Windows(FakeFacts& facts) : f(facts) {}
    std::vector<WindowTitle> list() override {
      ++f.window_reads;
      return f.windows;
    }
  };
  DetectPlatform p;
  p.recording = std::make_unique<Recording>(*this);
  p.names = std::make_unique<Names>(*this);
  p.windows = std::make_unique<Windows>(*this);
  p.own_pid = own_pid;
  return p;
}

}  // namespace mu::detect::testing
