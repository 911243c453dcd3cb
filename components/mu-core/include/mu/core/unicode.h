#pragma once
// Unicode helpers over ICU. Every function takes UTF-8 and treats invalid
// input as if it had been repaired with repair_utf8 first.

#include <cstddef>
#include <string>
#include <string_view>

namespace mu::core {

bool is_valid_utf8(std::string_view text);
// Replaces every ill-formed sequence with U+FFFD.
std::string repair_utf8(std::string_view text);
// Removes characters with the White_Space property from both ends.
std::string trim_whitespace(std::string_view text);
std::string trim_start_whitespace(std::string_view text);
std::string trim_end_whitespace(std::string_view text);
bool is_whitespace(char32_t c);
// The Alphabetic property; Numeric: the general categories Nd, Nl and No.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// Full case mapping in the root locale ("ß" becomes "SS").
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Full default case folding ("Straße" and "STRASSE" both become "strasse").
std::string fold_case(std::string_view text);
// The number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);
// Decodes one scalar at `pos` (advancing it); U+FFFD for an ill-formed sequence.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace mu::core
