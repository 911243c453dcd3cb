/*
 * Runs a private X server as a child process and points the DISPLAY variable of the whole process
 * at it. start() spawns Xvfb, waits up to 20 seconds for the display number on a pipe, and hands
 * back an object that owns the process. Its destructor stops the process, so clients of the
 * display should be closed first.
 */
#include "mu/hotkey/testing/xvfb_server.h"

#include "mu/core/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace mu::hotkey::testing {
namespace {

bool exited(pid_t pid) {
  int status = 0;
  // True also means that the child has been reaped, so its pid must not be used again.
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool XvfbServer::available() { return core::testing::on_path("Xvfb"); }

std::expected<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("cannot create a pipe");

  // Xvfb writes its display number to fd 3 and keeps running.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our write end closed, read() returns 0 once Xvfb exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected("cannot run Xvfb");
  }

  // From here on, every early return destroys server, which stops the child.
  std::unique_ptr<XvfbServer> server(new XvfbServer);
  server->pid_ = pid;
  std::string number;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may come in pieces: "9" and then "9\n" give ":99".
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(fds[0]);
      return std::unexpected("Xvfb did not become ready");
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      close(fds[0]);
      if (exited(pid)) server->pid_ = -1;
      return std::unexpected("Xvfb ended at start-up");
    }
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  number.pop_back();
  server->display_ = ":" + number;
  setenv("DISPLAY", server->display_.c_str(), 1);
  return server;
}

void XvfbServer::stop() {
  core::testing::stop_process(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

XvfbServer::~XvfbServer() { stop(); }

}  // namespace mu::hotkey::testing
