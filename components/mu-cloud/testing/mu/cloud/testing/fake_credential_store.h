/*
 * Holds secrets in a map keyed by service and user, behind the CredentialStore interface. Each
 * interface call takes the mutex and looks at fail_with before it touches the map, so a failing
 * call leaves the entries as they were. secret() skips fail_with, which lets a test look at the
 * entries while failures are switched on.
 */
#pragma once
// A credential store in memory, with failures the test can switch on.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mu/cloud/secrets.h"

namespace mu::cloud::testing {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    auto it = entries_.find({std::string(service), std::string(user)});
    // An absent entry is a success with an empty optional, not an error; load_api_key logs only
    // the error.
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (fail_with) return std::unexpected(*fail_with);
    // Removing an absent entry succeeds as well.
    entries_.erase({std::string(service), std::string(user)});
    return {};
  }

  // The secret of an entry, or none; for checks.
  std::optional<std::string> secret(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(user)});
    return it == entries_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  // When set, every operation fails with this text.
  std::optional<std::string> fail_with;

 private:
  // Mutable so that the const secret() can lock it.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace mu::cloud::testing
