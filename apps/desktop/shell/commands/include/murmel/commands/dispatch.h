#pragma once
// The dispatcher's parts: the command table's row, the argument readers and
// the dispatch over any table (the program's table is in handle_invoke).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "murmel/app.h"
#include "murmel/app_state.h"
#include "murmel/commands/commands.h"

namespace murmel::commands {

using Json = nlohmann::ordered_json;
// A reply's JSON value, or the error text.
using Outcome = std::expected<Json, std::string>;
// A reply already as JSON text, or the error text: for the long lists, whose
// value tree would cost more than reading them from the store.
using TextOutcome = std::expected<std::string, std::string>;
template <class T>
using Read = std::expected<T, std::string>;

// The windows that may use a command, by label.
enum WindowMask : std::uint8_t {
  kNoWindow = 0,
  kMainWindow = 1,      // "main"
  kRecorderWindow = 2,  // "recorder"
  kPromptWindow = 4,    // "prompt"
};
std::uint8_t window_mask(std::string_view label);

// The value arguments of one invocation. The text is read on first use; every
// failure is the whole error text, "invalid args `{key}` for command `{name}`: ...".
// Values never reach a log record.
class ArgReader {
 public:
  ArgReader(std::string_view command, std::string_view text);
  ~ArgReader();
  ArgReader(const ArgReader&) = delete;
  ArgReader& operator=(const ArgReader&) = delete;

  Read<std::string> text(std::string_view key);
  // Written without fraction or exponent, within the signed 64-bit range.
  Read<std::int64_t> integer(std::string_view key);
  Read<bool> boolean(std::string_view key);
  // Absent or null: not given.
  Read<std::optional<std::string>> optional_text(std::string_view key);
  Read<std::optional<std::uint64_t>> optional_unsigned(std::string_view key);
  // An object or array read by the record's own reader, which gives the
  // description of a mismatch.
  template <class Reader>
  auto record(std::string_view key, Reader&& reader) -> Read<typename decltype(reader(nlohmann::json()))::value_type> {
    auto value = present(key, false);
    if (!value) return std::unexpected(value.error());
    auto read = reader(**value);
    if (!read) return std::unexpected(fail(key, read.error()));
    return std::move(*read);
  }

  // "invalid args `{key}` for command `{name}`: {description}".
  std::string fail(std::string_view key, std::string_view description) const;

 private:
  struct Parsed;
  // The value under `key`; none when absent or null and `optional`.
  Read<const nlohmann::json*> present(std::string_view key, bool optional);
  const Parsed& parsed();

  std::string command_;
  std::string text_;
  std::unique_ptr<Parsed> parsed_;
};

// What a body gets: the application, the state (set when the command reads
// it), the arguments and the context.
struct Call {
  App& app;
  std::shared_ptr<AppState> state;
  ArgReader& args;
  const CommandContext& context;
  std::string_view name;
};

using Body = Outcome (*)(Call& call);
using TextBody = TextOutcome (*)(Call& call);

struct Command {
  std::string_view name;
  std::uint8_t windows = kNoWindow;
  bool reads_state = false;
  Body body = nullptr;
  // Set for a command that runs on the blocking pool: the start of its error
  // when the task fails, "{prefix} stopped unexpectedly: {reason}".
  std::string_view async_prefix;
  // Set instead of `body` for a command that writes its reply text itself.
  TextBody text_body = nullptr;
};

// The program's table.
std::span<const Command> command_table();

// Dispatch over `table`, which must outlive the asynchronous tasks.
bool dispatch(std::span<const Command> table, App& app, const std::shared_ptr<const CommandContext>& context,
              const Invocation& invocation, Reply reply);

// A JSON value as reply text; text that is not UTF-8 is replaced, not refused.
std::string reply_text(const Json& value);
// One string as reply_text writes it, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace murmel::commands
