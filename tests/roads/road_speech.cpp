/*
 * Makes spoken test phrases with external tools, plays them into a sound server sink and times a
 * dictation held over them. Child processes are started by one helper and reaped by another that
 * enforces a deadline; the phrase steps run the two back to back, while playback returns the
 * process id so that the caller can wait later. A phrase has to be made before it can be played or
 * read as samples. The recorder differs in that it owns its process until it is stopped.
 */
#include "road_speech.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <thread>

#include "mu/audio/testing/pulse_server.h"

namespace murmel::roads {

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 16000;

// Starts a program with its standard input and output on /dev/null; its
// process id, or -1.
pid_t spawn_quietly(const std::vector<std::string>& argv) {
  // Made before the fork: other threads may hold the allocator's lock then.
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which has to stay alive until the fork; the child
  // then has its own copy.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  // Covers both the parent and a failed fork, where the id is -1.
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  // Standard error is left alone, so a tool's complaints still reach the test's output.
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  execvp(args[0], args.data());
  // Reached only when the program could not be started. _exit skips the exit handlers and buffered
  // output copied from the parent, and the waiting side sees status 127.
  _exit(127);
}

// Waits at most `wait` for a child to end; its exit status, or -1 when it
// did not exit normally or not in time (it is killed then).
int wait_exit(pid_t pid, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      // A killed child still has to be reaped, or it would stay as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs a program to its end, for at most a minute; its exit status, or -1.
int run_quietly(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_quietly(argv);
  if (pid < 0) return -1;
  return wait_exit(pid, std::chrono::minutes(1));
}

}  // namespace

std::expected<Phrase, std::string> make_phrase(const fs::path& dir, const std::string& name, const std::string& text,
                                               std::chrono::milliseconds pad_to) {
  const fs::path spoken = dir / (name + ".espeak.wav");
  Phrase p{dir / (name + ".raw"), dir / (name + ".wav"), {}};
  if (run_quietly({"espeak-ng", "-v", "en", "-s", "150", "-w", spoken.string(), text}) != 0) {
    return std::unexpected("espeak-ng could not speak \"" + text + "\"");
  }
  std::vector<std::string> convert = {"sox", spoken.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                                      p.wav.string()};
  if (pad_to.count() > 0) {
    // Silence after the speech, then cut to the length asked for.
    const std::string secs = std::to_string(static_cast<double>(pad_to.count()) / 1000.0);
    // For 1.2 s of speech and 2 s asked for, the padding gives 3.2 s and the trim cuts that to 2
    // s. Speech longer than the asked length is cut as well.
    convert.insert(convert.end(), {"pad", "0", secs, "trim", "0", secs});
  }
  if (run_quietly(convert) != 0) return std::unexpected("sox could not convert " + spoken.string());
  if (run_quietly({"sox", p.wav.string(), "-t", "raw", p.raw.string()}) != 0) {
    return std::unexpected("sox could not write " + p.raw.string());
  }
  std::error_code ec;
  const auto bytes = fs::file_size(p.raw, ec);
  if (ec || bytes == 0) return std::unexpected("the phrase \"" + text + "\" came out empty");
  // Two bytes make a sample: 64,000 bytes are 32,000 samples, which is 2,000 ms.
  p.length = std::chrono::milliseconds(bytes / 2 * 1000 / kRate);
  return p;
}

// Dividing by 32768 maps -32768 to exactly -1 and 32767 to just below 1. A file that cannot be
// opened gives an empty list.
std::vector<float> phrase_samples(const Phrase& phrase) {
  std::ifstream in(phrase.raw, std::ios::binary);
  std::vector<float> out;
  std::int16_t s = 0;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(static_cast<float>(s) / 32768.0F);
  return out;
}

std::expected<pid_t, std::string> play_into(const std::string& sink, const Phrase& phrase) {
  const pid_t pid = spawn_quietly({"pacat", "--playback", "-d", sink, "--format=s16le", "--rate=16000",
                                   "--channels=1", "--latency-msec=20", phrase.raw.string()});
  // Only a failed fork shows here; a missing pacat ends with status 127, which wait_player reports
  // as false.
  if (pid < 0) return std::unexpected("cannot start pacat");
  return pid;
}

// Reaps the player, so call it once for each process id.
bool wait_player(pid_t pid, std::chrono::milliseconds wait) { return wait_exit(pid, wait) == 0; }

std::expected<HeldDictation, std::string> hold_and_speak(mu::hotkey::testing::UserKeyboard& keyboard,
                                                         const std::string& sink, const Phrase& phrase,
                                                         std::chrono::milliseconds tail) {
  HeldDictation held;
  keyboard.key(kControlL, true);
  keyboard.key(kSuperL, true);
  held.pressed = std::chrono::steady_clock::now();
  // The capture needs a moment after the key before it hears anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto player = play_into(sink, phrase);
  // The deadline is the phrase's own length plus 20 s, as playback runs in real time.
  const bool played = player && wait_player(*player, phrase.length + std::chrono::seconds(20));
  std::this_thread::sleep_for(tail);
  held.released = std::chrono::steady_clock::now();
  // The keys go up before any failure is returned, so a failed playback does not leave the
  // shortcut held down for what follows.
  keyboard.key(kSuperL, false);
  keyboard.key(kControlL, false);
  if (!player) return std::unexpected(player.error());
  if (!played) return std::unexpected("the phrase did not play to its end");
  return held;
}

std::expected<NamedRecorder, std::string> NamedRecorder::start(const fs::path& dir, const std::string& exe_name,
                                                               const std::string& source) {
  const pid_t pid = mu::audio::testing::PulseServer::record_as(dir, exe_name, source);
  if (pid < 0) return std::unexpected("cannot start a copy of pacat as " + (dir / exe_name).string());
  return NamedRecorder(pid);
}

NamedRecorder::~NamedRecorder() { stop(); }

void NamedRecorder::stop() {
  // Makes a second stop, and the destructor of a moved-from recorder, do nothing. It also matters
  // because kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace murmel::roads
