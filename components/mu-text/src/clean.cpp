/*
 * Runs the steps in a fixed order, each on the text the one before it returned.
 */
#include "mu/text/clean.h"

#include "mu/core/unicode.h"

namespace mu::text {

bool english_steps_apply(const std::optional<std::string>& language) {
  return !language || language->starts_with("en");
}

std::string clean_text(const TextRules& rules, std::string_view input, const mu::core::CleanRequest& request) {
  const mu::core::CleanupOptions& options = request.cleanup;
  const bool english = english_steps_apply(request.language);

  std::string text = mu::core::repair_utf8(input);
  if (options.spoken_punctuation) {
    // Corrections see only written marks: "scratch that full stop" is no command, as its stop is
    // still words here.
    text = apply_corrections(text);
    text = apply_spoken_punctuation(text);
  }
  // "er" and "um" are ordinary words in German and Dutch.
  if (options.remove_fillers && english) text = remove_fillers(text);
  text = normalize_spacing(text);
  for (const TextRule& rule : rules.dictionary) text = apply_rules(rule, text, RuleKind::Dictionary);
  // Capitals come before the snippets, so a snippet body keeps its own casing, while a dictionary
  // replacement may still be capitalised.
  if (options.auto_capitalize && english) text = capitalize(text);
  for (const TextRule& rule : rules.snippets) text = apply_rules(rule, text, RuleKind::Snippet);
  return text;
}

}  // namespace mu::text
