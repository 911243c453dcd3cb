#pragma once
// The web processes of the GTK desktop a test runs, found from /proc, to end
// them as the out-of-memory killer would.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace murmel::testing {

// The descendants of process `of` that run WebKitWebProcess.
inline std::vector<pid_t> web_processes(pid_t of = ::getpid()) {
  std::map<pid_t, pid_t> parent_of;
  std::vector<pid_t> web;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parent_of[pid] = parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (std::filesystem::path(program).filename() == "WebKitWebProcess") web.push_back(pid);
  }
  std::erase_if(web, [&](pid_t pid) {
    for (pid_t p = parent_of[pid]; p > 1; p = parent_of[p]) {
      if (p == of) return false;
    }
    return true;
  });
  return web;
}

// Ends them with SIGKILL; those it ended.
inline std::vector<pid_t> kill_web_processes(pid_t of = ::getpid()) {
  auto web = web_processes(of);
  std::erase_if(web, [](pid_t pid) { return ::kill(pid, SIGKILL) != 0; });
  return web;
}

}  // namespace murmel::testing
