// run() as a whole process over the fakes: exit codes, quit signals and the
// modes of what it creates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "mu/core/testing/process.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/store/database.h"

// POSIX leaves it to the program to declare this variable; it is the source of the child's
// environment.
extern char** environ;

namespace murmel {
namespace {

namespace fs = std::filesystem;
using mu::core::testing::TempDir;
using Vars = std::map<std::string, std::optional<std::string>>;

// A code of −1 means the process never ended in time, which no real exit code can be.
struct Outcome {
  int code = -1;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search and not as an error here.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string today_log_name() {
  // system_clock counts in UTC, so this is the UTC day, whatever the local time zone. Month and
  // day are padded to two digits to match the log's file name.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{day};
  char name[32];
  std::snprintf(name, sizeof name, "murmel.log.%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return name;
}

// Runs the probe program as a child process with its own environment and its standard error sent
// to a file. The object owns the child: pid_ is above 0 from the spawn until wait() has collected
// it, and the destructor kills whatever is left, so a failed assertion leaves no process behind.
class Probe {
 public:
  Probe(const fs::path& dir, Vars vars) : err_(dir / "stderr.txt") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // Only the first equals sign separates name and value; later ones belong to the value.
      const auto eq = kv.find('=');
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = dir.string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    // A log setting in the tester's own environment would otherwise reach the child and could
    // change what is logged.
    env.erase("MURMEL_LOG");
    // Applied last, so a case can override or remove even HOME and the XDG folders set above. An
    // empty optional removes the variable. The casts to void give both branches the same type.
    for (const auto& [k, v] : vars) v ? void(env[k] = *v) : void(env.erase(k));
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into the strings of flat, so flat must be complete first: another push_back
    // could move them and leave the pointers dangling.
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = MURMEL_SHELL_PROBE;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as descriptor 2. A file, unlike a pipe nobody reads, cannot fill up and
    // block the child while wait() polls.
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Probe() {
    // wait() sets pid_ to −1 once the child is collected, so a number the system may have reused
    // is not signalled. The waitpid after the kill leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Call it only before wait() has collected the child: after that pid_ is −1, and kill with −1
  // addresses every process the user may signal.
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit code, or -1 after 60 s (the process is then killed).
  Outcome wait() {
    Outcome out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG returns 0 at once while the child runs, which lets the loop keep its own deadline.
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        // Death by a signal is reported the way shells do it: SIGTERM, number 15, gives 143 and so
        // cannot pass for a clean exit.
        out.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read after the loop, when an ended child has written everything. After a timeout the child
    // still runs here, and the destructor kills it.
    out.err = read(err_);
    return out;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
};

fs::path data_dir(const TempDir& dir) { return dir.path() / "data" / "Murmel"; }

// Each row prepares a folder, starts the probe in it and compares the exit code with both outputs.
// The rows expect 1 for a reported start-up failure, 101 for a panic and 0 for an ordinary quit.
// An empty log_has means the log is not looked at.
TEST(RunTest, ExitCodes) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> arrange;
    Vars vars;
    int code;
    std::string err_has;  // empty: nothing on standard error
    std::string log_has;  // in today's log file
  };
  const std::vector<Case> cases = {
      {"data folder is a file",
       [](const TempDir& d) { std::ofstream(d.path() / "data") << "not a folder"; },
       {{"MURMEL_PROBE", "quit"}}, 1, "Murmel cannot create its data folder: ", ""},
      {"no local data folder", [](const TempDir&) {}, {{"MURMEL_PROBE", "quit"}, {"HOME", std::nullopt},
                                                     {"XDG_DATA_HOME", std::nullopt}},
       1, "Murmel cannot create its data folder: no local data directory\n", ""},
      {"log file is a folder",
       [](const TempDir& d) { fs::create_directories(data_dir(d) / "logs" / today_log_name()); },
       {{"MURMEL_PROBE", "quit"}}, 101, "cannot set up logging", ""},
      {"not a database",
       [](const TempDir& d) {
         fs::create_directories(data_dir(d));
         // 4096 bytes of x lack SQLite's header and are refused as no database. An empty file
         // would not do, since SQLite takes that as a new database.
         std::ofstream(data_dir(d) / "murmel.db") << std::string(4096, 'x');
       },
       {{"MURMEL_PROBE", "quit"}}, 101, "Failed to setup app: storage problem: ",
       "panic panic=\"thread '<unnamed>': Failed to setup app: storage problem: "},
      {"no display", [](const TempDir&) {}, {{"MURMEL_PROBE", "headless"}}, 1, "Murmel cannot start: cannot open display\n",
       "cannot build the application error=\"cannot open display\""},
      {"tray quit", [](const TempDir&) {}, {{"MURMEL_PROBE", "quit"}}, 0, "", "starting Murmel version=0.4.0"},
      {"uncaught exception", [](const TempDir&) {}, {{"MURMEL_PROBE", "throw"}}, 101, "the probe failed on purpose",
       "panic panic=\"thread '<unnamed>': the probe failed on purpose\""},
      {"glib message", [](const TempDir&) {}, {{"MURMEL_PROBE", "glib"}}, 0, "",
       "WARN glib::probe-domain: hello from glib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("mu-run");
    // Must run before the probe starts, because the obstacle has to be in place when start-up
    // reaches it.
    c.arrange(dir);
    Probe probe(dir.path(), c.vars);
    const Outcome out = probe.wait();
    EXPECT_EQ(out.code, c.code) << out.err;
    // Empty is strict here: the glib row, for one, must find its message in the log and nothing on
    // standard error.
    if (c.err_has.empty()) {
      EXPECT_EQ(out.err, "");
    } else {
      EXPECT_NE(out.err.find(c.err_has), std::string::npos) << out.err;
    }
    if (!c.log_has.empty()) {
      const std::string log = read(data_dir(dir) / "logs" / today_log_name());
      EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    }
  }
}

TEST(RunTest, AQuitSignalEndsTheMeetingAndStoresIt) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir("mu-run");
    // An earlier start left the folder open to others; start-up tightens it.
    fs::create_directories(data_dir(dir));
    // Set explicitly, because the mode create_directories leaves depends on the tester's umask.
    fs::permissions(data_dir(dir), fs::perms(0755));
    const fs::path ready = dir.path() / "ready";
    Probe probe(dir.path(), {{"MURMEL_PROBE", "meeting"}, {"MURMEL_PROBE_READY", ready.string()}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A signal sent before the probe is ready could meet the default action and kill it, so the
    // test stops here if the file never appeared.
    ASSERT_TRUE(fs::exists(ready));
    // Waiting for a signal costs its thread nothing while none comes.
    const std::uint64_t woken = mu::core::testing::thread_wakeups("mu-signals", probe.pid());
    // Serves two checks: the wakeups counted over this span and the meeting's minimum length
    // further down.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A thread polling every 100 ms would wake about six times in this span; up to two stray
    // wakeups are accepted.
    EXPECT_LE(mu::core::testing::thread_wakeups("mu-signals", probe.pid()) - woken, 2u);
    probe.signal(sig);
    const Outcome out = probe.wait();
    // Zero, and not 128 plus the signal number, shows that the signal led to an ordinary quit.
    EXPECT_EQ(out.code, 0) << out.err;

    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data_dir(dir)), fs::perms(0700));
    EXPECT_EQ(mode(data_dir(dir) / "models"), fs::perms(0700));
    EXPECT_EQ(mode(data_dir(dir) / "logs"), fs::perms(0700));
    EXPECT_EQ(mode(data_dir(dir) / "logs" / today_log_name()), fs::perms(0600));
    EXPECT_EQ(mode(data_dir(dir) / "murmel.db"), fs::perms(0600));
    // SQLite normally removes these files when the last connection closes, so their absence is
    // fine and only leftovers are checked.
    for (const char* companion : {"murmel.db-wal", "murmel.db-shm"}) {
      if (fs::exists(data_dir(dir) / companion)) {
        EXPECT_EQ(mode(data_dir(dir) / companion), fs::perms(0600));
      }
    }

    // Opened only after the modes were read, as opening the database can create companion files of
    // its own.
    auto store = mu::store::open_store(data_dir(dir) / "murmel.db");
    ASSERT_TRUE(store);
    auto meetings = (*store)->list_meetings();
    ASSERT_TRUE(meetings);
    ASSERT_EQ(meetings->size(), 1u);
    EXPECT_EQ((*meetings)[0].title, "Probe");
    EXPECT_EQ((*meetings)[0].status, mu::store::MeetingStatus::Done);
    // The probe stayed in its meeting for at least the 600 ms sleep, so 250 leaves room for a slow
    // start of the recording.
    EXPECT_GE((*meetings)[0].duration_ms, 250u);
  }
}

}  // namespace
}  // namespace murmel
