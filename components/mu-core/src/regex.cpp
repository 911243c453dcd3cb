/*
 * Wraps PCRE2 for UTF-8 text. compile turns a pattern into shared compiled code with a match
 * limit, and find runs one search and reports groups as byte ranges of the subject. find_all
 * repeats find from the end of the previous match, and both replace functions build on find_all.
 * Compile errors come back as text, whereas a failed search of whatever kind looks like no match.
 */
#include "mu/core/regex.h"

// Must stand before the include, since pcre2.h maps its generic names to the 8-bit functions by
// it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace mu::core {

// Owns the compiled code and the match context and frees both when the last shared pointer goes.
// Copying an Impl would free them twice.
struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  std::uint32_t groups = 0;
  bool jit = false;

  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

// Gives an empty view both for a group that took no part and for one that matched nothing;
// matched(i) tells them apart.
std::string_view RegexMatch::text(std::string_view subject, std::size_t i) const {
  if (!matched(i)) return {};
  return subject.substr(groups[i]->begin, groups[i]->end - groups[i]->begin);
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  // MATCH_INVALID_UTF: a subject with broken UTF-8 never matches inside the broken bytes
  // instead of failing the whole match.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  if (options.multiline) flags |= PCRE2_MULTILINE;

  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof(buffer));
    return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(buffer), offset));
  }
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->code = code;
  // Without JIT support the flag stays false and pcre2_match interprets the pattern instead.
  impl->jit = options.jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  impl->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl->context, options.match_limit);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->groups);
  return Regex(std::move(impl));
}

// The whole subject is passed with a start offset, so lookbehind and anchors see the text before
// start.
std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                             data.get(), impl_->context);
  if (rc <= 0) return std::nullopt;  // no match, the match limit, or a broken subject
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  RegexMatch match;
  match.groups.resize(impl_->groups + 1);
  for (std::size_t i = 0; i <= impl_->groups; ++i) {
    // rc is one more than the highest group that matched. For (a)|(b)|(c) on "b" it is 3: group 1
    // is unset and group 3 lies beyond rc, so both stay empty.
    if (i < static_cast<std::size_t>(rc) && ov[2 * i] != PCRE2_UNSET) {
      match.groups[i] = RegexMatch::Group{ov[2 * i], ov[2 * i + 1]};
    }
  }
  return match;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    const std::size_t end = m->end();
    const bool empty = m->begin() == end;
    out.push_back(std::move(*m));
    if (!empty) {
      pos = end;
      continue;
    }
    // After an empty match step over one whole character.
    if (end >= subject.size()) break;
    // Searching again at the same place would find the same empty match for ever. Skipping
    // continuation bytes keeps pos at the start of a character: from a two-byte character at 1 it
    // goes to 3.
    pos = end + 1;
    while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
  }
  return out;
}

std::string Regex::replace_all(
    std::string_view subject,
    const std::function<std::string(const RegexMatch&, std::string_view subject)>& replacer) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const RegexMatch& m : find_all(subject)) {
    out.append(subject.substr(copied, m.begin() - copied));
    out += replacer(m, subject);
    copied = m.end();
  }
  // The text behind the last match, or the whole subject when nothing matched.
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all_literal(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const RegexMatch&, std::string_view) { return std::string(replacement); });
}

std::size_t Regex::group_count() const { return impl_->groups; }
const std::string& Regex::pattern() const { return impl_->pattern; }

// Bytes outside ASCII pass unchanged, so UTF-8 characters stay whole.
std::string Regex::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
      case '(': case ')': case '[': case ']': case '{': case '}': case '#': case '-':
      case '&': case '~':
        out += '\\';
        out += c;
        break;
      case '\0':
        out += "\\x{0}";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mu::core
