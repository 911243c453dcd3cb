/*
 * Checks that settings survive the trip to JSON and back, and that a bad document fails with an
 * exact message. Writing is compared with expected text, above all one golden document that pins
 * key order and spacing. Reading has two entries, raw text and an already parsed nlohmann value;
 * the main table feeds both and expects equal settings, or the same error less its position.
 * Expected settings are built by `changed` as edits of a default Settings, so a row names just
 * what its document alters. A read returns a value or an error, so each test checks the result
 * before it looks inside.
 */
#include "mu/core/settings.h"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mu::core {
namespace {

using Change = std::function<void(Settings&)>;

Settings changed(const Change& change) {
  Settings s;
  // An empty std::function throws std::bad_function_call when called, so the nullptr entries of
  // the tables, which mean "just the defaults", must be skipped here.
  if (change) change(s);
  return s;
}

// The error of a read from text without its position.
std::string without_position(const std::string& error) { return error.substr(0, error.rfind(" at line ")); }

// The adjacent raw strings join into a single line without spaces between tokens. The tests
// compare it byte for byte, so moving a key, adding a field or changing a default means changing
// this text too.
constexpr const char* kDefaultDocument =
    R"({"hotkey":"Ctrl+Win","hotkey_mode":"hold","input_device":null,"meeting_device":null,)"
    R"("meeting_computer_audio":true,"meeting_detect":true,"meeting_auto_start":false,"language":"en",)"
    R"("model_id":"moonshine-base-en-int8","writing_model_id":"qwen2.5-1.5b-instruct-q4",)"
    R"("cleanup":{"remove_fillers":true,"auto_capitalize":true,"spoken_punctuation":true,"trailing_space":false},)"
    R"("history_enabled":true,"model_idle_unload_secs":1800,"min_recording_ms":300,"max_recording_secs":600,)"
    R"("theme":"system","start_with_windows":false,"show_overlay":true,"onboarding_done":false,)"
    R"("live_transcribe":true,"boost_quiet_speech":true,"processing":"local",)"
    R"("cloud":{"base_url":"https://api.openai.com/v1","asr_model":"whisper-1","llm_model":"gpt-4o-mini",)"
    R"("send_dictionary_hints":false,"summaries":false},)"
    R"("shortcuts":{"meeting":"Ctrl+Alt+M","note":"Ctrl+Alt+N","snippet":"Ctrl+Alt+S"}})";

TEST(SerializeSettings, DefaultsAreTheGoldenDocument) {
  EXPECT_EQ(serialize_settings(Settings::defaults()), kDefaultDocument);
  // The direct writer and the JSON value must agree. dump() without an indent adds no whitespace,
  // and the keys are not in alphabetical order, so the value has to keep its insertion order to
  // match.
  EXPECT_EQ(settings_json(Settings::defaults()).dump(), kDefaultDocument);
}

TEST(SerializeSettings, EscapesTextsAsJsonRequires) {
  Settings s;
  // The NUL is appended separately because a string literal converted to std::string ends at its
  // first NUL. The space after \x7f also ends that hex escape.
  s.model_id = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \u00e9\u4e2d\U0001F600" + std::string(1, '\0');
  const std::string doc = serialize_settings(s);
  EXPECT_NE(doc.find(R"("model_id":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                     "\x7f \u00e9\u4e2d\U0001F600"
                     R"(\u0000")"),
            std::string::npos)
      << doc;
}

TEST(SerializeSettings, InvalidUtf8IsWrittenRepaired) {
  Settings s;
  // The byte 0xff occurs nowhere in valid UTF-8. Writing replaces it with U+FFFD, the bytes EF BF
  // BD, and still yields a document, whereas reading such a byte is an error.
  s.input_device = std::string("mic\xff");
  EXPECT_NE(serialize_settings(s).find("\"input_device\":\"mic\xEF\xBF\xBD\""), std::string::npos);
}

TEST(Settings, RoundTrips) {
  // The first entry is the plain defaults, the second moves the fields away from them so that a
  // field dropped by either side shows up. The last gives its length, 10, to keep the text after
  // the embedded NUL.
  const Change changes[] = {
      nullptr,
      [](Settings& s) {
        s.hotkey = KeyCombo{Key::shift(), Key::alt(), Key::function(24)};
        s.hotkey_mode = HotkeyMode::Toggle;
        s.input_device = "alsa_input.usb-\"Blue\"\\Yeti";
        // An empty text is not the same as no device: this must come back as "" and not as null.
        s.meeting_device = "";
        s.meeting_computer_audio = false;
        s.meeting_detect = false;
        s.meeting_auto_start = true;
        // The golden document has "en" here, so the absence has to be written as an explicit null.
        // If the key were left out, reading would bring "en" back.
        s.language.reset();
        s.model_id = "tab\there\nline\x01\x1f\x7f";
        s.writing_model_id = "Gr\u00fc\u00dfe \u65e5\u672c \U0001F3A4";
        s.cleanup = {false, false, false, true};
        s.history_enabled = false;
        s.model_idle_unload_secs = 0;
        // 18446744073709551615 has more digits than a double can hold and would round to 2^64, so
        // this passes only if the number stays an integer both ways.
        s.min_recording_ms = std::numeric_limits<std::uint64_t>::max();
        s.max_recording_secs = 1;
        s.theme = Theme::Dark;
        s.start_with_windows = true;
        s.show_overlay = false;
        s.onboarding_done = true;
        s.live_transcribe = false;
        s.boost_quiet_speech = false;
        s.processing = Processing::Hybrid;
        // The model name ends in a backslash; written unescaped, it would swallow the closing
        // quote of its string.
        s.cloud = {"http://localhost:8080/v1", "", "m\\", true, true};
        // Shortcuts are kept as plain text, so an empty or meaningless one survives. The hotkey is
        // parsed instead, and an empty one fails the read.
        s.shortcuts = {"", "Esc", "not a shortcut"};
      },
      [](Settings& s) { s.theme = Theme::Light; },
      [](Settings& s) { s.model_id = std::string("nul\0inside", 10); },
  };
  for (const Change& change : changes) {
    const Settings s = changed(change);
    const std::string doc = serialize_settings(s);
    SCOPED_TRACE(doc);
    const auto from_text = Settings::deserialize(doc);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, s);
    // Writing again must give the same bytes, so loading and saving leaves a document unchanged.
    EXPECT_EQ(serialize_settings(*from_text), doc);
    // nlohmann::json sorts its keys, so this read also shows that fields are found by name and not
    // by their place in the document.
    const auto from_value = Settings::deserialize(nlohmann::json::parse(doc));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, s);
  }
}

// Each row is read from text and, parsed first, as a JSON value; both reads
// follow the same rules, and the value's error is the text's without position.
TEST(DeserializeSettings, Documents) {
  struct Row {
    const char* doc;
    Change expected;  // applied to the defaults; ignored when `error` is set
    // Null marks a row that must succeed. Otherwise this is the whole message of the text read,
    // position included.
    const char* error = nullptr;
    bool text_only = false;  // nlohmann cannot hold the document as a value
  };
  // Columns count from 1 and restart on each line. In {"show_overlay":1} the brace is column 1,
  // the key 2 to 15, the colon 16 and the rejected number 17. A rejected string is reported at its
  // closing quote, a rejected array at its opening bracket.
  const Row rows[] = {
      {"{}", nullptr},
      {" \t\r\n{ } \n", nullptr},
      {R"({"hotkey":"win + ctrl"})", nullptr},
      {R"({"hotkey":" shift+F05 "})", [](Settings& s) { s.hotkey = {Key::shift(), Key::function(5)}; }},
      {R"({"hotkey":""})", nullptr, "invalid setting: unknown key '' at line 1 column 12"},
      {R"({"hotkey":"Ctrl+AltGr"})", nullptr, "invalid setting: unknown key 'AltGr' at line 1 column 22"},
      {R"({"Hotkey":"F5"})", nullptr},
      {R"({"show_overlay ":false})", nullptr},
      {R"({"show\u005foverlay":false})", [](Settings& s) { s.show_overlay = false; }},
      {R"({"language":null})", [](Settings& s) { s.language.reset(); }},
      {R"({"language":""})", [](Settings& s) { s.language = ""; }},
      {R"({"input_device":"hw:1"})", [](Settings& s) { s.input_device = "hw:1"; }},
      {R"({"theme":"Dark"})", nullptr,
       "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 15"},
      {R"({"hotkey_mode":"Hold"})", nullptr, "unknown variant `Hold`, expected `hold` or `toggle` at line 1 column 21"},
      {R"({"processing":"cloud"})", nullptr,
       "unknown variant `cloud`, expected `local` or `hybrid` at line 1 column 21"},
      {R"({"hotkey_mode":"toggle","processing":"hybrid","theme":"light"})", [](Settings& s) {
         // None of the three is the default, so a name that was accepted but not stored would fail
         // the row.
         s.hotkey_mode = HotkeyMode::Toggle;
         s.processing = Processing::Hybrid;
         s.theme = Theme::Light;
       }},
      {R"({"cloud":{"summaries":true}})", [](Settings& s) { s.cloud.summaries = true; }},
      {R"({"shortcuts":{"meeting":"Esc"}})", [](Settings& s) { s.shortcuts.meeting = "Esc"; }},
      {R"({"cleanup":{}})", nullptr},
      {R"({"min_recording_ms":0})", [](Settings& s) { s.min_recording_ms = 0; }},
      {R"({"min_recording_ms":-0})", [](Settings& s) { s.min_recording_ms = 0; }},
      {R"({"max_recording_secs":18446744073709551615})",
       [](Settings& s) { s.max_recording_secs = std::numeric_limits<std::uint64_t>::max(); }},
      {R"({"min_recording_ms":-1})", nullptr, "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"min_recording_ms":300.5})", nullptr,
       "invalid type: floating point `300.5`, expected u64 at line 1 column 25"},
      {R"({"min_recording_ms":3e2})", nullptr,
       "invalid type: floating point `300.0`, expected u64 at line 1 column 23"},
      {R"({"min_recording_ms":"300"})", nullptr, "invalid type: string \"300\", expected u64 at line 1 column 25"},
      {R"({"max_recording_secs":18446744073709551616})", nullptr,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 42"},
      {R"({"show_overlay":1})", nullptr, "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {R"({"show_overlay":null})", nullptr, "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"show_overlay":"true"})", nullptr, "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {R"({"model_id":5})", nullptr, "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"model_id":null})", nullptr, "invalid type: null, expected a string at line 1 column 16"},
      {R"({"input_device":false})", nullptr, "invalid type: boolean `false`, expected a string at line 1 column 21"},
      {R"({"hotkey":["Ctrl"]})", nullptr, "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"theme":5})", nullptr, "invalid type: integer `5`, expected enum Theme at line 1 column 10"},
      {R"({"cloud":null})", nullptr, "invalid type: null, expected struct CloudSettings at line 1 column 13"},
      {R"({"cleanup":"on"})", nullptr,
       "invalid type: string \"on\", expected struct CleanupOptions at line 1 column 15"},
      {R"({"shortcuts":{"note":true}})", nullptr,
       "invalid type: boolean `true`, expected a string at line 1 column 25"},
      {R"({"shortcuts":7})", nullptr, "invalid type: integer `7`, expected struct Shortcuts at line 1 column 14"},
      {"null", nullptr, "invalid type: null, expected struct Settings at line 1 column 4"},
      {R"("Ctrl+Win")", nullptr, "invalid type: string \"Ctrl+Win\", expected struct Settings at line 1 column 10"},
      {"{\n  \"cloud\": {\n    \"summaries\": 1\n  }\n}", nullptr,
       "invalid type: integer `1`, expected a boolean at line 3 column 18"},
      // Unknown keys are skipped whatever their value; known ones are not.
      {R"({"extra":{"a":[1,{"b":null},-2.5e3,"x"],"c":{}},"show_overlay":false,"x":1,"x":[]})",
       [](Settings& s) { s.show_overlay = false; }},
      {R"({"extra":1e999,"show_overlay":false})", [](Settings& s) { s.show_overlay = false; }, nullptr, true},
      {R"({"min_recording_ms":1e999})", nullptr, "number out of range at line 1 column 25", true},
      // A failure anywhere fails the read, also after good fields.
      {R"({"show_overlay":false,"theme":"Dark"})", nullptr,
       "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 36"},
      // The array form, at every level.
      {"[]", nullptr},
      {R"(["Shift+F5","toggle",null])", [](Settings& s) {
         // Array elements fill the fields in the order in which they are written, and fields past
         // the end of a short array keep their defaults.
         s.hotkey = {Key::shift(), Key::function(5)};
         s.hotkey_mode = HotkeyMode::Toggle;
         s.input_device.reset();
       }},
      {R"({"cleanup":[false],"cloud":["http://x/v1"]})", [](Settings& s) {
         // Only the first field of each nested struct is given. Too many elements are an error:
         // with four shortcuts it is reported at column 26, the comma after the third.
         s.cleanup.remove_fillers = false;
         s.cloud.base_url = "http://x/v1";
       }},
      {R"({"shortcuts":["a","b","c","d"]})", nullptr,
       "invalid length: more than 3 elements, expected struct Shortcuts at line 1 column 26"},
      {R"(["Ctrl+Win",1])", nullptr, "invalid type: integer `1`, expected enum HotkeyMode at line 1 column 13"},
      // The one-key object form of an enumeration.
      {R"({"theme":{"dark":null}})", [](Settings& s) { s.theme = Theme::Dark; }},
      {R"({"theme":{"Dark":null}})", nullptr,
       "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 16"},
      {R"({"theme":{"dark":1}})", nullptr, "invalid type: integer `1`, expected null at line 1 column 18"},
      {R"({"theme":{}})", nullptr, "invalid value: empty map, expected enum Theme at line 1 column 11"},
      {R"({"theme":{"dark":null,"light":null}})", nullptr,
       "invalid value: map with more than one key, expected enum Theme at line 1 column 29"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    const auto from_text = Settings::deserialize(row.doc);
    if (row.error) {
      ASSERT_FALSE(from_text);
      EXPECT_EQ(from_text.error(), row.error);
    } else {
      ASSERT_TRUE(from_text) << from_text.error();
      EXPECT_EQ(*from_text, changed(row.expected));
    }
    // nlohmann's parse throws on 1e999, which overflows a double, and the exception would end the
    // whole table.
    if (row.text_only) continue;
    // Sorting the keys cannot change which error is reported, since each failing row holds a
    // single fault.
    const auto from_value = Settings::deserialize(nlohmann::json::parse(row.doc));
    if (row.error) {
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error(), without_position(row.error));
    } else {
      ASSERT_TRUE(from_value) << from_value.error();
      EXPECT_EQ(*from_value, changed(row.expected));
    }
  }
}

// Texts that are not JSON, or that only text can say (a key twice).
TEST(DeserializeSettings, TextOnlyFailures) {
  struct Row {
    // Owned strings, because some documents are built by concatenation and a pointer into such a
    // temporary would dangle.
    std::string doc;
    std::string error;
  };
  // At an early end the column is the number of characters read, 0 for an empty text. A repeated
  // key is reported at its closing quote: the second "show_overlay" spans columns 22 to 35. The
  // deep array fails at column 133, five characters of prefix plus 128 brackets. The oversized
  // text fails at column 0, with none of its spaces counted.
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"show_overlay")", "EOF while parsing an object at line 1 column 15"},
      {R"({"show_overlay":)", "EOF while parsing a value at line 1 column 16"},
      {R"({"model_id":"abc)", "EOF while parsing a string at line 1 column 16"},
      {R"({"cleanup":[true)", "EOF while parsing a list at line 1 column 16"},
      {R"({"show_overlay":true,"show_overlay":false})", "duplicate field `show_overlay` at line 1 column 35"},
      {R"({"cloud":{"summaries":true,"summaries":true}})", "duplicate field `summaries` at line 1 column 38"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"cleanup":[true,]})", "trailing comma at line 1 column 18"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"cleanup":[true false]})", "expected `,` or `]` at line 1 column 18"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {R"({"a":01})", "invalid number at line 1 column 7"},
      {R"({"a":-})", "invalid number at line 1 column 7"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e})", "invalid number at line 1 column 8"},
      {R"({"a":+1})", "expected value at line 1 column 6"},
      {R"({"a":tru})", "invalid literal at line 1 column 9"},
      {R"({"a":NaN})", "expected value at line 1 column 6"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"model_id\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 14"},
      {"{\"x\":\"\xed\xa0\x80\"}", "invalid UTF-8 in string at line 1 column 7"},
      {"{\"\xc3\":1}", "invalid UTF-8 in string at line 1 column 3"},
      {R"({"a":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {R"({"a":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 12"},
      {R"({"a":"\u12g4"})", "invalid escape at line 1 column 11"},
      {R"({"a":"\q"})", "invalid escape at line 1 column 8"},
      {"{\"a\":" + std::string(100000, '['), "recursion limit exceeded at line 1 column 133"},
      {std::string(kMaxSettingsDocumentBytes + 1, ' '), "document larger than 1048576 bytes at line 1 column 0"},
  };
  for (const Row& row : rows) {
    // Two of the documents are 100 KB and 1 MB long, so the trace shows just the start.
    SCOPED_TRACE(row.doc.substr(0, 60));
    const auto result = Settings::deserialize(row.doc);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
}

TEST(DeserializeSettings, DeepUnknownValueWithinTheBoundIsSkipped) {
  // With the enclosing object this is 101 levels, below the depth at which the table above expects
  // the recursion error.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const auto result = Settings::deserialize(R"({"x":)" + deep + R"(,"onboarding_done":true})");
  ASSERT_TRUE(result) << result.error();
  // The field comes after the deep value and is false by default, so true shows that skipping
  // stopped at the matching bracket and reading went on.
  EXPECT_TRUE(result->onboarding_done);
}

TEST(DeserializeSettings, ValueWithInvalidUtf8TextFails) {
  // The value is built directly because nlohmann's parser rejects such bytes. The inner braces
  // form a key and value pair, which makes this an object.
  nlohmann::json value = {{"model_id", std::string("bad\xff")}};
  const auto result = Settings::deserialize(value);
  ASSERT_FALSE(result);
  // A value carries no source text, so the message has no line or column.
  EXPECT_EQ(result.error(), "invalid UTF-8 in string");
}

}  // namespace
}  // namespace mu::core
