/*
 * Decodes, encodes, repairs, classifies, trims and case-maps UTF-8 text on top of ICU. Most loops
 * step through text by letting decode_utf8 move a byte offset. Malformed input is replaced with
 * U+FFFD rather than reported, except by is_valid_utf8. The trimming and case functions repair
 * their input first, so byte offsets refer to the repaired copy and not to the argument.
 */
#include "mu/core/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mu::core {

// pos must be below text.size() on entry and is moved past what was read: the bytes C3 A9 give
// U+00E9 and advance it by 2, a lone FF gives U+FFFD and advances it by 1.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(pos);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (error) {
    // Surrogates and values above U+10FFFF cannot be encoded. The call recurses once at most,
    // since U+FFFD itself can.
    append_utf8(out, U'\uFFFD');
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    // Tests the raw negative result instead of calling decode_utf8, which would make a malformed
    // byte look the same as a genuine U+FFFD in the text.
    if (c < 0) return false;
    pos = static_cast<std::size_t>(i);
    if (pos == start) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the output can outgrow the
  // input.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) append_utf8(out, decode_utf8(text, pos));
  return out;
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  // Covers the whole number category, so U+00BD (one half) counts as numeric too.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

namespace {

// Byte offsets of the first and one past the last non-white-space character.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view text) {
  // text.size() stands for "not found yet", as no character can start there; "  ab " gives {2, 4}.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    if (!is_whitespace(c)) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  if (begin == text.size()) return {0, 0};
  return {begin, end};
}

enum class CaseMap { Upper, Lower, Fold };

std::string map_case(std::string_view text, CaseMap map) {
  const std::string valid = repair_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps results independent of the user's language. Lengths may change:
  // upper-casing U+00DF gives "SS".
  switch (map) {
    case CaseMap::Upper: u.toUpper(icu::Locale::getRoot()); break;
    case CaseMap::Lower: u.toLower(icu::Locale::getRoot()); break;
    case CaseMap::Fold: u.foldCase(U_FOLD_CASE_DEFAULT); break;
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  const std::string valid = repair_utf8(text);
  const auto [begin, end] = content_bounds(valid);
  return valid.substr(begin, end - begin);
}

std::string trim_start_whitespace(std::string_view text) {
  const std::string valid = repair_utf8(text);
  const auto [begin, end] = content_bounds(valid);
  // Text of nothing but white space arrives as {0, 0}, and substr(0) would hand it back untrimmed.
  if (begin == 0 && end == 0) return {};
  return valid.substr(begin);
}

std::string trim_end_whitespace(std::string_view text) {
  const std::string valid = repair_utf8(text);
  const auto [begin, end] = content_bounds(valid);
  if (begin == 0 && end == 0) return {};
  return valid.substr(0, end);
}

std::string to_upper(std::string_view text) { return map_case(text, CaseMap::Upper); }
std::string to_lower(std::string_view text) { return map_case(text, CaseMap::Lower); }
std::string fold_case(std::string_view text) { return map_case(text, CaseMap::Fold); }

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    decode_utf8(text, pos);
    ++count;
  }
  return count;
}

}  // namespace mu::core
