#pragma once
// Readers of the online service's answer bodies, apart from the exchange so
// that they can be tried on any bytes.

#include <string>
#include <string_view>

#include "mu/core/error.h"

namespace mu::cloud::detail {

// CoreError::Transcription "online service: {text}".
core::CoreError online_error(std::string_view text);

// A transcription answer's top-level "text", unchanged; otherwise "online
// service: the answer had no text".
core::Result<std::string> read_transcription_answer(std::string_view body);

// A chat answer's "/choices/0/message/content"; otherwise "online service: the
// answer had no text".
core::Result<std::string> read_chat_answer(std::string_view body);

}  // namespace mu::cloud::detail
