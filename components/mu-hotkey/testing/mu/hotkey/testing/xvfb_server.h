#pragma once
// A private X server for tests: Xvfb on a free display number (-displayfd),
// without TCP, stopped by its process id when the object goes. start() points
// DISPLAY at it for the whole process, so programs the test runs use it too.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace mu::hotkey::testing {

class XvfbServer {
 public:
  // Whether an Xvfb program is on the PATH.
  static bool available();
  // screen: Xvfb's -screen geometry, for example "1280x1024x24". Ready when
  // Xvfb has written its display number.
  static std::expected<std::unique_ptr<XvfbServer>, std::string> start(const std::string& screen = "1280x1024x24");

  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", as DISPLAY takes it.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // Stops the server now (as the destructor does); DISPLAY is left as it was set.
  void stop();

 private:
  XvfbServer() = default;

  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace mu::hotkey::testing
