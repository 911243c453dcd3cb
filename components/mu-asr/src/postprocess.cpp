/*
 * Removes bracketed sound notes from recognised text and tidies the white space they leave behind.
 * strip_non_speech_tags cuts the text at round and square brackets, drops a group if its inner
 * words are in a fixed list, and passes the result through collapse_whitespace. "[MUSIC] Hello
 * (um)  there" becomes "Hello (um) there".
 */
#include "mu/asr/postprocess.h"

#include <algorithm>
#include <array>

#include "mu/core/unicode.h"

namespace mu::asr {
namespace {

constexpr std::array<std::string_view, 19> kNonSpeech{
    "sigh",     "music",    "noise",    "sound",     "cough",     "static",      "sounds",
    "typing",   "silence",  "applause", "laughter",  "coughing",  "clicking",    "inaudible",
    "no speech", "breathing", "blank_audio", "blank audio", "background noise",
};

// The whole inner text must equal a list entry after trimming and ASCII lowercasing, so "(loud
// music)" is kept.
bool is_non_speech(std::string_view inner) {
  std::string word = core::trim_whitespace(inner);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kNonSpeech.begin(), kNonSpeech.end(), word) != kNonSpeech.end();
}

// Runs of Unicode white space become one space; the ends are trimmed.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (core::is_whitespace(c)) {
      // Leading white space sets nothing because `out` is still empty, and trailing white space
      // leaves a pending space that is never written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string strip_non_speech_tags(std::string_view raw) {
  const std::string text = core::trim_whitespace(raw);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find_first_of("[(", pos);
    if (open == std::string::npos) break;
    out.append(text, pos, open - pos);
    const char closing = text[open] == '[' ? ']' : ')';
    const std::size_t close = text.find(closing, open + 1);
    if (close == std::string::npos) {
      // An opener with no partner ends the search, and the rest is kept as it stands: "(hi
      // [noise]" comes out unchanged.
      pos = open;
      break;
    }
    const std::string_view tag = std::string_view(text).substr(open, close - open + 1);
    if (!is_non_speech(tag.substr(1, tag.size() - 2))) out.append(tag);
    pos = close + 1;
  }
  if (pos < text.size()) out.append(text, pos);
  return collapse_whitespace(out);
}

}  // namespace mu::asr
