// Online-service and privacy commands, and the erase of all user data.
#include "families.h"
#include "mu/cloud/client.h"
#include "mu/cloud/cloud_service.h"
#include "mu/cloud/secrets.h"
#include "mu/core/identity.h"
#include "mu/core/unicode.h"
#include "mu/text/rules.h"
#include "murmel/settings_service.h"

namespace murmel::commands {

namespace {

using mu::core::error_text;

// The key lock is released before the store is read.
Outcome status_reply(AppState& state) {
  const std::string base_url = state.settings.with([](const mu::core::Settings& s) { return s.cloud.base_url; });
  const bool has_key = state.api_key.with([](const std::optional<std::string>& key) { return key.has_value(); });
  auto status = mu::cloud::read_cloud_status(base_url, has_key, *state.store);
  if (!status) return std::unexpected(status.error());
  Json j;
  j["has_key"] = status->has_key;
  j["destination"] = status->destination;
  j["receipts"] = status->receipts;
  return j;
}

std::expected<void, std::string> remove_key(AppState& state) {
  if (!state.platform.credentials || !state.platform.online.delete_api_key) {
    return std::unexpected("cannot remove the stored key: no credential store");
  }
  return state.platform.online.delete_api_key(*state.platform.credentials);
}

}  // namespace

Outcome cloud_status(Call& call) { return status_reply(*call.state); }

// The key is never logged nor put in a reply or an error.
Outcome set_cloud_key(Call& call) {
  auto key = call.args.text("key");
  if (!key) return std::unexpected(key.error());
  const std::string trimmed = mu::core::trim_whitespace(*key);
  if (trimmed.empty()) return std::unexpected("the key cannot be empty");
  // Such a key could never be sent, yet would count as held.
  if (mu::cloud::has_control_character(trimmed)) return std::unexpected("the key cannot contain control characters");
  AppState& state = *call.state;
  if (!state.platform.credentials) return std::unexpected("cannot store the key safely: no credential store");
  if (auto written = state.platform.credentials->write(mu::core::kAppIdentifier, mu::cloud::kApiKeyUser, trimmed); !written) {
    return std::unexpected("cannot store the key safely: " + written.error());
  }
  state.api_key.set(trimmed);
  refresh_hint_words(state);
  return status_reply(state);
}

Outcome clear_cloud_key(Call& call) {
  AppState& state = *call.state;
  if (auto removed = remove_key(state); !removed) return std::unexpected(removed.error());
  state.api_key.set(std::nullopt);
  refresh_hint_words(state);
  return status_reply(state);
}

// Runs on the blocking pool (the table's asynchronous path).
Outcome test_cloud_connection(Call& call) {
  auto client = online_client(*call.state);
  if (!client) return std::unexpected("save an API key first");
  if (auto tested = client->test_connection(); !tested) return std::unexpected(error_text(tested.error()));
  return Json(nullptr);
}

Outcome list_receipts(Call& call) {
  auto limit = call.args.optional_unsigned("limit");
  if (!limit) return std::unexpected(limit.error());
  return reply_with(call.state->store->list_receipts(list_limit(*limit)));
}

Outcome clear_receipts(Call& call) { return reply_with(call.state->store->clear_receipts()); }

Outcome wipe_all_data(Call& call) {
  AppState& state = *call.state;
  // The engine would go on writing into a deleted meeting.
  auto meetings = state.store->list_meetings();
  if (!meetings) return std::unexpected(error_text(meetings.error()));
  for (const auto& m : *meetings) {
    if (m.status == mu::store::MeetingStatus::Recording) return std::unexpected("stop the meeting before erasing all data");
  }
  if (auto wiped = state.store->wipe_all(); !wiped) return std::unexpected(error_text(wiped.error()));
  state.text_rules->replace(mu::text::compile_rules({}, {}));

  mu::core::Settings defaults;
  defaults.onboarding_done = true;
  auto applied = apply_settings(call.app.shared_from_this(), state, std::move(defaults));
  if (!applied) return std::unexpected(applied.error());
  // apply_settings stores nothing when the document is unchanged; without it
  // the next start would open the onboarding again.
  if (auto saved = state.store->save_settings(*applied); !saved) return std::unexpected(error_text(saved.error()));

  // Last, as the keyring is the part that may refuse: the user learns that the
  // rest is gone and the key is not, and pressing again only retries the key.
  // The key stays held while it stays stored.
  if (auto removed = remove_key(state); !removed) {
    return std::unexpected("Your settings, words, snippets, history, notes, meetings and receipts were erased, but the API key was not (" +
                           removed.error() + "). Erase again to remove it.");
  }
  state.api_key.set(std::nullopt);
  // Drops the online client that still carries the key.
  refresh_hint_words(state);
  return mu::core::settings_json(*applied);
}

}  // namespace murmel::commands
