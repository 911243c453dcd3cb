#pragma once
// The page's command message, {cmd: text, args: object}, as the JSON text the
// web view writes it in: the invocation it asks for, or its refusal.

#include <expected>
#include <string>
#include <string_view>

#include "murmel/desktop.h"

namespace murmel {

inline constexpr std::string_view kInvalidCommandMessage =
    "invalid command message: expected {cmd: text, args: object}";

// The invocation from `window`; its args are the arguments object as JSON
// text. Anything else (not JSON, not an object, cmd not a text, args not an
// object) is refused with kInvalidCommandMessage.
std::expected<Invocation, std::string> read_command_message(std::string_view window, std::string_view json);

}  // namespace murmel
