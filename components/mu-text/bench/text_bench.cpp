// Cleans a 200-word dictation with dictionaries of 0, 50, 200 and 1000
// entries (and a quarter as many snippets), reporting microseconds per
// dictation and the ratio against the same text cleaned without rules in the
// same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mu/text/rules.h"

namespace {

// A made-up word from a counter, so that phrases start with many different letters.
std::string pseudo_word(std::uint32_t n) {
  static const char* const kSyllables[] = {"ka", "ro", "mi", "te", "lu", "san", "vo", "qui", "ber", "dax",
                                           "fen", "gol", "hup", "jar", "nox", "pel", "wis", "yul", "zem", "cor"};
  std::string word;
  for (int i = 0; i < 3; ++i) {
    word += kSyllables[n % 20];
    n = n / 20 + 7 * static_cast<std::uint32_t>(i + 1);
  }
  return word;
}

std::vector<mu::core::DictionaryEntry> make_dictionary(int count) {
  std::vector<mu::core::DictionaryEntry> out;
  for (int i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    out.push_back({pseudo_word(n) + (i % 3 == 0 ? " " + pseudo_word(n + 1000) : ""), "Written" + std::to_string(i)});
  }
  return out;
}

std::vector<mu::core::Snippet> make_snippets(int count) {
  std::vector<mu::core::Snippet> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({"insert " + pseudo_word(static_cast<std::uint32_t>(5000 + i)),
                   "Snippet body number " + std::to_string(i) + ", kept as written."});
  }
  return out;
}

// About 200 words of dictation as a recogniser writes it (with its own
// punctuation), with fillers, spoken commands, a correction, and a few phrases
// that the first rules of each list match.
std::string make_dictation() {
  const char* const kWords[] = {"the", "meeting", "is", "moved", "to", "thursday", "and", "we", "should", "send",
                                "an", "update", "about", "budget", "numbers", "before", "lunch", "so", "that",
                                "everyone", "can", "review", "them", "i", "think"};
  std::string text;
  for (int i = 0; i < 180; ++i) {
    text += kWords[(i * 7) % 25];
    if (i % 13 == 12) text += ".";
    if (i % 17 == 8) text += ",";
    text += ' ';
    if (i % 23 == 5) text += "um ";
    if (i == 60) text += pseudo_word(0) + " " + pseudo_word(1000) + " ";
    if (i == 120) text += pseudo_word(1) + ". Wrong turn, scratch that. ";
  }
  text += pseudo_word(2) + " new paragraph thanks question mark insert " + pseudo_word(5000) + ".";
  return text;
}

double microseconds_per_clean(mu::text::SharedTextRules& rules, const std::string& text, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(rules.clean(text, {}));
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

void BM_CleanDictation(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string text = make_dictation();
  auto baseline = mu::text::SharedTextRules::create({}, {});
  auto rules = mu::text::SharedTextRules::create(make_dictionary(entries), make_snippets(entries / 4));

  const double baseline_us = microseconds_per_clean(*baseline, text, 300);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(rules->clean(text, {}));
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  const double rules_us = spent.count() / static_cast<double>(state.iterations());

  state.counters["us_per_dictation"] = rules_us;
  state.counters["no_rules_us"] = baseline_us;
  state.counters["ratio_to_no_rules"] = rules_us / baseline_us;
  state.counters["rules"] = entries + entries / 4;
}
BENCHMARK(BM_CleanDictation)->Arg(0)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
