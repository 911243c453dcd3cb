#pragma once
// The clean-up pipeline for one dictation's raw text, and its steps. Every
// function returns a new text and keeps no state; the fixed expressions are
// compiled once per process.

#include <optional>
#include <string>
#include <string_view>

#include "mu/core/types.h"
#include "mu/text/rules.h"

namespace mu::text {

// Corrections, spoken punctuation, fillers, spacing, dictionary, capitalisation,
// snippets, each as the request's switches allow. Invalid UTF-8 is repaired
// before any step sees it, so the result is always valid UTF-8.
// `cleanup.trailing_space` is the caller's to apply.
std::string clean_text(const TextRules& rules, std::string_view text, const mu::core::CleanRequest& request);

// Whether the English-only steps (fillers, capitalisation) apply: no language,
// or one whose code begins with the bytes "en".
bool english_steps_apply(const std::optional<std::string>& language);

// The steps below expect valid UTF-8.

// "scratch that" / "delete that" before sentence punctuation or the end of the
// text removes itself and the sentence before it; at most kMaxCorrections times.
inline constexpr int kMaxCorrections = 32;
std::string apply_corrections(std::string_view text);

// "new line", "question mark", "full stop" ... become the punctuation they name.
std::string apply_spoken_punctuation(std::string_view text);

// "um", "uh", "er", "hmm" ... when white space or the end of the text follows.
std::string remove_fillers(std::string_view text);

// Collapses spaces, removes spaces before closing punctuation and around line
// feeds, collapses commas, then trims white space, "," and ";" at both ends.
std::string normalize_spacing(std::string_view text);

// A standalone "i" becomes "I" ("i.e." stays), and the first letter of the
// text, of every line and of every sentence is upper-cased.
std::string capitalize(std::string_view text);

}  // namespace mu::text
