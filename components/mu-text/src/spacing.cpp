/*
 * Tidies the spacing of a text with four replacements, one after the other, and a final trim of
 * both ends. The expressions live in one shared object that the first call builds.
 */
#include "detail.h"
#include "mu/core/unicode.h"
#include "mu/text/clean.h"

namespace mu::text {
namespace {

struct SpacingRegexes {
  mu::core::Regex runs = detail::compile_fixed(R"([ \t]{2,})", "valid regex");
  mu::core::Regex before_mark = detail::compile_fixed(R"([ \t]+([,.;:!?%)\]]))", "valid regex");
  mu::core::Regex commas = detail::compile_fixed(R"(,{2,})", "valid regex");
  mu::core::Regex around_line_feed = detail::compile_fixed(R"([ \t]*\n[ \t]*)", "valid regex");
};

const SpacingRegexes& spacing_regexes() {
  static const SpacingRegexes re;
  return re;
}

bool is_edge_junk(char32_t c) { return c == U',' || c == U';' || mu::core::is_whitespace(c); }

std::string_view trim_edge_junk(std::string_view text) {
  // `begin` at the text's size means that nothing to keep was seen yet; `end` follows the last
  // kept scalar. For ", hello;" they finish at 2 and 7, which leaves "hello".
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_edge_junk(mu::core::decode_utf8(text, pos))) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

}  // namespace

std::string normalize_spacing(std::string_view text) {
  const SpacingRegexes& re = spacing_regexes();
  std::string out = re.runs.replace_all_literal(text, " ");
  out = re.before_mark.replace_all(out, [](const mu::core::RegexMatch& m, std::string_view subject) {
    return std::string(m.text(subject, 1));
  });
  // Needs the spaces before marks gone: "a , , b" is "a,, b" by now and becomes "a, b".
  out = re.commas.replace_all_literal(out, ",");
  out = re.around_line_feed.replace_all_literal(out, "\n");
  return std::string(trim_edge_junk(out));
}

}  // namespace mu::text
