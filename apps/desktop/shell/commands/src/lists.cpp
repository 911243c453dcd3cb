// Dictionary, snippet and history commands.
#include "families.h"
#include "mu/text/rules.h"

namespace murmel::commands {

namespace {

using mu::core::error_text;

// Every edit is followed by the rebuild, so the next dictation uses it; what
// the store took stays stored when the rebuild fails.
Outcome after_edit(AppState& state, const mu::core::Result<void>& stored, bool dictionary) {
  // A failed store call returns before the rebuild, so the compiled rules stay as they were.
  if (!stored) return std::unexpected(error_text(stored.error()));
  if (auto reloaded = reload_text_rules(state); !reloaded) return std::unexpected(error_text(reloaded.error()));
  // The reply is the whole list read back from the store, not just the edited entry; the flag says
  // which of the two lists was edited.
  if (dictionary) return reply_with(state.store->list_dictionary());
  return reply_with(state.store->list_snippets());
}

// Drops the bool of a successful removal, so a false one is no error: after_edit still rebuilds
// the rules and returns the list.
mu::core::Result<void> done(const mu::core::Result<bool>& removed) {
  if (!removed) return std::unexpected(removed.error());
  return {};
}

}  // namespace

// Reads both lists before replacing anything, so a failed read leaves the current rules in use.
// The rules are compiled from dictionary and snippets together, which is why an edit to either
// list rereads both. The hint words are refreshed last, once the new rules are in place.
std::expected<void, mu::core::CoreError> reload_text_rules(AppState& state) {
  auto dictionary = state.store->list_dictionary();
  if (!dictionary) return std::unexpected(dictionary.error());
  auto snippets = state.store->list_snippets();
  if (!snippets) return std::unexpected(snippets.error());
  state.text_rules->replace(mu::text::compile_rules(*dictionary, *snippets));
  refresh_hint_words(state);
  return {};
}

Outcome get_dictionary_body(AppState& state) { return reply_with(state.store->list_dictionary()); }

// Blank texts are refused before the store is touched. The test trims only for itself: " teh " is
// passed to the store with its spaces.
Outcome upsert_dictionary_body(AppState& state, const mu::core::DictionaryEntry& entry) {
  if (is_blank(entry.heard)) return std::unexpected("the heard phrase cannot be empty");
  if (is_blank(entry.written)) return std::unexpected("the spelling cannot be empty");
  return after_edit(state, state.store->upsert_dictionary(entry), true);
}

Outcome remove_dictionary_body(AppState& state, std::string_view heard) {
  return after_edit(state, done(state.store->remove_dictionary(heard)), true);
}

Outcome get_snippets_body(AppState& state) { return reply_with(state.store->list_snippets()); }

Outcome upsert_snippet_body(AppState& state, const mu::core::Snippet& snippet) {
  if (is_blank(snippet.trigger)) return std::unexpected("the trigger phrase cannot be empty");
  if (is_blank(snippet.body)) return std::unexpected("the snippet text cannot be empty");
  return after_edit(state, state.store->upsert_snippet(snippet), false);
}

Outcome remove_snippet_body(AppState& state, std::string_view trigger) {
  return after_edit(state, done(state.store->remove_snippet(trigger)), false);
}

// The result is a view into `query`, so that string must outlive its use. "  " gives no filter,
// while " plan " is kept untrimmed.
std::optional<std::string_view> search_filter(const std::optional<std::string>& query) {
  if (!query || is_blank(*query)) return std::nullopt;
  return std::string_view(*query);
}

// An absent or blank query puts no filter on the search, and the limit is bounded by list_limit
// before it reaches the store. The rows are then written directly as reply text.
TextOutcome get_history_body(AppState& state, const std::optional<std::string>& query,
                             std::optional<std::uint64_t> limit) {
  auto rows = state.store->search_history(search_filter(query), list_limit(limit));
  if (!rows) return std::unexpected(mu::core::error_text(rows.error()));
  return json_text(*rows);
}

Outcome delete_history_body(AppState& state, std::int64_t id) { return reply_with(state.store->delete_history(id)); }

Outcome clear_history_body(AppState& state) { return reply_with(state.store->clear_history()); }

}  // namespace murmel::commands
