#pragma once
// A private PulseAudio server for tests: started in a temporary folder with
// the modules the test asks for, reachable by every libpulse client of this
// process and of the programs it runs (the environment is set for the whole
// process), and stopped by its process id when the object goes.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mu::audio::testing {

class PulseServer {
 public:
  // Whether a pulseaudio program is on the PATH.
  static bool available();
  // modules: "-L" arguments, for example "module-null-sink sink_name=out norewinds=1"
  // (the native protocol module is always loaded). Ready when pactl can talk to it.
  static std::expected<std::unique_ptr<PulseServer>, std::string> start(const std::vector<std::string>& modules);

  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Runs a program (found on the PATH) to its end; its exit status, or -1.
  static int run(const std::vector<std::string>& argv);
  // Starts a program; its process id, or -1.
  static pid_t spawn(const std::vector<std::string>& argv);
  // Waits for a process started by spawn; its exit status, or -1.
  static int wait(pid_t pid);
  // Whether a process started by spawn has ended. It is reaped then: ask once
  // more and the answer is false.
  static bool ended(pid_t pid);
  // A recording client as a meeting application is one to the system: a copy
  // of pacat named `name` in `dir` (so that /proc/PID/exe names it), recording
  // from `source` into nothing. Its process id, or -1.
  static pid_t record_as(const std::filesystem::path& dir, const std::string& name, const std::string& source);
  // The standard output of a program run to its end.
  static std::string output_of(const std::vector<std::string>& argv);

  // Stops the server now (as the destructor does).
  void stop();

 private:
  PulseServer() = default;

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace mu::audio::testing
