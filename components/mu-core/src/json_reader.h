#pragma once
// Two pull readers with one interface, so that a document's rules are written
// once and hold alike for JSON text and for an already parsed value:
//   TextReader   reads JSON text strictly (RFC 8259, UTF-8) in one pass and
//                puts " at line L column C" behind every error;
//   ValueReader  walks an nlohmann::json value.
// Every operation returns false on failure and leaves the message in error();
// after a failure the reader must not be used again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mu::core::json_read {

// Other: a value the text form cannot hold (a binary or discarded value).
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Other };

struct Number {
  // Unsigned: a non-negative integer within 64 bits (also -0); Negative: a
  // negative integer within 64 bits; Float: any other number.
  enum class Form : std::uint8_t { Unsigned, Negative, Float };
  Form form = Form::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The found-value part of type errors: "integer `5`", "floating point `0.5`".
std::string describe(const Number& number);

// The result of asking a container for its next member.
enum class Next : std::uint8_t { Item, End, Failed };

class TextReader {
 public:
  // Objects and arrays nest at most this deep.
  static constexpr std::size_t kMaxDepth = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  // The kind of the next value, after white space (and, inside an object,
  // the colon after the key).
  bool peek(Kind& kind);
  bool take_bool(bool& out);
  bool take_null();
  bool take_number(Number& out);
  bool take_string(std::string& out);
  // Consumes the next value far enough to say what it is, for a type error:
  // a scalar whole, a container only its opening bracket.
  bool describe_next(std::string& out);
  bool skip_value();

  bool begin_object();
  // The next key (decoded); its value is the next value to read.
  Next next_key(std::string& key);
  bool begin_array();
  Next next_element();

  // Only white space may follow the document.
  bool finish();

  // Records `message` with the position reached; returns false.
  bool fail(std::string_view message);
  const std::string& error() const { return error_; }

 private:
  bool prepare();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  void skip_whitespace();
  // Fails at the byte under the cursor, counting it as read.
  bool fail_here(std::string_view message);
  bool fail_eof(std::string_view what);
  bool scan_string(std::string* out);
  bool scan_hex4(std::uint32_t& out);
  bool scan_number(std::string_view& lexeme, bool& integral);
  bool scan_literal(std::string_view word);
  bool open(char bracket);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool pending_colon_ = false;
  // One entry per open container: whether its first member is still to come.
  std::vector<bool> first_;
  std::string error_;
};

class ValueReader {
 public:
  explicit ValueReader(const nlohmann::json& root) : next_(&root) {}

  bool peek(Kind& kind);
  bool take_bool(bool& out);
  bool take_null();
  bool take_number(Number& out);
  // Refuses a string that is not valid UTF-8, as the text reader does.
  bool take_string(std::string& out);
  bool describe_next(std::string& out);
  bool skip_value() { return true; }

  bool begin_object();
  Next next_key(std::string& key);
  bool begin_array();
  Next next_element();

  bool fail(std::string_view message);
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };

  const nlohmann::json* next_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace mu::core::json_read
