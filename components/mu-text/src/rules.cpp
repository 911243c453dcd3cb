/*
 * Turns the user's phrases into expressions and applies them to a text, one rule at a time.
 * compile_rule builds one expression from the words of a phrase, and compile_rules gathers the
 * rules in list order, which is also the order clean_text applies them in. SharedTextRules guards
 * the result: clean reads it under a shared lock, so clean-ups can run side by side, and replace
 * swaps it under an exclusive one.
 */
#include "mu/text/rules.h"

#include <mutex>

#include "detail.h"
#include "mu/core/unicode.h"
#include "mu/text/clean.h"

namespace mu::text {
namespace {

// User phrases are escaped literals joined by \s+ and extended mode is never
// on; the default match limit stays as a guard.
constexpr mu::core::RegexOptions kRuleOptions{};

bool is_word_char(char32_t c) { return c == U'_' || mu::core::is_alphabetic(c) || mu::core::is_numeric(c); }

bool is_snippet_trailer(char c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

bool only_whitespace(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!mu::core::is_whitespace(mu::core::decode_utf8(text, pos))) return false;
  }
  return true;
}

// The words are views into `text` and must not outlive it. White space at the ends or in runs
// yields no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (mu::core::is_whitespace(mu::core::decode_utf8(text, pos))) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace

std::optional<TextRule> compile_rule(std::string_view phrase, std::string_view replacement) {
  const std::string valid = mu::core::repair_utf8(phrase);
  const std::vector<std::string_view> words = split_words(valid);
  if (words.empty()) return std::nullopt;

  // The phrase "new york" becomes (?i)new\s+york, which also matches across several spaces or a
  // line feed.
  std::string pattern = "(?i)";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) pattern += R"(\s+)";
    pattern += mu::core::Regex::escape(words[i]);
  }
  auto re = mu::core::Regex::compile(pattern, kRuleOptions);
  if (!re) return std::nullopt;
  return TextRule{std::move(*re), mu::core::repair_utf8(replacement)};
}

TextRules compile_rules(std::span<const mu::core::DictionaryEntry> dictionary,
                        std::span<const mu::core::Snippet> snippets) {
  TextRules rules;
  for (const auto& entry : dictionary) {
    if (auto rule = compile_rule(entry.heard, entry.written)) rules.dictionary.push_back(std::move(*rule));
  }
  for (const auto& snippet : snippets) {
    if (auto rule = compile_rule(snippet.trigger, snippet.body)) rules.snippets.push_back(std::move(*rule));
  }
  return rules;
}

// Only the original text is searched, so a replacement that contains its own phrase is not
// expanded again by this rule. A later rule does see it.
std::string apply_rules(const TextRule& rule, std::string_view text, RuleKind kind) {
  std::string out;
  // `copied` is the end of the input already written or dropped. A rejected match moves only
  // `search`, so its text is still copied later.
  std::size_t copied = 0;
  std::size_t search = 0;
  while (auto match = rule.pattern.find(text, search)) {
    const std::size_t begin = match->begin();
    const std::size_t end = match->end();
    // Set before the checks, or a rejected match would be found again without end. A phrase has at
    // least one word, so no match is empty and each round moves on.
    search = end;
    // A match inside punctuation that a snippet before it swallowed.
    if (begin < copied) continue;
    if (begin > 0 && is_word_char(detail::scalar_before(text, begin))) continue;
    if (end < text.size() && is_word_char(detail::scalar_at(text, end))) continue;

    out.append(text.substr(copied, begin - copied));
    out += rule.replacement;
    copied = end;

    if (kind == RuleKind::Snippet) {
      std::size_t run_end = end;
      while (run_end < text.size() && is_snippet_trailer(text[run_end])) ++run_end;
      // "insert sig." at the end of the text loses its full stop to the snippet "insert sig"; in
      // "insert sig. Bye" the stop stays.
      if (run_end > end && only_whitespace(text.substr(run_end))) copied = run_end;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::shared_ptr<SharedTextRules> SharedTextRules::create(std::span<const mu::core::DictionaryEntry> dictionary,
                                                         std::span<const mu::core::Snippet> snippets) {
  return std::make_shared<SharedTextRules>(compile_rules(dictionary, snippets));
}

std::string SharedTextRules::clean(std::string_view text, const mu::core::CleanRequest& request) {
  std::shared_lock lock(mutex_);
  return clean_text(rules_, text, request);
}

void SharedTextRules::replace(TextRules rules) {
  {
    std::unique_lock lock(mutex_);
    std::swap(rules_, rules);
  }
  // The old rules are destroyed here, outside the lock.
}

}  // namespace mu::text
