#pragma once
// Clean-up of a recogniser's raw text.

#include <string>
#include <string_view>

namespace mu::asr {

// Drops bracketed non-speech tags ("[MUSIC]", "( applause )", ...) and turns
// every run of white space into one space, trimming both ends. Other
// bracketed text and unclosed brackets stay as they are.
std::string strip_non_speech_tags(std::string_view text);

}  // namespace mu::asr
