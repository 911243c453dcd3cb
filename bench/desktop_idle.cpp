// The whole program at rest on the road desktop: started as a user starts it,
// its main window closed the way a window manager closes it (a
// WM_DELETE_WINDOW request, so the program hides it), nothing recording. Over
// the measured span it reads the processor time of the program and of every
// process it started (its web processes), as a share of one processor, and
// for each thread the time and the switches that show what keeps waking it.
// The share is the processes' own processor clocks, threads that ended
// meanwhile included; /proc's ticks are shown beside it, but each process's
// count is cut to whole ticks in user and in system mode, which at rest is
// as large as what is measured. The sound server's own count of clients says how many
// connections the program opened meanwhile.
//
// With "meeting", a meeting is started with its shortcut once the window is
// closed and measured with its badge folded: what recording costs while
// nothing is said (the sound server's sources are silent), the badge's
// drawing included.
//
//   mu_desktop_idle_bench [seconds=30] [program=the road build, or -] [meeting]

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mu/insert/testing/desktop_session.h"
#include "road_harness.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using murmel::roads::RoadDesktop;
using murmel::roads::RoadProcess;

// What /proc says of one process or thread.
struct Stat {
  std::string name;
  pid_t parent = 0;
  unsigned long long ticks = 0;     // utime + stime, in clock ticks
  unsigned long long run_ns = 0;    // time on a processor (schedstat), when the kernel keeps it
  unsigned long long switches = 0;  // voluntary and forced context switches (threads only)
  unsigned long long clock_ns = 0;  // the process's processor clock (processes only)
};

// Every thread's time on a processor, those that ended included; 0 when the
// process is gone.
unsigned long long process_clock_ns(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<unsigned long long>(t.tv_sec) * 1'000'000'000ull + static_cast<unsigned long long>(t.tv_nsec);
}

std::optional<Stat> read_stat(const fs::path& dir) {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Stat s;
  s.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // After the name: state, ppid (fields 3, 4) ... utime, stime (14, 15).
  if (f.size() < 13) return std::nullopt;
  s.parent = static_cast<pid_t>(std::stol(f[1]));
  s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  std::ifstream sched(dir / "schedstat");
  sched >> s.run_ns;
  std::ifstream status(dir / "status");
  while (std::getline(status, line)) {
    if (line.find("ctxt_switches:") != std::string::npos) s.switches += std::stoull(line.substr(line.find(':') + 1));
  }
  return s;
}

// The program and every process below it.
std::vector<pid_t> family(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = read_stat(e.path())) parents[static_cast<pid_t>(std::stol(n))] = s->parent;
  }
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  return out;
}

struct Snapshot {
  std::map<pid_t, Stat> processes;
  std::map<std::pair<pid_t, pid_t>, Stat> threads;  // (process, thread)
};

Snapshot snapshot(const std::vector<pid_t>& pids) {
  Snapshot s;
  for (pid_t pid : pids) {
    const fs::path dir = "/proc/" + std::to_string(pid);
    if (auto p = read_stat(dir)) {
      p->clock_ns = process_clock_ns(pid);
      s.processes[pid] = *p;
    }
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(dir / "task", ec)) {
      if (auto st = read_stat(t.path())) s.threads[{pid, static_cast<pid_t>(std::stol(t.path().filename()))}] = *st;
    }
  }
  return s;
}

// The index the sound server gives its next client (pactl itself is the
// newest one it lists).
std::optional<long> next_client_index() {
  std::istringstream lines(mu::insert::testing::output_of({"pactl", "list", "short", "clients"}));
  std::optional<long> last;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = std::atol(line.c_str());
  }
  return last;
}

// What a window manager sends when the user clicks a window's close button.
bool request_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // Another build of the road program, for a before-and-after comparison.
  const std::string program_path =
      argc > 2 && std::string(argv[2]) != "-" ? argv[2] : murmel::roads::program_path();
  const bool meeting = argc > 3 && std::string(argv[3]) == "meeting";
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));

  auto desktop = RoadDesktop::start();
  if (!desktop) return fail("desktop", desktop.error());
  if (auto m = (*desktop)->install_model(); !m) return fail("model", m.error());
  if (auto s = (*desktop)->write_settings(RoadDesktop::road_settings()); !s) return fail("settings", s.error());
  auto program = RoadProcess::start({program_path}, (*desktop)->root(), "murmel");
  if (!program) return fail("program", program.error());
  const pid_t pid = (*program)->pid();
  auto window = (*desktop)->wait_window(murmel::roads::kMainTitle, 60s, pid);
  if (!window) return fail("program", "no main window");
  if (!(*desktop)->find_element(pid, "General", "heading", 60s)) return fail("program", "no main page");
  // The start-up's own work (the model's warm-up, the first page loads) is over by then.
  std::this_thread::sleep_for(5s);
  if (!request_close(window->id)) return fail("close", "cannot send the close request");
  if (!(*desktop)->wait_window_gone(murmel::roads::kMainTitle, 20s)) return fail("close", "the main window stays");
  std::this_thread::sleep_for(3s);
  if (!(*program)->running()) return fail("program", "it ended on the close: " + (*program)->err());
  if (meeting) {
    (void)mu::insert::testing::output_of({"xdotool", "key", "ctrl+alt+m"});
    if (!(*desktop)->wait_window(murmel::roads::kBadgeTitle, 30s, pid)) {
      return fail("meeting", "no badge after the shortcut");
    }
    // The badge folds 4 s after it shows.
    std::this_thread::sleep_for(6s);
    const auto badge = (*desktop)->wait_window(murmel::roads::kBadgeTitle, 1s, pid);
    if (!badge || badge->width > 100) return fail("meeting", "the badge did not fold");
  }

  const std::vector<pid_t> pids = family(pid);
  const auto clients_before = next_client_index();
  const Snapshot before = snapshot(pids);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Snapshot after = snapshot(pids);
  const double span_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
  const auto clients_after = next_client_index();
  const bool still = (*program)->running();
  (*program)->stop();

  std::printf("%s for %d s with the main window closed; %% of one processor\n",
              meeting ? "a silent meeting, its badge folded," : "idle", seconds);
  std::printf("%-8s %-18s %10s %8s %8s %8s\n", "pid", "process", "cpu ms", "%", "ticks", "ticks %");
  unsigned long long total_ticks = 0;
  unsigned long long total_ns = 0;
  const auto share = [&](double ms) { return 100.0 * ms / span_ms; };
  for (const auto& [p, a] : after.processes) {
    auto b = before.processes.find(p);
    if (b == before.processes.end()) continue;
    const unsigned long long ticks = a.ticks - b->second.ticks;
    const unsigned long long ns = a.clock_ns >= b->second.clock_ns ? a.clock_ns - b->second.clock_ns : 0;
    total_ticks += ticks;
    total_ns += ns;
    std::printf("%-8d %-18s %10.1f %8.3f %8llu %8.3f\n", p, a.name.c_str(), static_cast<double>(ns) / 1e6,
                share(static_cast<double>(ns) / 1e6), ticks, share(static_cast<double>(ticks) * tick_ms));
  }
  const double total = share(static_cast<double>(total_ns) / 1e6);
  std::printf("%-27s %10.1f %8.3f %8llu %8.3f\n", "all of them", static_cast<double>(total_ns) / 1e6, total,
              total_ticks, share(static_cast<double>(total_ticks) * tick_ms));

  std::printf("\nthreads that ran (cpu ms from schedstat; switches per second)\n");
  std::printf("%-8s %-18s %8s %10s %12s\n", "process", "thread", "ticks", "cpu ms", "switches/s");
  struct Row {
    pid_t process;
    std::string name;
    unsigned long long ticks, run_ns;
    double rate;
  };
  std::vector<Row> rows;
  for (const auto& [key, a] : after.threads) {
    auto b = before.threads.find(key);
    if (b == before.threads.end()) continue;
    const unsigned long long switches = a.switches - b->second.switches;
    if (switches == 0 && a.ticks == b->second.ticks) continue;
    rows.push_back({key.first, a.name, a.ticks - b->second.ticks, a.run_ns - b->second.run_ns,
                    static_cast<double>(switches) * 1000.0 / span_ms});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.run_ns > y.run_ns; });
  for (const Row& r : rows) {
    std::printf("%-8d %-18s %8llu %10.2f %12.1f\n", r.process, r.name.c_str(), r.ticks,
                static_cast<double>(r.run_ns) / 1e6, r.rate);
  }
  if (clients_before && clients_after) {
    std::printf("\nsound-server connections opened meanwhile: %ld\n", *clients_after - *clients_before - 1);
  }
  if (!still) return fail("program", "it ended while measured: " + (*program)->err());
  if (meeting) return 0;
  std::printf("goal: at most 0.1%% of one processor, web processes included\n");
  return total <= 0.1 ? 0 : 2;
}
