// Reads arbitrary bytes as the body of a transcription answer and of a chat
// answer. Neither may crash; each gives either a text no longer than the body
// (a JSON string never decodes to more bytes than it is written in) or the
// client's one "no text" error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "answers.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

void check(const char* reader, const mu::core::Result<std::string>& answer, std::string_view body) {
  static const mu::core::CoreError kNoText = mu::cloud::detail::online_error("the answer had no text");
  if (!answer) {
    if (!(answer.error() == kNoText)) broken(reader, "unexpected error: " + answer.error().display());
    return;
  }
  if (answer->size() > body.size()) broken(reader, "the text is longer than the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check("transcription", mu::cloud::detail::read_transcription_answer(body), body);
  check("chat", mu::cloud::detail::read_chat_answer(body), body);
  return 0;
}
