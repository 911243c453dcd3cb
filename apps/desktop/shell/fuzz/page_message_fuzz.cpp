// Reads arbitrary bytes as the page's command message. Never crashes; what is
// refused is refused with the one text; what is accepted is a JSON object
// whose "cmd" is the command and whose "args" object the args text holds, and
// reads back the same from its own cmd and args.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "murmel/page_message.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = murmel::read_command_message("main", text);
  if (!read) {
    if (read.error() != murmel::kInvalidCommandMessage) broken("an unexpected refusal", read.error());
    return 0;
  }
  if (read->window != "main") broken("the window changed", read->window);
  if (!json::accept(text)) broken("a message that is not JSON was accepted", text);
  const json message = json::parse(text);
  if (!json::accept(read->args)) broken("args that are not JSON", read->args);
  const json args = json::parse(read->args);
  if (!args.is_object() || message.value("args", json()) != args) broken("args that are not the message's", read->args);
  if (message.value("cmd", json()) != read->command) broken("a command that is not the message's", read->command);

  const json again = {{"cmd", read->command}, {"args", args}};
  const auto reread = murmel::read_command_message("main", again.dump());
  if (!reread || reread->command != read->command || json::parse(reread->args) != args) {
    broken("a message written back reads differently", again.dump());
  }
  return 0;
}
