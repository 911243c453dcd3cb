/*
 * Pulls the one wanted string out of an answer body and never lets malformed JSON escape as an
 * exception. Both readers parse in nlohmann's non-throwing mode, and broken JSON, a missing field
 * and a field of another type all end in the same error.
 */
#include "answers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace mu::cloud::detail {
namespace {

using nlohmann::json;

core::CoreError no_text() { return online_error("the answer had no text"); }

}  // namespace

core::CoreError online_error(std::string_view text) {
  return core::CoreError::transcription(fmt::format("online service: {}", text));
}

core::Result<std::string> read_transcription_answer(std::string_view body) {
  const json doc = json::parse(body, nullptr, false);
  // A failed parse yields a discarded value, which is not an object either, so this one test also
  // covers broken JSON.
  if (!doc.is_object()) return core::fail(no_text());
  const auto text = doc.find("text");
  if (text == doc.end() || !text->is_string()) return core::fail(no_text());
  return text->get<std::string>();
}

core::Result<std::string> read_chat_answer(std::string_view body) {
  const json reply = json::parse(body, nullptr, false);
  static const json::json_pointer kContent("/choices/0/message/content");
  // The parse cannot throw, but lookups through a JSON pointer can, for example on an array index
  // that does not fit.
  try {
    if (reply.is_discarded() || !reply.contains(kContent)) return core::fail(no_text());
    const json& content = reply.at(kContent);
    if (!content.is_string()) return core::fail(no_text());
    return content.get<std::string>();
  } catch (const json::exception&) {
    return core::fail(no_text());
  }
}

}  // namespace mu::cloud::detail
