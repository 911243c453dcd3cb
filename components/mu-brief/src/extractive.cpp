/*
 * Builds meeting notes by matching and counting words. The transcript is split into sentences
 * once, and the title, the summary and the action items are then each derived from that same list,
 * independently of one another. Title and summary share one tokeniser, whose lower-case words are
 * what the stop list and the counts expect. The only state that outlives a call is the two
 * compiled patterns, which are not changed after their construction.
 */
#include "mu/brief/extractive.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "mu/core/regex.h"
#include "mu/core/unicode.h"
#include "text_util.h"

namespace mu::brief {

namespace {

// Must stay lower-case and in byte order, since is_stop_word does a binary search with lower-case
// words. The apostrophe sorts before letters: "it", "it's", "its". Adjust the size with the list:
// one entry too many does not compile, and one too few leaves an empty view at the end, which the
// sort check below rejects.
constexpr std::array<std::string_view, 102> kStopWords = {
    "a",     "about", "after", "again", "all",    "also",   "am",     "an",    "and",   "any",    "are",
    "as",    "at",    "be",    "because", "been", "before", "being",  "but",   "by",    "can",    "could",
    "did",   "do",    "does",  "doing", "don't",  "down",   "for",    "from",  "had",   "has",    "have",
    "he",    "her",   "here",  "him",   "his",    "how",    "i",      "i'm",   "if",    "in",     "into",
    "is",    "it",    "it's",  "its",   "just",   "like",   "me",     "more",  "most",  "my",     "no",
    "not",   "now",   "of",    "on",    "one",    "only",   "or",     "other", "our",   "out",    "over",
    "she",   "should", "so",   "some",  "than",   "that",   "that's", "the",   "their", "them",   "then",
    "there", "these", "they",  "this",  "those",  "to",     "too",    "up",    "us",    "very",   "was",
    "we",    "we're", "were",  "what",  "when",   "which",  "who",    "will",  "with",  "would",  "yeah",
    "yes",   "you",   "your"};
static_assert(std::is_sorted(kStopWords.begin(), kStopWords.end()));

// Searched as plain substrings of the lower-cased sentence, so "release" also finds "released".
// The space at the end of "key " and "main " keeps out "keyboard" and "maintain".
constexpr std::array<std::string_view, 16> kCuePhrases = {
    "decided",  "agreed",     "the plan",   "next step", "deadline", "important", "key ",  "priority",
    "conclusion", "in summary", "main ", "problem",   "issue",    "launch",    "release", "budget"};

// The factors multiply: an early sentence with a cue phrase gets 1.2 * 1.25 = 1.5. Several cues in
// one sentence count once.
constexpr float kEarlyFactor = 1.2f;
constexpr float kCueFactor = 1.25f;

bool is_stop_word(std::string_view lower) {
  return std::binary_search(kStopWords.begin(), kStopWords.end(), lower);
}

// Meant for the constant patterns only: one that does not compile is a programming error and ends
// the process, so callers have no failure to handle.
core::Regex compiled(std::string_view pattern) {
  auto re = core::Regex::compile(pattern);
  if (!re) {
    std::fprintf(stderr, "valid regex: %s\n", re.error().c_str());
    std::abort();
  }
  return std::move(*re);
}

// Compiled on first use; function-local statics make concurrent first uses
// wait for the one construction.
const core::Regex& sentence_break() {
  static const core::Regex re = compiled(kSentenceBreakPattern);
  return re;
}

const core::Regex& action_pattern() {
  static const core::Regex re = compiled(kActionPattern);
  return re;
}

// The apostrophe keeps "don't" whole, as the stop list spells it. A hyphen separates, so
// "follow-up" is two words.
bool is_word_char(char32_t c) { return c == U'\'' || core::is_alphabetic(c) || core::is_numeric(c); }

// Calls fn with the lower-case form of every word of the text, in order.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = core::decode_utf8(text, pos);
    if (!is_word_char(c)) continue;
    bool ascii = c < 0x80;
    // Marks the end of the last word character, because pos has already moved past the separator
    // when the loop breaks. For "Ship it" pos is 5 and end is 4, which gives "Ship".
    std::size_t end = pos;
    while (pos < text.size()) {
      c = core::decode_utf8(text, pos);
      if (!is_word_char(c)) break;  // the separator is skipped with it
      ascii = ascii && c < 0x80;
      end = pos;
    }
    const std::string_view word = text.substr(start, end - start);
    // Only words with other characters need the full Unicode case mapping; plain ASCII is lowered
    // in place below.
    if (!ascii) {
      fn(core::to_lower(word));
      continue;
    }
    std::string lower(word);
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    fn(lower);
  }
}

// Counts the steps from blank to non-blank. Unlike for_each_word it takes any run of characters as
// a word, so "yes - fine" has three.
std::size_t count_blank_separated(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool blank = core::is_whitespace(core::decode_utf8(text, pos));
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

bool has_end_mark(std::string_view s) {
  for (std::string_view mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"}) {
    if (s.ends_with(mark)) return true;
  }
  return false;
}

}  // namespace

std::string capitalise_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t first = 0;
  // Moves first to the end of the first character, so that a multi-byte letter such as "é" is not
  // cut in half.
  core::decode_utf8(text, first);
  std::string out = core::to_upper(text.substr(0, first));
  out.append(text.substr(first));
  return out;
}

std::vector<std::string> split_sentences(std::string_view text) {
  const std::string trimmed = core::trim_whitespace(text);
  std::vector<std::string> sentences;
  // The candidate lacks its end mark when the break matched it, so the mark is put back from brk.
  // "We ship the beta on Friday! Great. " gives a first candidate of six words and the break "! ",
  // so "!" is appended; "Great" is too short and is dropped. Of a run such as "?!" only the first
  // mark returns.
  auto take = [&](std::string_view candidate, std::string_view brk) {
    std::string sentence = core::trim_whitespace(candidate);
    if (count_blank_separated(sentence) < 5) return;
    if (!has_end_mark(sentence)) {
      const std::string mark = core::trim_whitespace(brk);
      sentence += (mark.starts_with('?') || mark.starts_with('!')) ? mark[0] : '.';
    }
    sentences.push_back(std::move(sentence));
  };
  const std::string_view all = trimmed;
  std::size_t from = 0;
  for (const core::RegexMatch& m : sentence_break().find_all(all)) {
    take(all.substr(from, m.begin() - from), all.substr(m.begin(), m.end() - m.begin()));
    from = m.end();
  }
  // The text after the last break, or all of it when there was none. Trimming removed the white
  // space at the end, so a final "." is no break and is still part of the sentence. An empty text
  // has no words and adds nothing.
  take(all.substr(from), {});
  return sentences;
}

std::optional<std::string> keyword_title(std::span<const std::string> sentences) {
  std::unordered_map<std::string, std::size_t> counts;
  for (const std::string& sentence : sentences) {
    for_each_word(sentence, [&](const std::string& w) {
      if (w.size() >= 4 && !is_stop_word(w)) ++counts[w];
    });
  }
  // The views point into the keys of counts, which must stay unchanged until the title is built.
  std::vector<std::pair<std::string_view, std::size_t>> frequent;
  for (const auto& [word, count] : counts) {
    if (count >= 2) frequent.emplace_back(word, count);
  }
  if (frequent.empty()) return std::nullopt;
  // Breaking ties by byte order makes the result independent of the hash map's iteration order.
  std::sort(frequent.begin(), frequent.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string title = capitalise_first(frequent[0].first);
  for (std::size_t i = 1; i < std::min<std::size_t>(frequent.size(), 3); ++i) {
    title += ", ";
    title += frequent[i].first;
  }
  return title;
}

// Examples: 10 sentences give 3, 40 give 5, and 64 or more give 8.
std::size_t summary_size(std::size_t sentences) { return std::min<std::size_t>(std::max<std::size_t>(sentences / 8, 3), 8); }

std::vector<std::string> extractive_summary(std::span<const std::string> sentences, std::size_t k) {
  const std::size_t n = sentences.size();
  // Also covers an empty list, and guarantees below that k is less than n, so the resize only
  // shrinks.
  if (k >= n) return {sentences.begin(), sentences.end()};

  std::vector<std::vector<std::string>> words(n);
  std::unordered_map<std::string, std::uint32_t> frequency;
  // The frequencies must be complete before any sentence is scored, hence two passes. Words count
  // from three bytes here, against four in the title.
  for (std::size_t i = 0; i < n; ++i) {
    for_each_word(sentences[i], [&](const std::string& w) {
      if (w.size() >= 3 && !is_stop_word(w)) words[i].push_back(w);
    });
    for (const std::string& w : words[i]) ++frequency[w];
  }

  std::vector<float> score(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (const std::string& w : words[i]) sum += static_cast<float>(frequency[w]);
    // The square root lets longer sentences gain, but less than their length: four words of
    // frequency 2 score 8 / 2 = 4, nine score 18 / 3 = 6. Without the check for no words, 0 / 0
    // would give NaN, which breaks the ordering the sort needs.
    float s = words[i].empty() ? sum : sum / std::sqrt(static_cast<float>(words[i].size()));
    // The first n / 10 + 1 sentences: three of 25, and just the first when there are fewer than
    // ten.
    if (i <= n / 10) s *= kEarlyFactor;
    const std::string lower = core::to_lower(sentences[i]);
    if (std::any_of(kCuePhrases.begin(), kCuePhrases.end(),
                    [&](std::string_view cue) { return lower.find(cue) != std::string::npos; })) {
      s *= kCueFactor;
    }
    score[i] = s;
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Ranks indices by score, with the stable sort keeping the earlier sentence first on a tie; the
  // k best are then put back in text order. Scores 4, 1, 5, 5 with k = 3 rank as 2, 3, 0, 1 and
  // come out as 0, 2, 3.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  order.resize(k);
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  out.reserve(k);
  for (std::size_t i : order) out.push_back(sentences[i]);
  return out;
}

std::vector<std::string> find_action_items(std::span<const std::string> sentences) {
  std::vector<std::string> items;
  std::unordered_set<std::string> seen;
  for (const std::string& sentence : sentences) {
    if (items.size() >= kMaxActionItems) break;
    if (!action_pattern().is_match(sentence)) continue;
    const std::string trimmed = core::trim_whitespace(sentence);
    // Trimmed again after the marks are gone, because "call Bob now !" leaves a space behind. A
    // question mark stays.
    std::string item = capitalise_first(core::trim_whitespace(strip_trailing(trimmed, ".!")));
    // Compared after the clean-up, so "Send it." and "send it!" are the same item and the first
    // wording is kept.
    if (!seen.insert(core::to_lower(item)).second) continue;
    items.push_back(std::move(item));
  }
  return items;
}

// Without any usable sentence the title is absent and both lists are empty. A sentence may appear
// in the summary and among the action items.
MeetingNotes quick_notes(std::string_view transcript) {
  const std::vector<std::string> sentences = split_sentences(transcript);
  MeetingNotes notes;
  notes.title = keyword_title(sentences);
  notes.summary = extractive_summary(sentences, summary_size(sentences.size()));
  notes.action_items = find_action_items(sentences);
  return notes;
}

}  // namespace mu::brief
