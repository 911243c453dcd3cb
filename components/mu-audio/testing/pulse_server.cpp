/*
 * Runs a private pulseaudio daemon, and other programs, as child processes of a test. start makes
 * a temporary folder, points the environment of this process at it, spawns the daemon and polls
 * with pactl until it answers; stop ends the daemon, and the destructor then removes the folder.
 * The children started here go through one posix_spawnp helper, and a process id is good for one
 * successful waitpid, which reaps the child.
 */
#include "mu/audio/testing/pulse_server.h"

#include "mu/core/testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

#if defined(__SANITIZE_THREAD__)
// libpulse is not built with the thread sanitizer, which therefore misses the
// ordering libpulse's own atomics give and reports races on libpulse's
// mutexes themselves (allocated on one thread, first locked on another).
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
#endif

namespace mu::audio::testing {
namespace {

// The pointers lead into the strings of argv, so argv must outlive the result. The closing null
// marks the end of the list for posix_spawnp.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// stdin from /dev/null; stdout to `out_fd` when given, else /dev/null; stderr to /dev/null.
pid_t spawn_with(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  auto args = c_argv(argv);
  // posix_spawnp searches the PATH and returns the error code itself, so a non-zero rc means there
  // is no child to wait for.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// WNOHANG turns this into a poll: waitpid gives 0 while the child runs and its id once it has
// ended.
bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool PulseServer::available() { return core::testing::on_path("pulseaudio"); }

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(const std::vector<std::string>& modules) {
  std::unique_ptr<PulseServer> server(new PulseServer);
  // Short: the socket path must stay under 108 bytes.
  char dir_template[] = "/tmp/pa.XXXXXX";
  if (!mkdtemp(dir_template)) return std::unexpected("cannot create a temporary folder");
  server->dir_ = dir_template;
  const std::string runtime = server->dir_ + "/runtime";
  const std::string state = server->dir_ + "/state";
  mkdir(runtime.c_str(), 0700);
  mkdir(state.c_str(), 0700);

  // Set before the spawn, because the daemon and the pactl calls below inherit them. PULSE_SERVER
  // names the socket inside the runtime folder.
  setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
  setenv("PULSE_STATE_PATH", state.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + runtime + "/native").c_str(), 1);
  setenv("PULSE_COOKIE", (state + "/cookie").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");

  // -n skips the default start-up script, so the modules listed here are the ones loaded;
  // --daemonize=no keeps the spawned process id that of the server itself.
  std::vector<std::string> argv = {"pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                                   "--realtime=no", "--high-priority=no",
                                   "--log-target=file:" + server->dir_ + "/pulse.log", "-L",
                                   "module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0"};
  for (const auto& m : modules) {
    argv.push_back("-L");
    argv.push_back(m);
  }
  server->pid_ = spawn_with(argv, -1);
  if (server->pid_ < 0) return std::unexpected("cannot run pulseaudio");

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run({"pactl", "info"}) != 0) {
    // Notices a daemon that died without waiting out the 20 seconds. exited has reaped it, so the
    // id is cleared before stop could use it.
    if (exited(server->pid_)) {
      server->pid_ = -1;
      return std::unexpected("pulseaudio ended at start-up; see " + server->dir_ + "/pulse.log");
    }
    if (std::chrono::steady_clock::now() > give_up) return std::unexpected("pulseaudio did not become ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

void PulseServer::stop() {
  core::testing::stop_process(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

PulseServer::~PulseServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

int PulseServer::run(const std::vector<std::string>& argv) { return wait(spawn(argv)); }

pid_t PulseServer::spawn(const std::vector<std::string>& argv) { return spawn_with(argv, -1); }

int PulseServer::wait(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit status and gives -1, as does one that could not be
  // started.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PulseServer::ended(pid_t pid) { return pid < 0 || exited(pid); }

pid_t PulseServer::record_as(const std::filesystem::path& dir, const std::string& name, const std::string& source) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto exe = dir / name;
  // This call sets ec anew, so a folder that could not be created shows up here as a failed copy.
  std::filesystem::copy_file("/usr/bin/pacat", exe, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return -1;
  return spawn({exe.string(), "--record", "--device=" + source, "--format=s16le", "--rate=16000", "--channels=1",
                "/dev/null"});
}

std::string PulseServer::output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = spawn_with(argv, fds[1]);
  // read reports the end once no process holds the write end, so the loop below would hang if this
  // copy stayed open.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Waiting comes after the reading: a child that fills the pipe blocks until someone empties it.
  wait(pid);
  return out;
}

}  // namespace mu::audio::testing
