#pragma once
// Meeting notes without a language model: a title from the most frequent
// content words, key sentences picked by word frequency, position and cue
// phrases, and the sentences that read as commitments or requests as action
// items. Pure functions of the text: no settings, no log records, no failures;
// safe to call from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mu/brief/notes.h"

namespace mu::brief {

// Where one sentence ends: end marks followed by white space, or line feeds.
inline constexpr std::string_view kSentenceBreakPattern = "[.!?\u2026\u3002\uFF01\uFF1F]+\\s+|\\n+";

// Commitments and requests; verbose and case-insensitive.
inline constexpr std::string_view kActionPattern =
    "(?ix)\n"
    "            \\b(action\\ item|to-?do|follow\\ up|follow-up|next\\ step|take\\ care\\ of|make\\ sure|\n"
    "               remind\\ me|don't\\ forget|let's|let\\ us)\\b\n"
    "            | \\b(i|we|you|he|she|they|someone|everyone|team|[A-Z][a-z]+)\\s+\n"
    "              (will|'ll|need\\ to|needs\\ to|have\\ to|has\\ to|must|should|shall|am\\ going\\ to|are\\ going\\ "
    "to|is\\ going\\ to|gonna)\\b\n"
    "            | \\b(please|kindly)\\s+(send|share|prepare|review|check|update|schedule|book|call|email|write|"
    "finish|fix|add|remove|create|confirm)\\b\n"
    "            | \\bby\\s+(monday|tuesday|wednesday|thursday|friday|saturday|sunday|tomorrow|tonight|\n"
    "                     end\\ of\\ (the\\ )?(day|week|month)|next\\ week)\\b";

// At most this many action items.
inline constexpr std::size_t kMaxActionItems = 10;

// Title, summary and action items over split_sentences(transcript); the
// summary has summary_size(sentence count) sentences.
MeetingNotes quick_notes(std::string_view transcript);

// The sentences in text order: trimmed, at least five words (runs of
// non-white-space), each ending in an end mark (".", "!", "?", "。", "！", "？";
// a missing one is taken from the break, "?" or "!", else ".").
std::vector<std::string> split_sentences(std::string_view text);

// Up to three words of at least four bytes, not stop words, seen at least
// twice, by count then byte order: "Budget, launch, release". None without such
// a word.
std::optional<std::string> keyword_title(std::span<const std::string> sentences);

// The k best-scoring sentences in text order (all of them when k is not below
// their number). Ties go to the earlier sentence.
std::vector<std::string> extractive_summary(std::span<const std::string> sentences, std::size_t k);

// min(max(n / 8, 3), 8): the summary size quick_notes uses for n sentences.
std::size_t summary_size(std::size_t sentences);

// The sentences that match kActionPattern, without trailing "." and "!",
// first letter upper-cased, repeated ones (ignoring case) left out; at most 10.
std::vector<std::string> find_action_items(std::span<const std::string> sentences);

// The first character in upper case (which may be longer: "ß" gives "SS").
std::string capitalise_first(std::string_view text);

}  // namespace mu::brief
