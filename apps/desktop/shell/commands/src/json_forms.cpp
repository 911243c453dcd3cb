/*
 * Turns stored records into JSON, either as a value tree or directly as reply text. For meetings,
 * segments and history rows a `fields` template names the keys, and the object passed to it
 * decides the output: TreeFields fills a Json value, TextFields appends to a string. The json_text
 * functions use the second way, while the smaller records set their keys by hand. list_limit and
 * is_blank, shared by the command bodies, are here too.
 */
#include <algorithm>
#include <charconv>

#include "families.h"
#include "mu/core/unicode.h"

namespace murmel::commands {
namespace {

// An absent text becomes an explicit null, so its key is still present in the object.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// `fields` is a capacity hint, not a limit. The value must start as an object, because get_ref
// throws when the stored type differs.
Json object_of(std::size_t fields) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(fields);
  return j;
}

// Starting from an array rather than a default value makes an empty list come out as [] and not
// null.
Json array_of(std::size_t items) {
  Json j = Json::array();
  j.get_ref<Json::array_t&>().reserve(items);
  return j;
}

// Absent gives 200, 50 stays 50, 5000 is cut to 1000, and 0 stays 0.
std::uint64_t list_limit(std::optional<std::uint64_t> limit) {
  return limit ? std::min(*limit, kMaxListLimit) : kDefaultListLimit;
}

bool is_blank(std::string_view text) { return mu::core::trim_whitespace(text).empty(); }

Json to_json(const mu::core::DictionaryEntry& entry) {
  Json j = object_of(2);
  j["heard"] = entry.heard;
  j["written"] = entry.written;
  return j;
}

Json to_json(const mu::core::Snippet& snippet) {
  Json j = object_of(2);
  j["trigger"] = snippet.trigger;
  j["body"] = snippet.body;
  return j;
}

Json to_json(const mu::store::Note& note) {
  Json j = object_of(5);
  j["id"] = note.id;
  j["title"] = note.title;
  j["body"] = note.body;
  j["created_at"] = note.created_at;
  j["updated_at"] = note.updated_at;
  return j;
}

Json to_json(const mu::store::NoteVersion& version) {
  Json j = object_of(4);
  j["id"] = version.id;
  j["note_id"] = version.note_id;
  j["body"] = version.body;
  j["created_at"] = version.created_at;
  return j;
}

namespace {

// The forms below are spelled once and written either into a value tree or
// straight into reply text (the long lists skip the tree).
struct TreeFields {
  Json& j;
  void operator()(const char* key, std::string_view v) { j[key] = v; }
  // A std::string converts equally well to a string_view and to an optional string, so without
  // this exact overload the call would be ambiguous. TextFields has one for the same reason.
  void operator()(const char* key, const std::string& v) { j[key] = v; }
  void operator()(const char* key, std::int64_t v) { j[key] = v; }
  void operator()(const char* key, std::uint64_t v) { j[key] = v; }
  void operator()(const char* key, const std::optional<std::string>& v) { j[key] = text_or_null(v); }
  void operator()(const char* key, const std::vector<std::string>& v) {
    Json list = array_of(v.size());
    for (const auto& item : v) list.push_back(item);
    j[key] = std::move(list);
  }
};

// Writes the members of one object and leaves the braces to append_text. `first` suppresses the
// comma before the first member, so each object needs a fresh instance.
struct TextFields {
  std::string& out;
  bool first = true;
  // The name is written without escaping, so it must be a plain literal with no quotes,
  // backslashes or control characters. Text values go through append_json_string instead.
  void key(const char* name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  }
  template <class Integer>
  void integer(Integer n) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room and its error code needs no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  }
  void operator()(const char* name, std::string_view v) {
    key(name);
    append_json_string(out, v);
  }
  void operator()(const char* name, const std::string& v) { (*this)(name, std::string_view(v)); }
  void operator()(const char* name, std::int64_t v) {
    key(name);
    integer(v);
  }
  void operator()(const char* name, std::uint64_t v) {
    key(name);
    integer(v);
  }
  void operator()(const char* name, const std::optional<std::string>& v) {
    key(name);
    if (v) {
      append_json_string(out, *v);
    } else {
      out += "null";
    }
  }
  void operator()(const char* name, const std::vector<std::string>& v) {
    key(name);
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, v[i]);
    }
    out += ']';
  }
};

template <class Fields>
void fields(Fields& f, const mu::store::HistoryEntry& entry) {
  f("id", entry.id);
  f("created_at", entry.created_at);
  f("text", entry.text);
  f("speech_ms", entry.speech_ms);
  f("model_id", entry.model_id);
}

// Both tree and append_text come through here, so a key added or renamed changes the value tree
// and the reply text of a meeting together.
template <class Fields>
void fields(Fields& f, const mu::store::MeetingRecord& meeting) {
  f("id", meeting.id);
  f("title", meeting.title);
  f("started_at", meeting.started_at);
  f("duration_ms", meeting.duration_ms);
  // The status goes out as the text the store uses for it, not as the enum's number.
  f("status", mu::store::stored_text(meeting.status));
  f("summary", meeting.summary);
  f("action_items", meeting.action_items);
  f("segments", meeting.segments);
}

template <class Fields>
void fields(Fields& f, const mu::store::MeetingSegment& segment) {
  f("start_ms", segment.start_ms);
  f("speaker", segment.speaker);
  f("text", segment.text);
}

template <class Row>
Json tree(const Row& row, std::size_t n) {
  Json j = object_of(n);
  TreeFields f{j};
  fields(f, row);
  return j;
}

template <class Row>
void append_text(std::string& out, const Row& row) {
  out += '{';
  TextFields f{out};
  fields(f, row);
  out += '}';
}

// Commas go before every row but the first, so no rows give [] and two give [{...},{...}].
template <class Row>
void append_list_text(std::string& out, const std::vector<Row>& rows) {
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    append_text(out, rows[i]);
  }
  out += ']';
}

}  // namespace

// 8 and 3 match the number of keys written by the two `fields` overloads. They only size the
// reservation, but should follow when a key is added.
Json to_json(const mu::store::MeetingRecord& meeting) { return tree(meeting, 8); }
Json to_json(const mu::store::MeetingSegment& segment) { return tree(segment, 3); }

std::string json_text(const std::vector<mu::store::HistoryEntry>& rows) {
  std::string out;
  // 128 bytes a row is an estimate that saves regrowth: 200 rows reserve 25,600 bytes, and longer
  // texts simply make the string grow.
  out.reserve(rows.size() * 128);
  append_list_text(out, rows);
  return out;
}

// Spells the outer object by hand as {"meeting":{...},"segments":[...]}. The to_json overload for
// MeetingDetail builds the same shape as a tree, so a change to one belongs in both.
std::string json_text(const mu::store::MeetingDetail& detail) {
  std::string out;
  out.reserve(256 + detail.segments.size() * 128);
  out += "{\"meeting\":";
  append_text(out, detail.meeting);
  out += ",\"segments\":";
  append_list_text(out, detail.segments);
  out += '}';
  return out;
}

Json to_json(const mu::store::MeetingDetail& detail) {
  Json j = object_of(2);
  j["meeting"] = to_json(detail.meeting);
  Json segments = array_of(detail.segments.size());
  for (const auto& segment : detail.segments) segments.push_back(to_json(segment));
  j["segments"] = std::move(segments);
  return j;
}

Json to_json(const mu::store::Receipt& receipt) {
  Json j = object_of(7);
  j["id"] = receipt.id;
  j["created_at"] = receipt.created_at;
  j["kind"] = mu::store::stored_text(receipt.kind);
  j["destination"] = receipt.destination;
  j["bytes"] = receipt.bytes;
  j["details"] = receipt.details;
  j["ok"] = receipt.ok;
  return j;
}

}  // namespace murmel::commands
