#pragma once
// Small text helpers shared by the modules of mu-brief.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/unicode.h"

namespace mu::brief {

inline std::string_view strip_leading(std::string_view text, std::string_view ascii_chars) {
  const std::size_t at = text.find_first_not_of(ascii_chars);
  return at == std::string_view::npos ? std::string_view{} : text.substr(at);
}

inline std::string_view strip_trailing(std::string_view text, std::string_view ascii_chars) {
  const std::size_t at = text.find_last_not_of(ascii_chars);
  return at == std::string_view::npos ? std::string_view{} : text.substr(0, at + 1);
}

inline bool equals_ascii_nocase(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_b[i]) return false;
  }
  return true;
}

// True when the text holds nothing but Unicode white space.
inline bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!core::is_whitespace(core::decode_utf8(text, pos))) return false;
  }
  return true;
}

// Lines end at a line feed, a carriage return before it belonging to the line
// end; a last line without a line feed counts, an empty text has none.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (next != end && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

}  // namespace mu::brief
