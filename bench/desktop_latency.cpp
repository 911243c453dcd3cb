// The whole program on the road desktop: from the release of the dictation
// shortcut to the text in the focused GTK field, for a 3 s and a 15 s phrase,
// against the recogniser's own time on the last phrase of the same audio.
// With live recognition (the default) the earlier phrases are recognised
// while the key is held, so after the release the program owes the last
// phrase's recognition and its own work; what it adds to the recogniser is
// the difference. The time ends at the field's first change; the insertion
// (one change when pasted, many when typed) is reported on its own.
//
// The recogniser runs in this process as the program runs it after a
// release: the same model file, thread cap and choice of threads over the
// recording, the audio as the program hears it (the silence around the
// speech, its segmenter, its gain for quiet speech), and idle for the
// phrase's length before each pass, as it is while the key is held. It runs
// once after each dictation, and each dictation's difference is taken
// against its own pass: the program's dictation lies between two of its
// passes as its passes lie between the program's, so neither finds its
// caches warmer, and what the machine does over the run weighs on both sides
// alike (passes back to back found the caches warm and took 20-30% less
// than any the program makes). The program's own record of each recognition
// splits what it adds into the recognition being slower inside the running
// desktop and its other steps.
//
// With `busy`, that many of this process's processors (the last ones) are
// kept busy by its own loops, one pinned to each, from the program's start to
// the end: the dictations and the recogniser's own passes run beside them.
//
//   mu_desktop_latency_bench [runs=20] [program=the road build, or -] [busy=0]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <whisper.h>

#include "busy_loops.h"
#include "mu/asr/local_transcriber.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/core/dictation.h"
#include "mu/core/engine_waits.h"
#include "mu/core/processors.h"
#include "mu/vad/energy_vad.h"
#include "murmel/bootstrap.h"
#include "road_harness.h"
#include "road_model.h"
#include "road_speech.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using murmel::roads::Phrase;
namespace fs = std::filesystem;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Summary {
  double median = 0, p95 = 0;
};

Summary summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

// The recogniser alone on the last phrase of the audio the program hears.
class Alone {
 public:
  // The catalogue, the model and the heard phrase, and one warm-up pass.
  bool start(const Phrase& phrase) {
    const auto entry = murmel::roads::link_road_model(murmel::roads::road_model_path(), folder_.path());
    if (!entry) {
      std::fprintf(stderr, "%s\n", entry.error().c_str());
      return false;
    }
    request_ = {entry->id, std::string("en")};
    transcriber_ = std::make_unique<mu::asr::LocalTranscriber>(
        folder_.path(), std::vector{*entry}, murmel::recogniser_threads(std::thread::hardware_concurrency()));
    // The capture runs from the press, the speech starts 300 ms later and the
    // key goes up 100 ms after it (hold_and_speak).
    std::vector<float> samples(static_cast<std::size_t>(0.3 * 16'000), 0.0f);
    const std::vector<float> speech = murmel::roads::phrase_samples(phrase);
    samples.insert(samples.end(), speech.begin(), speech.end());
    samples.resize(samples.size() + static_cast<std::size_t>(0.1 * 16'000), 0.0f);
    mu::vad::EnergyVad vad;
    const auto spans = vad.find_speech(samples);
    spans_ = spans.size();
    if (spans.empty()) return false;
    const auto last = std::span<const float>(samples).subspan(spans.back().start, spans.back().end - spans.back().start);
    const bool boost = murmel::roads::RoadDesktop::road_settings().boost_quiet_speech;
    heard_ = boost ? mu::core::boost_quiet(last) : mu::core::Samples(last.begin(), last.end());
    length_ = phrase.length;
    return pass().has_value();
  }

  // One recognition after the phrase's length of idle, in ms.
  std::optional<double> pass() {
    mu::core::mark_processor_sample();  // as a dictation's start does
    std::this_thread::sleep_for(length_);
    const auto start = Clock::now();
    if (!transcriber_->transcribe(heard_, request_)) return std::nullopt;
    return ms_between(start, Clock::now());
  }

  std::size_t spans() const { return spans_; }

 private:
  mu::asr::testing::ModelFolder folder_;
  mu::core::ModelRequest request_;
  std::unique_ptr<mu::asr::LocalTranscriber> transcriber_;
  mu::core::Samples heard_;
  std::chrono::milliseconds length_{};
  std::size_t spans_ = 0;
};

struct Recognised {
  double ms = 0;             // the program's recognitions after the release, by its log
  std::vector<int> threads;  // the thread count each of them chose
};

struct Run {
  double to_text = 0;  // release to the first change of the field
  double typing = 0;   // first change to the whole text
  Recognised recognised;
};

// The recognitions the program logged after its last release in `log`, none
// when the log shows no release.
std::optional<Recognised> recognised_after_release(const std::string& log) {
  const std::size_t release = log.rfind("session state state=Transcribing");
  if (release == std::string::npos) return std::nullopt;
  Recognised out;
  constexpr std::string_view kChunk = "transcribed chunk ms=", kThreads = "recognising threads=";
  for (std::size_t at = log.find(kChunk, release); at != std::string::npos; at = log.find(kChunk, at + 1)) {
    out.ms += std::strtod(log.c_str() + at + kChunk.size(), nullptr);
  }
  for (std::size_t at = log.find(kThreads, release); at != std::string::npos; at = log.find(kThreads, at + 1)) {
    out.threads.push_back(std::atoi(log.c_str() + at + kThreads.size()));
  }
  return out;
}

class Bench {
 public:
  bool start(const std::string& program_path) {
    auto d = murmel::roads::RoadDesktop::start();
    if (!d) return fail("desktop", d.error());
    desktop_ = std::move(*d);
    if (auto m = desktop_->install_model(); !m) return fail("model", m.error());
    if (auto s = desktop_->write_settings(murmel::roads::RoadDesktop::road_settings()); !s) return fail("settings", s.error());
    // The records of each recognition and of the release.
    auto p = murmel::roads::RoadProcess::start({program_path}, desktop_->root(), "murmel",
                                               {{"MURMEL_LOG", "info,mu_asr::engine=debug,mu_core::runtime=debug"}});
    if (!p) return fail("program", p.error());
    program_ = std::move(*p);
    if (!desktop_->wait_window(murmel::roads::kMainTitle, 60s, program_->pid())) return fail("program", "no main window");
    // The main window takes the focus once its page is up; the field takes it after that.
    if (!desktop_->find_element(program_->pid(), "General", "heading", 60s)) return fail("program", "no main page");
    // On the history page, as in the dictation road.
    auto history = desktop_->find_element(program_->pid(), "History", "push button", 30s);
    if (!history || !desktop_->click_element(*history)) return fail("program", "no history page");
    if (!desktop_->find_element(program_->pid(), "History", "heading", 30s)) return fail("program", "no history page");
    auto w = desktop_->start_test_window();
    if (!w) return fail("window", w.error());
    window_ = std::move(*w);
    if (auto f = window_->focus("plain"); !f) return fail("window", f.error());
    auto kb = mu::hotkey::testing::UserKeyboard::open();
    if (!kb) return fail("keyboard", kb.error());
    keyboard_ = std::move(*kb);
    return true;
  }

  const fs::path& dir() const { return desktop_->root(); }

  // One dictation; the field grows by the new history row's text.
  std::optional<Run> dictate(const Phrase& phrase) {
    // The main window may take the focus back while its page settles.
    if (auto f = window_->focus("plain"); !f) {
      fail("window", f.error());
      return std::nullopt;
    }
    const std::string before = window_->wait_text("plain", "\x01", 50ms);
    const std::size_t rows = history_rows();
    const std::uintmax_t logged = log_size();
    // Let go as the speech ends, so that the last phrase is still open.
    auto held = murmel::roads::hold_and_speak(*keyboard_, "mic_feed", phrase, 100ms);
    if (!held) {
      fail("dictation", held.error());
      return std::nullopt;
    }
    // Takes the field's changes as they are read; the history row, written
    // after the insertion, says when the text is whole.
    std::optional<Clock::time_point> first;
    Clock::time_point last{}, checked{};
    std::string text = before;
    for (const auto until = Clock::now() + 120s; Clock::now() < until;) {
      const std::optional<std::string> now = window_->next_text("plain", 100ms);
      const auto at = Clock::now();
      if (now && *now != text) {
        if (!first) first = at;
        text = *now;
        last = at;
      }
      if (!first || at - checked < 100ms) continue;
      checked = at;
      // Focusing the entry selects what it holds, so the new text replaces it.
      if (history_rows() > rows && text == last_history_text()) {
        const auto recognised = recognised_after_release(log_since(logged));
        if (!recognised) {
          fail("dictation", "the program's log shows no release");
          return std::nullopt;
        }
        return Run{ms_between(held->released, *first), ms_between(*first, last), *recognised};
      }
    }
    fail("dictation", "the field holds \"" + text + "\", the history \"" + last_history_text() + "\"; log:\n" +
                          desktop_->log_tail(20));
    return std::nullopt;
  }

  void stop() {
    if (program_) program_->stop();
  }

 private:
  bool fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    return false;
  }
  std::size_t history_rows() {
    auto rows = murmel::roads::query_db(desktop_->db_path(), "SELECT count(*) FROM history");
    return rows && !rows->empty() ? std::stoul(rows->front().front()) : 0;
  }
  std::uintmax_t log_size() const {
    std::error_code ec;
    const auto size = fs::file_size(desktop_->log_path(), ec);
    return ec ? 0 : size;
  }
  std::string log_since(std::uintmax_t offset) const {
    std::ifstream in(desktop_->log_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string last_history_text() {
    auto rows = murmel::roads::query_db(desktop_->db_path(), "SELECT text FROM history ORDER BY id DESC LIMIT 1");
    return rows && !rows->empty() ? rows->front().front() : "";
  }

  std::unique_ptr<murmel::roads::RoadDesktop> desktop_;
  std::unique_ptr<murmel::roads::RoadProcess> program_;
  std::unique_ptr<mu::insert::testing::TestWindow> window_;
  std::unique_ptr<mu::hotkey::testing::UserKeyboard> keyboard_;
};

struct Case {
  const char* name;
  const char* text;  // spoken in about the length of its name
};

}  // namespace

int main(int argc, char** argv) {
  // The program's engines wait as the program's do.
  mu::core::settle_engine_waits(argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::vector<int> processors = mu::bench::own_processors();
  const std::size_t busy = argc > 3 ? std::min<std::size_t>(std::strtoul(argv[3], nullptr, 10), processors.size()) : 0;
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  Bench bench;
  // Another build of the road program, for a before-and-after comparison.
  const bool other_build = argc > 2 && std::string(argv[2]) != "-";
  if (!bench.start(other_build ? argv[2] : murmel::roads::program_path())) return 1;
  const std::span<const int> loaded = std::span<const int>(processors).last(busy);
  const mu::bench::BusyLoops loops(loaded, std::chrono::hours(3));

  const Case cases[] = {
      {"3 s", "Please write a short note to the team about tomorrow."},
      {"15 s",
       "The quarterly report is almost finished. We still need the numbers from the sales department, "
       "a short summary of the customer interviews, and a list of open questions for next week. "
       "Thank you, and have a good weekend."},
  };
  std::printf("runs per phrase: %d; recogniser threads: at most %d; processors: %d; busy:", runs,
              murmel::recogniser_threads(std::thread::hardware_concurrency()), mu::core::allowed_processor_count());
  if (loaded.empty()) std::printf(" none");
  for (const int p : loaded) std::printf(" %d", p);
  std::printf("\n");
  std::printf("%-5s %17s %15s %10s %17s %17s %17s\n", "", "release to text", "insertion", "recogniser",
              "in the program", "added", "besides recog.");
  std::printf("%-5s %8s %8s %7s %7s %10s %8s %8s %8s %8s %8s %8s\n", "(ms)", "median", "p95", "median", "p95",
              "alone", "median", "p95", "median", "p95", "median", "p95");
  int status = 0;
  for (const Case& c : cases) {
    auto phrase = murmel::roads::make_phrase(bench.dir(), c.name[0] == '3' ? "short" : "long", c.text);
    if (!phrase) {
      std::fprintf(stderr, "%s\n", phrase.error().c_str());
      return 1;
    }
    Alone alone;
    if (!alone.start(*phrase)) {
      std::fprintf(stderr, "the recogniser alone could not run on the last phrase\n");
      return 1;
    }
    std::vector<double> latency, typing, inside, besides, by_itself, added;
    std::map<int, int> threads;  // recognitions after the release, by their thread count
    if (!bench.dictate(*phrase)) return 1;  // a warm-up
    for (int i = 0; i < runs; ++i) {
      auto run = bench.dictate(*phrase);
      if (!run) return 1;
      const auto recogniser = alone.pass();
      if (!recogniser) {
        std::fprintf(stderr, "the recogniser alone could not run on the last phrase\n");
        return 1;
      }
      latency.push_back(run->to_text);
      typing.push_back(run->typing);
      inside.push_back(run->recognised.ms);
      besides.push_back(run->to_text - run->recognised.ms);
      by_itself.push_back(*recogniser);
      added.push_back(run->to_text - *recogniser);
      for (const int n : run->recognised.threads) ++threads[n];
    }
    const Summary l = summarise(latency), t = summarise(typing), r = summarise(inside), a = summarise(added),
                  b = summarise(besides), alone_ms = summarise(by_itself);
    std::printf("%-5s %8.1f %8.1f %7.1f %7.1f %10.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f   (%.1f s of audio, %zu "
                "phrases)\n",
                c.name, l.median, l.p95, t.median, t.p95, alone_ms.median, r.median, r.p95, a.median, a.p95, b.median,
                b.p95, static_cast<double>(phrase->length.count()) / 1000.0, alone.spans());
    std::printf("      threads of the recognitions after the release:");
    for (const auto& [n, count] : threads) std::printf(" %d in %d", n, count);
    std::printf("\n");
    if (a.median > 10) status = 2;
  }
  std::printf("added: release to text less the recogniser alone, which runs once after each dictation; besides "
              "recog.: release to text less the program's own recognition of that dictation\n");
  std::printf("goal: the program adds at most 10 ms to the recogniser's time on the last phrase (median)\n");
  bench.stop();
  return status;
}
