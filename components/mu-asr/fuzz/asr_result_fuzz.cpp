// Reads arbitrary bytes as sherpa-onnx's result JSON and strips the non-speech
// tags from the text, as the recogniser does. Nothing may crash; the text and
// the language read are valid UTF-8, and so is what stripping leaves of any
// valid UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engines.h"
#include "mu/asr/postprocess.h"
#include "mu/core/unicode.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

void check_utf8(const char* what, const std::string& text) {
  if (!mu::core::is_valid_utf8(text)) broken(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The library hands over a NUL-terminated text.
  const auto parsed = mu::asr::detail::parse_result(input.c_str());
  check_utf8("the result's text is not valid UTF-8", parsed.text);
  if (parsed.language) check_utf8("the result's language is not valid UTF-8", *parsed.language);
  check_utf8("the stripped text is not valid UTF-8", mu::asr::strip_non_speech_tags(parsed.text));

  // The bytes as a text of their own: raw, then repaired.
  (void)mu::asr::strip_non_speech_tags(input);
  check_utf8("stripping a valid text leaves invalid UTF-8", mu::asr::strip_non_speech_tags(mu::core::repair_utf8(input)));
  return 0;
}
