#pragma once

#include <memory>

#include "mu/core/log.h"

namespace mu::core::testing {

// Captures every record (trace and up) while it lives, then puts the previous
// sink back with the "info" filter.
class LogCapture {
 public:
  explicit LogCapture(log::Filter filter = log::Filter(log::Level::Trace))
      : sink_(std::make_shared<log::CaptureSink>()), previous_(log::install(sink_, filter)) {}
  ~LogCapture() { log::install(previous_, log::Filter(log::Level::Info)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  log::CaptureSink& sink() { return *sink_; }
  std::vector<log::Record> find(std::string_view message, std::string_view target = {}) const {
    return sink_->find(message, target);
  }
  bool has(std::string_view message, std::string_view target = {}) const { return !find(message, target).empty(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace mu::core::testing
