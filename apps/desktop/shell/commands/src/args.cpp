/*
 * Turns the argument text of one invocation into typed values or a complete error text, and maps
 * window labels to permission bits. The first read parses the text and keeps either the value tree
 * or the reason it was refused; later reads reuse it. The typed readers get their value through
 * present(), which settles duplicates, unreadable text and absent keys in that order, and then
 * check the type.
 */
#include <limits>
#include <set>
#include <vector>

#include "murmel/commands/dispatch.h"

namespace murmel::commands {

namespace {

using nlohmann::json;

// Deeper arguments than any command reads are refused before they are built.
constexpr std::size_t kMaxDepth = 64;

struct Duplicate {
  std::string key;    // the top-level key it lies under
  std::string field;  // the repeated key
};
// Thrown out of the parser callback to stop the parse at once; returning false there would only
// drop the value and read on.
struct TooDeep {};

// "a string", "null", ...: what the reader found. Never the value itself.
std::string found(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a byte string";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

// The parser's message without its code and without what it read last (a
// piece of the argument text).
std::string parse_message(const json::parse_error& e) {
  // For example, `[json.exception.parse_error.101] parse error at ... invalid literal; last read:
  // 'x'` keeps only the part from `parse error` to `invalid literal`.
  std::string message = e.what();
  if (auto bracket = message.find("] "); message.starts_with("[json.exception") && bracket != std::string::npos) {
    message.erase(0, bracket + 2);
  }
  if (auto last = message.find("; last read"); last != std::string::npos) message.erase(last);
  return message;
}

}  // namespace

// When `broken` or `duplicate` is set, the parse ended by an exception and `value` is still null;
// at most one of the two is set.
struct ArgReader::Parsed {
  json value;  // an object, or another value: nothing is given
  std::optional<std::string> broken;  // the text is not JSON: why
  std::optional<Duplicate> duplicate;
};

std::uint8_t window_mask(std::string_view label) {
  if (label == "main") return kMainWindow;
  if (label == "recorder") return kRecorderWindow;
  if (label == "prompt") return kPromptWindow;
  return kNoWindow;
}

ArgReader::ArgReader(std::string_view command, std::string_view text) : command_(command), text_(text) {}
ArgReader::~ArgReader() = default;

std::string ArgReader::fail(std::string_view key, std::string_view description) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(description);
}

const ArgReader::Parsed& ArgReader::parsed() {
  if (parsed_) return *parsed_;
  parsed_ = std::make_unique<Parsed>();
  // Keys seen per open object, and the array levels between them.
  std::vector<std::set<std::string>> objects;
  std::size_t depth = 0;
  std::string top_key;
  auto check = [&](int, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
        // The count rises before the test: 64 open levels pass, the 65th throws.
        if (++depth > kMaxDepth) throw TooDeep{};
        objects.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (++depth > kMaxDepth) throw TooDeep{};
        // Arrays get a set too, which stays empty, so that the pop below fits both kinds and
        // back() is the innermost open level.
        objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        --depth;
        objects.pop_back();
        break;
      case json::parse_event_t::key: {
        std::string key = value.get<std::string>();
        if (depth == 1) top_key = key;
        // In `{"entry":{"a":1,"a":2}}` the second `a` comes at depth 2, so the error is filed
        // under `entry` with field `a`; a repeat at depth 1 is filed under itself.
        if (!objects.back().insert(key).second) throw Duplicate{depth == 1 ? key : top_key, key};
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    parsed_->value = json::parse(text_, check);
  } catch (const Duplicate& d) {
    parsed_->duplicate = d;
  } catch (const TooDeep&) {
    parsed_->broken = "the arguments nest deeper than " + std::to_string(kMaxDepth) + " levels";
  } catch (const json::parse_error& e) {
    parsed_->broken = parse_message(e);
  } catch (const json::exception& e) {
    parsed_->broken = e.what();
  }
  return *parsed_;
}

// A duplicate is reported under its own key, whichever key was asked for. Success with a null
// pointer means an optional value was not given; callers test for it before they dereference. The
// pointer lies in the parsed tree and lives as long as the reader.
Read<const json*> ArgReader::present(std::string_view key, bool optional) {
  const Parsed& p = parsed();
  if (p.duplicate) return std::unexpected(fail(p.duplicate->key, "duplicate field `" + p.duplicate->field + "`"));
  if (p.broken) return std::unexpected(fail(key, *p.broken));
  const json* value = nullptr;
  // Any other root, such as `[1]`, leaves every key absent.
  if (p.value.is_object()) {
    auto it = p.value.find(key);
    if (it != p.value.end()) value = &*it;
  }
  // A null under a required key is passed on, so the typed reader reports `null` as the wrong
  // type, not a missing key.
  if (!value || (optional && value->is_null())) {
    if (optional) return nullptr;
    return std::unexpected(fail(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  return value;
}

Read<std::string> ArgReader::text(std::string_view key) {
  auto value = present(key, false);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(fail(key, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

Read<std::int64_t> ArgReader::integer(std::string_view key) {
  auto value = present(key, false);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  // The parser stores integers without a minus sign as unsigned, and is_number_integer() is true
  // for them as well, so this test comes first. 9223372036854775807 passes, 9223372036854775808 is
  // refused here.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fail(key, "invalid value: an integer beyond the signed 64-bit range, expected i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(fail(key, invalid_type(v, "i64")));
}

Read<bool> ArgReader::boolean(std::string_view key) {
  auto value = present(key, false);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(fail(key, invalid_type(**value, "a boolean")));
  return (*value)->get<bool>();
}

Read<std::optional<std::string>> ArgReader::optional_text(std::string_view key) {
  auto value = present(key, true);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>{};
  if (!(*value)->is_string()) return std::unexpected(fail(key, invalid_type(**value, "a string")));
  return (*value)->get<std::string>();
}

Read<std::optional<std::uint64_t>> ArgReader::optional_unsigned(std::string_view key) {
  auto value = present(key, true);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::uint64_t>{};
  const json& v = **value;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned values have returned above, so what is left was written with a minus sign.
  if (v.is_number_integer()) return std::unexpected(fail(key, "invalid value: a negative integer, expected u64"));
  return std::unexpected(fail(key, invalid_type(v, "u64")));
}

}  // namespace murmel::commands
