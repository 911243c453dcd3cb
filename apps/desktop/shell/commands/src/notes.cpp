// Note commands: the store keeps the versions; these add the blank-search rule.
#include "families.h"

namespace murmel::commands {

Outcome list_notes_body(AppState& state, const std::optional<std::string>& query) {
  return reply_with(state.store->list_notes(search_filter(query)));
}

// A missing title or body is stored as an empty string, so a note can be created with neither.
Outcome create_note_body(AppState& state, const std::optional<std::string>& title,
                         const std::optional<std::string>& body) {
  return reply_with(state.store->create_note(title.value_or(""), body.value_or("")));
}

// Both texts are required here, unlike in create_note_body: there is no way to leave one unchanged
// by omitting it.
Outcome update_note_body(AppState& state, std::int64_t id, std::string_view title, std::string_view body) {
  return reply_with(state.store->update_note(id, title, body));
}

Outcome delete_note_body(AppState& state, std::int64_t id) { return reply_with(state.store->delete_note(id)); }

Outcome note_versions_body(AppState& state, std::int64_t id) { return reply_with(state.store->note_versions(id)); }

// Takes the id of a version, as found through note_versions_body, not the id of the note.
Outcome restore_note_version_body(AppState& state, std::int64_t version_id) {
  return reply_with(state.store->restore_note_version(version_id));
}

}  // namespace murmel::commands
