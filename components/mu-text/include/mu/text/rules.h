#pragma once
// The user's dictionary and snippets as compiled rules, and the shared,
// swappable set of them that the dictation worker cleans with.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/ports.h"
#include "mu/core/records.h"
#include "mu/core/regex.h"
#include "mu/core/types.h"

namespace mu::text {

struct TextRule {
  // The phrase's words, escaped and joined by \s+, matched case-insensitively.
  mu::core::Regex pattern;
  // Inserted as it stands: "$1" and backslashes are plain characters.
  std::string replacement;
};

struct TextRules {
  std::vector<TextRule> dictionary;  // in the order of the dictionary list
  std::vector<TextRule> snippets;    // in the order of the snippet list
};

// None when the phrase has no words or its expression does not compile (such
// as a phrase beyond the engine's size limit). Invalid UTF-8 in either text is
// repaired first.
std::optional<TextRule> compile_rule(std::string_view phrase, std::string_view replacement);

// heard -> written for each entry, trigger -> body for each snippet; entries
// that make no rule are left out.
TextRules compile_rules(std::span<const mu::core::DictionaryEntry> dictionary,
                        std::span<const mu::core::Snippet> snippets);

enum class RuleKind { Dictionary, Snippet };

// Replaces every match that has no word character (alphanumeric or "_") right
// before or after it. A snippet also swallows the run of "!,.:;?" behind its
// match when only white space follows that run.
std::string apply_rules(const TextRule& rule, std::string_view text, RuleKind kind);

// The compiled rules behind a reader-writer lock. The application state and
// the dictation worker share one instance; a replacement is seen by the next
// clean-up.
class SharedTextRules final : public mu::core::TextCleaner {
 public:
  static std::shared_ptr<SharedTextRules> create(std::span<const mu::core::DictionaryEntry> dictionary,
                                                 std::span<const mu::core::Snippet> snippets);
  explicit SharedTextRules(TextRules rules) : rules_(std::move(rules)) {}

  // The full clean-up pipeline under the read lock.
  std::string clean(std::string_view text, const mu::core::CleanRequest& request) override;

  // Puts `rules` in place under the write lock, waiting for running clean-ups.
  // Compile them beforehand so the lock is held only for the exchange.
  void replace(TextRules rules);

 private:
  std::shared_mutex mutex_;
  TextRules rules_;
};

}  // namespace mu::text
