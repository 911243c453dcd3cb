// quick_notes of a generated one-hour transcript (about 9,000 words, one
// phrase per line as the meeting command joins them): time and peak heap
// memory, with the ratio to one pass of the sentence-break pattern over the
// same text. Heap bytes are those of operator new (ICU's own buffers are not
// counted).
//
//   mu_brief_quick_notes_bench [repetitions=20]

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "mu/brief/extractive.h"
#include "mu/core/regex.h"

namespace {

// Bytes in blocks now allocated, and the highest value seen since the last reset. They are atomic
// because any thread may allocate, and constant-initialized, so allocations made before main are
// counted correctly.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Counts the usable size of the block, which may exceed the request; delete can ask for the same
// number again, so nothing has to be stored with the block.
void note_alloc(void* p) {
  const std::size_t now = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends as soon as this thread has stored its value
  // or another has stored one at least as high. With a peak of 120, a live total of 100 changes
  // nothing and 150 replaces it.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Replaces the global operator for the whole program. The default array forms call it too, so
// vectors, strings and new[] are counted; direct malloc calls are not.
void* operator new(std::size_t size) {
  // malloc(0) may return null, which would be taken for a lack of memory, while operator new has
  // to give a valid pointer for size zero.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the block is freed.
  g_live -= malloc_usable_size(p);
  std::free(p);
}
// The size passed in is what was requested, not what note_alloc added, so it is ignored;
// subtracting it would let g_live drift upwards.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy. An even count takes the mean of the two middle values, for 20 runs those at
// index 9 and 10. v must not be empty, which main ensures with at least one repetition.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seeded phrases of 4 to 24 words from a small meeting vocabulary, with a
// commitment now and then.
std::string one_hour_transcript(std::size_t words) {
  static const char* vocabulary[] = {
      "the",     "we",      "budget",   "launch",   "release", "team",    "customer", "plan",     "and",
      "so",      "next",    "quarter",  "numbers",  "design",  "review",  "is",       "was",      "really",
      "think",   "maybe",   "should",   "report",   "meeting", "deadline", "problem", "issue",    "data",
      "user",    "feature", "feedback", "schedule", "because", "yeah",    "okay",     "right",    "about",
      "priority", "marketing", "sales", "support",  "product", "roadmap", "migration", "server",  "costs",
      "über",    "café",    "naïve",    "it's",     "don't",   "we're",   "that",     "with",     "for"};
  static const char* actions[] = {"Maria will send the report by friday.", "We need to review the budget.",
                                  "Please schedule the next meeting.", "Let's follow up on the migration."};
  // The fixed seed gives the same text on every run, so timings can be compared.
  std::uint64_t state = 42;
  auto next = [&](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the upper 31 are used.
    return (state >> 33) % n;
  };
  std::string text;
  std::size_t written = 0;
  // The last line is finished even if it passes the goal: at 8,999 words, a phrase of 24 ends at
  // 9,023.
  while (written < words) {
    if (next(12) == 0) {
      text += actions[next(4)];
      // A flat 7 for whichever sentence was picked, although they have 5 to 7 words, so the total
      // is approximate.
      written += 7;
    } else {
      const std::size_t n = 4 + next(21);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ' ';
        text += vocabulary[next(std::size(vocabulary))];
      }
      text += next(5) == 0 ? "?" : ".";
      written += n;
    }
    text += '\n';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi and is raised to one repetition.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string transcript = one_hour_transcript(9000);
  const auto pattern = mu::core::Regex::compile(mu::brief::kSentenceBreakPattern);
  if (!pattern) return 1;

  // Warm-up: compiles the patterns of quick_notes and fills ICU's caches.
  const mu::brief::MeetingNotes notes = mu::brief::quick_notes(transcript);
  std::size_t breaks = pattern->find_all(transcript).size();

  std::vector<double> notes_ms, pass_ms;
  std::size_t peak = 0;
  for (int i = 0; i < reps; ++i) {
    const std::size_t before = g_live.load();
    // Restarts the peak at the present level, so the difference is what this run added: 2 MB
    // before and a peak of 5 MB count as 3 MB.
    g_peak = before;
    auto start = Clock::now();
    const mu::brief::MeetingNotes again = mu::brief::quick_notes(transcript);
    notes_ms.push_back(ms_since(start));
    peak = std::max(peak, g_peak.load() - before);
    // Compared after the clock and the peak were read, so the check costs neither. A result that
    // differs from the warm-up ends the benchmark with an error.
    if (again != notes) return 1;

    start = Clock::now();
    breaks = pattern->find_all(transcript).size();
    pass_ms.push_back(ms_since(start));
  }

  const double q = median(notes_ms), p = median(pass_ms);
  std::printf("transcript: %zu bytes, %zu lines, %zu breaks; repetitions: %d\n", transcript.size(),
              static_cast<std::size_t>(std::count(transcript.begin(), transcript.end(), '\n')), breaks, reps);
  std::printf("quick_notes:         %8.2f ms (median; goal: under 50 ms)\n", q);
  std::printf("sentence pattern:    %8.2f ms (one pass, median)\n", p);
  std::printf("ratio:               %.1f\n", q / p);
  std::printf("peak heap:           %.2f MB above the transcript (%.1f times its size)\n",
              static_cast<double>(peak) / 1e6, static_cast<double>(peak) / static_cast<double>(transcript.size()));
  std::printf("notes:               title \"%s\", %zu summary sentences, %zu action items\n",
              notes.title.value_or("").c_str(), notes.summary.size(), notes.action_items.size());
  return 0;
}
