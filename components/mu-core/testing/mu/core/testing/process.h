#pragma once
// Helpers for the fixtures that run real programs (servers, session buses)
// beside a test.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mu::core::testing {

// Whether `program` is an executable file in one of the PATH's folders.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Asks a child process to end and reaps it; kills it when it has not ended
// within `grace`. Does nothing for pid <= 0.
inline void stop_process(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + grace;
  while (waitpid(pid, nullptr, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// How often the threads named `name` of the process `pid` (0: this one) have
// been switched out so far, voluntarily or not (the kernel's counts in
// /proc/<pid>/task/<tid>/status): a thread that sleeps until work comes adds
// nothing while none comes, one that polls adds one a period.
inline std::uint64_t thread_wakeups(std::string_view name, pid_t pid = 0) {
  std::uint64_t total = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    bool named = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) named = line.substr(line.find_first_not_of(" \t", 5)) == name;
      if (named && line.find("ctxt_switches:") != std::string::npos) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// Runs `body` in a child process and answers its exit code: what `body`
// returns, or the exit code of a program it started in its place; -1 when the
// child did not exit.
template <class Body>
int child_exit_code(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs the cases of this test program that `filter` names, disabled ones too,
// in a process of their own, and answers its exit code.
inline int run_cases_alone(const std::string& filter) {
  return child_exit_code([&filter] {
    std::string self = "/proc/self/exe", only = "--gtest_filter=" + filter,
                disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {self.data(), only.data(), disabled.data(), nullptr};
    execv(self.c_str(), argv.data());
    return 127;
  });
}

}  // namespace mu::core::testing
