#include "murmel/page_message.h"

#include <cstddef>

#include <nlohmann/json.hpp>

namespace murmel {

namespace {

using Json = nlohmann::ordered_json;

// Far deeper than any command's arguments; writing the arguments back out
// recurses once per level.
constexpr std::size_t kMaxDepth = 256;
struct TooDeep {};

}  // namespace

std::expected<Invocation, std::string> read_command_message(std::string_view window, std::string_view json) {
  const auto refused = std::unexpected(std::string(kInvalidCommandMessage));
  std::size_t depth = 0;
  auto bounded = [&depth](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      if (++depth > kMaxDepth) throw TooDeep{};
    } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
      --depth;
    }
    return true;
  };
  Json message;
  try {
    // Not JSON gives a discarded value, not an exception.
    message = Json::parse(json, bounded, false);
  } catch (const TooDeep&) {
    return refused;
  }
  if (!message.is_object()) return refused;
  const auto cmd = message.find("cmd");
  const auto args = message.find("args");
  if (cmd == message.end() || !cmd->is_string() || args == message.end() || !args->is_object()) return refused;
  return Invocation{std::string(window), cmd->get<std::string>(),
                    args->dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace murmel
