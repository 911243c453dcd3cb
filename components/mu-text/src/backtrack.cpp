/*
 * Carries out spoken corrections. Each round of apply_corrections finds the first command left in
 * the text, cuts it out with the sentence before it, and searches the rebuilt text again from its
 * start, so commands work from left to right.
 */
#include "detail.h"
#include "mu/core/unicode.h"
#include "mu/text/clean.h"

namespace mu::text {
namespace {

const mu::core::Regex& backtrack_regex() {
  static const mu::core::Regex re =
      detail::compile_fixed(R"((?i)\b(?:scratch|delete) that\b(?:[.!?]+|\s*$))", "valid regex");
  return re;
}

bool is_clause_mark(char c) { return c == '.' || c == '!' || c == '?' || c == ',' || c == ';'; }

}  // namespace

std::string apply_corrections(std::string_view input) {
  std::string text(input);
  for (int done = 0; done < kMaxCorrections; ++done) {
    const auto match = backtrack_regex().find(text);
    if (!match) break;

    // The marks behind the withdrawn sentence go first. In "Hello there. Scratch that." the full
    // stop after "there" would otherwise be found below as the last sentence end, and the sentence
    // would be kept.
    std::string before = mu::core::trim_end_whitespace(std::string_view(text).substr(0, match->begin()));
    while (!before.empty() && is_clause_mark(before.back())) before.pop_back();

    // The sentence being withdrawn starts after the last sentence end or line feed.
    std::string kept;
    if (const auto end = before.find_last_of(".!?\n"); end != std::string::npos) {
      kept = mu::core::trim_end_whitespace(std::string_view(before).substr(0, end + 1));
    }
    const std::string rest = mu::core::trim_start_whitespace(std::string_view(text).substr(match->end()));

    if (kept.empty()) {
      text = rest;
    } else if (rest.empty()) {
      text = std::move(kept);
    } else {
      text = kept + " " + rest;
    }
  }
  return text;
}

}  // namespace mu::text
