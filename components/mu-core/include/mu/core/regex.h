#pragma once
// A compiled PCRE2 expression in UTF mode with Unicode properties (\b, \w, \s
// and (?i) are Unicode-aware). Compiled once, immutable, and safe to share
// across threads: every match uses match data of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mu::core {

struct RegexOptions {
  bool caseless = false;
  // '$' matches only at the very end of the subject, not before a final newline.
  bool dollar_end_only = true;
  bool multiline = false;
  bool jit = true;
  // Guards against runaway backtracking; a match that hits it counts as no match.
  std::uint32_t match_limit = 1'000'000;
};

struct RegexMatch {
  // Byte ranges of the whole match (group 0) and of every capture group;
  // none for a group that did not take part.
  struct Group {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<std::optional<Group>> groups;

  std::size_t begin() const { return groups[0]->begin; }
  std::size_t end() const { return groups[0]->end; }
  // The text of group i in `subject`, empty when it did not take part.
  std::string_view text(std::string_view subject, std::size_t i = 0) const;
  bool matched(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
 public:
  // Fails with PCRE2's message and the offset of the error.
  static std::expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});

  // The first match at or after byte offset `start`.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Every match replaced by replacer's text; the rest copied.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&, std::string_view subject)>& replacer) const;
  // Every match replaced by a fixed text (no group references).
  std::string replace_all_literal(std::string_view subject, std::string_view replacement) const;

  std::size_t group_count() const;
  const std::string& pattern() const;

  // The literal text as a pattern: every character that is special in PCRE2 escaped.
  static std::string escape(std::string_view literal);

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace mu::core
