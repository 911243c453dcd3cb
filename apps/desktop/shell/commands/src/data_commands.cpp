// Argument reading for the dictionary, snippet, history and note commands.
#include "families.h"

namespace murmel::commands {

namespace {

// A JSON object with two text fields, read by name.
template <class Record>
auto two_texts(std::string_view first, std::string_view second) {
  // The returned reader keeps only views of the two names, so they must outlive it. Both callers
  // pass string literals and run the reader in the same expression.
  return [first, second](const nlohmann::json& value) -> std::expected<Record, std::string> {
    if (!value.is_object()) return std::unexpected("invalid type: expected a struct");
    Record record;
    std::string* fields[] = {nullptr, nullptr};
    // Any record type other than DictionaryEntry takes the second branch, so it needs `trigger`
    // and `body` strings to compile.
    if constexpr (std::is_same_v<Record, mu::core::DictionaryEntry>) {
      fields[0] = &record.heard;
      fields[1] = &record.written;
    } else {
      fields[0] = &record.trigger;
      fields[1] = &record.body;
    }
    // Names and field pointers are paired by index: slot 0 is the first name and `heard` or
    // `trigger`, slot 1 the second name and `written` or `body`. Swapping one array alone would
    // cross the values.
    const std::string_view names[] = {first, second};
    // The first failing field decides the error: {"heard": 1} reports the wrong type of `heard`,
    // not the missing `written`. Keys beyond the two names are ignored.
    for (int i = 0; i < 2; ++i) {
      auto it = value.find(names[i]);
      if (it == value.end()) return std::unexpected("missing field `" + std::string(names[i]) + "`");
      if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(names[i]) + "`: expected a string");
      *fields[i] = it->get<std::string>();
    }
    return record;
  };
}

}  // namespace

// Checks shape only; an empty string passes here and is refused later by upsert_dictionary_body.
std::expected<mu::core::DictionaryEntry, std::string> read_dictionary_entry(const nlohmann::json& value) {
  return two_texts<mu::core::DictionaryEntry>("heard", "written")(value);
}

std::expected<mu::core::Snippet, std::string> read_snippet(const nlohmann::json& value) {
  return two_texts<mu::core::Snippet>("trigger", "body")(value);
}

// Dereferences call.state, as the other commands here do, so its table entry must have reads_state
// set: run_command leaves the pointer null otherwise.
Outcome get_dictionary(Call& call) { return get_dictionary_body(*call.state); }

Outcome upsert_dictionary(Call& call) {
  auto entry = call.args.record("entry", read_dictionary_entry);
  if (!entry) return std::unexpected(entry.error());
  return upsert_dictionary_body(*call.state, *entry);
}

Outcome remove_dictionary(Call& call) {
  auto heard = call.args.text("heard");
  if (!heard) return std::unexpected(heard.error());
  return remove_dictionary_body(*call.state, *heard);
}

Outcome get_snippets(Call& call) { return get_snippets_body(*call.state); }

Outcome upsert_snippet(Call& call) {
  auto snippet = call.args.record("snippet", read_snippet);
  if (!snippet) return std::unexpected(snippet.error());
  return upsert_snippet_body(*call.state, *snippet);
}

Outcome remove_snippet(Call& call) {
  auto trigger = call.args.text("trigger");
  if (!trigger) return std::unexpected(trigger.error());
  return remove_snippet_body(*call.state, *trigger);
}

// Each read has two layers: the outer result fails on a bad argument, while the inner optional is
// handed on even when empty. An absent limit thus reaches list_limit, which picks the default.
// With both arguments bad, the query's error is the one returned.
TextOutcome get_history(Call& call) {
  auto query = call.args.optional_text("query");
  if (!query) return std::unexpected(query.error());
  auto limit = call.args.optional_unsigned("limit");
  if (!limit) return std::unexpected(limit.error());
  return get_history_body(*call.state, *query, *limit);
}

Outcome delete_history(Call& call) {
  auto id = call.args.integer("id");
  if (!id) return std::unexpected(id.error());
  return delete_history_body(*call.state, *id);
}

Outcome clear_history(Call& call) { return clear_history_body(*call.state); }

Outcome list_notes(Call& call) {
  auto query = call.args.optional_text("query");
  if (!query) return std::unexpected(query.error());
  return list_notes_body(*call.state, *query);
}

// Title and body may both be left out here, whereas update_note requires both.
Outcome create_note(Call& call) {
  auto title = call.args.optional_text("title");
  if (!title) return std::unexpected(title.error());
  auto body = call.args.optional_text("body");
  if (!body) return std::unexpected(body.error());
  return create_note_body(*call.state, *title, *body);
}

Outcome update_note(Call& call) {
  auto id = call.args.integer("id");
  if (!id) return std::unexpected(id.error());
  auto title = call.args.text("title");
  if (!title) return std::unexpected(title.error());
  auto body = call.args.text("body");
  if (!body) return std::unexpected(body.error());
  return update_note_body(*call.state, *id, *title, *body);
}

Outcome delete_note(Call& call) {
  auto id = call.args.integer("id");
  if (!id) return std::unexpected(id.error());
  return delete_note_body(*call.state, *id);
}

Outcome note_versions(Call& call) {
  auto id = call.args.integer("id");
  if (!id) return std::unexpected(id.error());
  return note_versions_body(*call.state, *id);
}

// The key is `versionId`, not `id`: the body gets the version's own id and no note id beside it.
Outcome restore_note_version(Call& call) {
  auto id = call.args.integer("versionId");
  if (!id) return std::unexpected(id.error());
  return restore_note_version_body(*call.state, *id);
}

}  // namespace murmel::commands
