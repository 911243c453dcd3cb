/*
 * Reads, writes and removes the one API key, kept in the credential store under a fixed service
 * and user pair. Loading turns a store failure, a blank key and a key with control characters
 * alike into no key. Storing and deleting hand the reason back to the caller instead.
 */
#include "mu/cloud/secrets.h"

#include "mu/cloud/client.h"
#include "mu/core/identity.h"
#include "mu/core/log.h"
#include "mu/core/unicode.h"

namespace mu::cloud {
namespace {

constexpr const char* kTarget = "murmel_lib::secrets";
constexpr const char* kControlCharacters = "the key cannot hold control characters";

}  // namespace

std::optional<std::string> load_api_key(CredentialStore& store) {
  auto secret = store.read(core::kAppIdentifier, kApiKeyUser);
  if (!secret) {
    core::log::warn(kTarget, "cannot read the stored API key", {{"error", secret.error()}});
    return std::nullopt;
  }
  // Having no entry or a blank one is the normal state without a key, so neither is logged.
  if (!*secret || core::trim_whitespace(**secret).empty()) return std::nullopt;
  // A line break would end the Authorization header early.
  if (has_control_character(**secret)) {
    core::log::warn(kTarget, "cannot read the stored API key", {{"error", kControlCharacters}});
    return std::nullopt;
  }
  return std::move(*secret);
}

std::expected<std::string, std::string> store_api_key(CredentialStore& store, std::string_view key) {
  // Trimming comes first, so white space around a pasted key does not make the checks below refuse
  // it.
  std::string trimmed = core::trim_whitespace(key);
  if (trimmed.empty()) return std::unexpected(std::string("the key cannot be empty"));
  if (has_control_character(trimmed)) return std::unexpected(std::string(kControlCharacters));
  if (auto written = store.write(core::kAppIdentifier, kApiKeyUser, trimmed); !written) {
    return std::unexpected("cannot store the key safely: " + written.error());
  }
  return trimmed;
}

std::expected<void, std::string> delete_api_key(CredentialStore& store) {
  if (auto removed = store.remove(core::kAppIdentifier, kApiKeyUser); !removed) {
    return std::unexpected("cannot remove the stored key: " + removed.error());
  }
  return {};
}

}  // namespace mu::cloud
