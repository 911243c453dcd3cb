/*
 * Reads JSON piece by piece through two readers with matching operations, one over raw text and
 * one over an already parsed nlohmann value. A caller peeks at the kind of the next value and
 * takes it, or opens a container and asks for keys or elements until End, reading or skipping one
 * value after each Item. The text reader checks the grammar as it goes and adds the position to
 * its messages; the value reader walks the tree with a stack of iterators. A failed call leaves
 * its message in error_, and reading should stop there.
 */
#include "json_reader.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "mu/core/debug_escape.h"
#include "mu/core/unicode.h"

namespace mu::core::json_read {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string describe(const Number& number) {
  switch (number.form) {
    case Number::Form::Unsigned: return fmt::format("integer `{}`", number.u);
    case Number::Form::Negative: return fmt::format("integer `{}`", number.i);
    case Number::Form::Float: break;
  }
  std::string text = fmt::format("{}", number.f);
  // A whole number may be printed without a fraction, so 2.0 gets its ".0" back and cannot be
  // taken for an integer. Texts with a point, an exponent or letters, such as 1e+30 or inf, stay
  // as they are.
  if (std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || c == '-'; })) text += ".0";
  return fmt::format("floating point `{}`", text);
}

// --- TextReader ---

bool TextReader::fail(std::string_view message) {
  const std::size_t end = std::min(pos_, text_.size());
  const std::string_view read = text_.substr(0, end);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_newline = read.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? end : end - last_newline - 1;
  error_ = fmt::format("{} at line {} column {}", message, line, column);
  return false;
}

// Steps over the offending byte first, so that the reported column includes it. At the end of the
// text there is none to step over.
bool TextReader::fail_here(std::string_view message) {
  if (!at_end()) ++pos_;
  return fail(message);
}

bool TextReader::fail_eof(std::string_view what) { return fail(fmt::format("EOF while parsing {}", what)); }

void TextReader::skip_whitespace() {
  while (!at_end()) {
    const char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Runs before a value is read and consumes the colon that next_key left pending, so a missing
// colon is reported here. Once the flag is cleared a second call only skips white space, which
// lets a take follow a peek.
bool TextReader::prepare() {
  skip_whitespace();
  if (pending_colon_) {
    if (at_end()) return fail_eof("an object");
    if (current() != ':') return fail_here("expected `:`");
    ++pos_;
    pending_colon_ = false;
    skip_whitespace();
  }
  return true;
}

// Judges by the first byte alone and leaves the value unread. A misspelt "trux" is thus still a
// Bool here and fails only when taken.
bool TextReader::peek(Kind& kind) {
  if (!prepare()) return false;
  if (at_end()) return fail_eof("a value");
  const char c = current();
  switch (c) {
    case 'n': kind = Kind::Null; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case '"': kind = Kind::String; return true;
    case '[': kind = Kind::Array; return true;
    case '{': kind = Kind::Object; return true;
    default:
      if (c == '-' || is_digit(c)) {
        kind = Kind::Number;
        return true;
      }
      return fail_here("expected value");
  }
}

// Advances byte by byte, so an error points at the first wrong letter, and a text that breaks off
// is told apart from a misspelt one.
bool TextReader::scan_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return fail_eof("a value");
    if (current() != expected) return fail_here("invalid literal");
    ++pos_;
  }
  return true;
}

bool TextReader::take_bool(bool& out) {
  if (!prepare()) return false;
  if (!at_end() && current() == 't') {
    out = true;
    return scan_literal("true");
  }
  // Whatever does not start with 't' is tried as "false", so a value of another type fails as an
  // invalid literal.
  out = false;
  return scan_literal("false");
}

bool TextReader::take_null() { return prepare() && scan_literal("null"); }

// Checks the JSON number grammar without converting: "01", "1." and "-" are refused. `lexeme` is a
// view into the text, and `integral` turns false at a point or an exponent, so "1e2" is not an
// integer.
bool TextReader::scan_number(std::string_view& lexeme, bool& integral) {
  const std::size_t start = pos_;
  const auto digits = [this] {
    while (!at_end() && is_digit(current())) ++pos_;
  };
  // Reads one mandatory digit and the ones after it.
  const auto digit_run = [&] {
    if (at_end()) return fail_eof("a value");
    if (!is_digit(current())) return fail_here("invalid number");
    digits();
    return true;
  };

  if (!at_end() && current() == '-') ++pos_;
  if (at_end()) return fail_eof("a value");
  // A leading zero must stand alone before the point or exponent.
  if (current() == '0') {
    ++pos_;
    if (!at_end() && is_digit(current())) return fail_here("invalid number");
  } else if (!digit_run()) {
    return false;
  }
  integral = true;
  if (!at_end() && current() == '.') {
    ++pos_;
    integral = false;
    if (!digit_run()) return false;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++pos_;
    integral = false;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    if (!digit_run()) return false;
  }
  lexeme = text_.substr(start, pos_ - start);
  return true;
}

bool TextReader::take_number(Number& out) {
  if (!prepare()) return false;
  std::string_view lexeme;
  bool integral = false;
  if (!scan_number(lexeme, integral)) return false;
  // The grammar has been checked, so the conversions below can fail only on range and their end
  // pointer needs no look.
  const char* first = lexeme.data();
  const char* last = lexeme.data() + lexeme.size();
  if (integral) {
    // An integer beyond 64 bits is read as a floating-point number.
    if (lexeme.front() != '-') {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc{}) {
        out = {Number::Form::Unsigned, u, 0, 0};
        return true;
      }
    } else {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        // "-0" becomes the unsigned 0, so the Negative form always holds a value below zero.
        out = i == 0 ? Number{Number::Form::Unsigned, 0, 0, 0} : Number{Number::Form::Negative, 0, i, 0};
        return true;
      }
    }
  }
  double f = 0;
  // Too large even for a double, such as 1e400.
  if (std::from_chars(first, last, f).ec != std::errc{}) return fail("number out of range");
  out = {Number::Form::Float, 0, 0, f};
  return true;
}

// Reads exactly four hexadecimal digits of either case, the first being the highest: "00e9" gives
// 0xE9.
bool TextReader::scan_hex4(std::uint32_t& out) {
  out = 0;
  for (int n = 0; n < 4; ++n) {
    if (at_end()) return fail_eof("a string");
    const int v = hex_value(current());
    if (v < 0) return fail_here("invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(v);
    ++pos_;
  }
  return true;
}

// Expects the position to be on the opening quotation mark, which it steps over unchecked, so
// callers look at the kind first. With a null `out` the string is checked in full but not stored.
bool TextReader::scan_string(std::string* out) {
  ++pos_;  // the opening quotation mark
  while (true) {
    if (at_end()) return fail_eof("a string");
    const auto c = static_cast<unsigned char>(current());
    if (c == '"') {
      ++pos_;
      return true;
    }
    // JSON allows control characters in strings only as escapes, so a raw line break ends the
    // read.
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80 && c != '\\') {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t start = pos_;
      const char32_t scalar = decode_utf8(text_, pos_);
      const std::string_view bytes = text_.substr(start, pos_ - start);
      // The decoder returns U+FFFD both for ill-formed bytes and for a real U+FFFD in the text.
      // Only the latter consists of exactly these three bytes.
      if (scalar == U'\uFFFD' && bytes != "\xEF\xBF\xBD") return fail("invalid UTF-8 in string");
      if (out) *out += bytes;
      continue;
    }

    ++pos_;  // the backslash
    if (at_end()) return fail_eof("a string");
    const char escape = current();
    ++pos_;
    char plain = 0;
    switch (escape) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape");
    }
    if (escape != 'u') {
      if (out) *out += plain;
      continue;
    }
    std::uint32_t unit = 0;
    if (!scan_hex4(unit)) return false;
    // Characters beyond U+FFFF are written as two escapes, leading half first. A half on its own
    // is no scalar value and could not be written as UTF-8.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
      pos_ += 2;
      std::uint32_t low = 0;
      if (!scan_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, static_cast<char32_t>(unit));
  }
}

bool TextReader::take_string(std::string& out) {
  if (!prepare()) return false;
  out.clear();
  return scan_string(&out);
}

// Words the next value for a type error message. Scalars are consumed whole, but of an array or
// object only the bracket is, without opening it in first_, so the caller cannot go on reading the
// document afterwards.
bool TextReader::describe_next(std::string& out) {
  Kind kind = Kind::Null;
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::Null:
      out = "null";
      return take_null();
    case Kind::Bool: {
      bool b = false;
      if (!take_bool(b)) return false;
      out = fmt::format("boolean `{}`", b);
      return true;
    }
    case Kind::Number: {
      Number n;
      if (!take_number(n)) return false;
      out = describe(n);
      return true;
    }
    case Kind::String: {
      std::string s;
      if (!take_string(s)) return false;
      out = "string " + debug_quote(s);
      return true;
    }
    case Kind::Array:
      ++pos_;
      out = "sequence";
      return true;
    case Kind::Object:
      ++pos_;
      out = "map";
      return true;
    case Kind::Other: break;
  }
  return fail("expected value");
}

// Passes over one value of any kind but still checks its grammar, so a broken value under an
// unknown key fails the read. The recursion is bounded by the depth limit in open().
bool TextReader::skip_value() {
  Kind kind = Kind::Null;
  if (!peek(kind)) return false;
  switch (kind) {
    case Kind::Null: return take_null();
    case Kind::Bool: {
      bool b = false;
      return take_bool(b);
    }
    case Kind::Number: {
      // The number is not converted, so one that is out of range can be skipped although
      // take_number would refuse it.
      std::string_view lexeme;
      bool integral = false;
      return scan_number(lexeme, integral);
    }
    case Kind::String: return scan_string(nullptr);
    case Kind::Array: {
      if (!begin_array()) return false;
      while (true) {
        const Next next = next_element();
        if (next != Next::Item) return next == Next::End;
        if (!skip_value()) return false;
      }
    }
    case Kind::Object: {
      if (!begin_object()) return false;
      // Needed only as a target for next_key; keys are not compared, so a repeated key inside a
      // skipped object passes.
      std::string key;
      while (true) {
        const Next next = next_key(key);
        if (next != Next::Item) return next == Next::End;
        if (!skip_value()) return false;
      }
    }
    case Kind::Other: break;
  }
  return fail("expected value");
}

bool TextReader::open(char bracket) {
  if (!prepare()) return false;
  if (at_end() || current() != bracket) return fail_here("expected value");
  // first_ has one entry for each open container, so its size is the nesting depth.
  if (first_.size() >= kMaxDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  first_.push_back(true);
  return true;
}

bool TextReader::begin_object() { return open('{'); }
bool TextReader::begin_array() { return open('['); }

// Returns Item with the colon still pending, so the caller must read or skip the value before
// asking again; otherwise the colon is met where a comma is expected. Every key but the first
// needs a comma before it.
Next TextReader::next_key(std::string& key) {
  skip_whitespace();
  // The comma operator records the message and then yields Failed as the result.
  if (at_end()) return fail_eof("an object"), Next::Failed;
  if (first_.back()) {
    first_.back() = false;
    if (current() == '}') {
      ++pos_;
      first_.pop_back();
      return Next::End;
    }
  } else {
    if (current() == '}') {
      ++pos_;
      first_.pop_back();
      return Next::End;
    }
    if (current() != ',') return fail_here("expected `,` or `}`"), Next::Failed;
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_eof("an object"), Next::Failed;
    if (current() == '}') return fail_here("trailing comma"), Next::Failed;
  }
  if (current() != '"') return fail_here("key must be a string"), Next::Failed;
  key.clear();
  if (!scan_string(&key)) return Next::Failed;
  pending_colon_ = true;
  return Next::Item;
}

// Follows the same protocol as next_key, but leaves the position at the element itself. The
// element is not looked at here: in "[,1]" the first call returns Item and reading the value then
// fails.
Next TextReader::next_element() {
  skip_whitespace();
  if (at_end()) return fail_eof("a list"), Next::Failed;
  if (first_.back()) {
    first_.back() = false;
  } else if (current() != ']') {
    if (current() != ',') return fail_here("expected `,` or `]`"), Next::Failed;
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_eof("a list"), Next::Failed;
    if (current() == ']') return fail_here("trailing comma"), Next::Failed;
    return Next::Item;
  }
  // Reached by the first call, where the array may be empty, and by later calls that stand on the
  // closing bracket.
  if (current() == ']') {
    ++pos_;
    first_.pop_back();
    return Next::End;
  }
  return Next::Item;
}

// To be called after the outermost value: only white space may follow it.
bool TextReader::finish() {
  skip_whitespace();
  if (!at_end()) return fail_here("trailing characters");
  return true;
}

// --- ValueReader ---

bool ValueReader::fail(std::string_view message) {
  // A parsed value no longer knows its place in a text, so the message carries no position.
  error_ = std::string(message);
  return false;
}

bool ValueReader::peek(Kind& kind) {
  using T = nlohmann::json::value_t;
  switch (next_->type()) {
    case T::null: kind = Kind::Null; break;
    case T::boolean: kind = Kind::Bool; break;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: kind = Kind::Number; break;
    case T::string: kind = Kind::String; break;
    case T::array: kind = Kind::Array; break;
    case T::object: kind = Kind::Object; break;
    // Binary and discarded values have no counterpart in JSON text.
    default: kind = Kind::Other; break;
  }
  return true;
}

bool ValueReader::take_bool(bool& out) {
  const auto* b = next_->get_ptr<const nlohmann::json::boolean_t*>();
  if (!b) return fail("expected a boolean");
  out = *b;
  return true;
}

bool ValueReader::take_null() { return next_->is_null() || fail("expected null"); }

bool ValueReader::take_number(Number& out) {
  // The unsigned type has to be tried first: nlohmann also hands out a signed pointer for unsigned
  // numbers, and a value above the signed range would then come out negative.
  if (const auto* u = next_->get_ptr<const nlohmann::json::number_unsigned_t*>()) {
    out = {Number::Form::Unsigned, *u, 0, 0};
  } else if (const auto* i = next_->get_ptr<const nlohmann::json::number_integer_t*>()) {
    // A signed number that is not negative is reported as Unsigned, as the text reader does, so
    // callers see one form for 5 whichever way it was stored.
    out = *i >= 0 ? Number{Number::Form::Unsigned, static_cast<std::uint64_t>(*i), 0, 0}
                  : Number{Number::Form::Negative, 0, *i, 0};
  } else if (const auto* f = next_->get_ptr<const nlohmann::json::number_float_t*>()) {
    out = {Number::Form::Float, 0, 0, *f};
  } else {
    return fail("expected a number");
  }
  return true;
}

bool ValueReader::take_string(std::string& out) {
  const auto* s = next_->get_ptr<const nlohmann::json::string_t*>();
  if (!s) return fail("expected a string");
  // A parsed value built in code can hold any bytes, so the encoding is checked here as it is for
  // text.
  if (!is_valid_utf8(*s)) return fail("invalid UTF-8 in string");
  out = *s;
  return true;
}

bool ValueReader::describe_next(std::string& out) {
  using T = nlohmann::json::value_t;
  switch (next_->type()) {
    case T::null: out = "null"; return true;
    case T::boolean: out = fmt::format("boolean `{}`", next_->get<bool>()); return true;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: {
      Number n;
      // The type is known to be a number here, so this cannot fail.
      take_number(n);
      out = describe(n);
      return true;
    }
    case T::string: out = "string " + debug_quote(next_->get_ref<const std::string&>()); return true;
    case T::array: out = "sequence"; return true;
    case T::object: out = "map"; return true;
    case T::binary: out = "byte array"; return true;
    default: out = "discarded value"; return true;
  }
}

bool ValueReader::begin_object() {
  if (!next_->is_object()) return fail("expected an object");
  // The frame remembers the container and the next child to visit, so nested containers can be
  // read before this one goes on.
  stack_.push_back({next_, next_->cbegin()});
  return true;
}

bool ValueReader::begin_array() {
  if (!next_->is_array()) return fail("expected an array");
  stack_.push_back({next_, next_->cbegin()});
  return true;
}

// Points next_ at the member's value and moves the iterator on at once. A value the caller leaves
// unread is simply passed over. next_ refers into the caller's document, which must stay alive and
// unchanged while it is read.
Next ValueReader::next_key(std::string& key) {
  Frame& frame = stack_.back();
  if (frame.it == frame.container->cend()) {
    stack_.pop_back();
    return Next::End;
  }
  // nlohmann's default object is a sorted map, so keys arrive in sorted order, not document order,
  // and never twice.
  key = frame.it.key();
  next_ = &frame.it.value();
  ++frame.it;
  return Next::Item;
}

Next ValueReader::next_element() {
  Frame& frame = stack_.back();
  if (frame.it == frame.container->cend()) {
    stack_.pop_back();
    return Next::End;
  }
  next_ = &*frame.it;
  ++frame.it;
  return Next::Item;
}

}  // namespace mu::core::json_read
