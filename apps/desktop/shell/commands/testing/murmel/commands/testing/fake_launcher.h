#pragma once
// A launcher that records what it was asked to open and can be made to fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "murmel/commands/launcher.h"

namespace murmel::commands::testing {

class RecordingLauncher final : public DesktopLauncher {
 public:
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(uri);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::string> opened_;
};

}  // namespace murmel::commands::testing
