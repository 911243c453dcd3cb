#pragma once
// The online API key in the system's credential store: one entry with the
// service core::kAppIdentifier and the user "online-api-key". Warnings use the
// target "murmel_lib::secrets"; the key never appears in a record or an error.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mu::cloud {

inline constexpr std::string_view kApiKeyUser = "online-api-key";

// A store of secrets keyed by service and user. Errors are the facility's own
// texts. Implementations may be called from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or none when there is no entry.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                                      std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                                 std::string_view secret) = 0;
  // Success also when there was no entry.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view user) = 0;
};

// The desktop's Secret Service (libsecret) on the session bus. Creating it
// contacts nothing; each operation does, synchronously.
std::unique_ptr<CredentialStore> secret_service_store();

// The stored key, returned untrimmed; none for no entry (silently), a blank
// secret, a secret with a control character or a failing store (both with the
// warning "cannot read the stored API key").
std::optional<std::string> load_api_key(CredentialStore& store);

// Stores the key with white space trimmed at both ends and returns what was
// stored. Errors: "the key cannot be empty", "the key cannot hold control
// characters", "cannot store the key safely: " and the store's text.
std::expected<std::string, std::string> store_api_key(CredentialStore& store, std::string_view key);

// Removes the entry; a missing entry is success. Error: "cannot remove the
// stored key: " and the store's text.
std::expected<void, std::string> delete_api_key(CredentialStore& store);

}  // namespace mu::cloud
