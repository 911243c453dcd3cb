#pragma once
// The online component as the shell and the commands use it: the shared
// online state that the hybrid recogniser reads, the client, and the glue
// functions that build and refresh them. Everything here is filled in by the
// online component through the platform record (platform.h).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mu/cloud/secrets.h"
#include "mu/core/error.h"
#include "mu/core/ports.h"
#include "mu/core/settings.h"

namespace mu::store {
class Database;
}

namespace murmel {

// The client of the online service.
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  // GET of the service's model list with the key; always leaves one receipt.
  virtual mu::core::Result<void> test_connection() = 0;
};

struct OnlineState {
  std::vector<std::string> hint_words;  // the dictionary's written forms, or none
  std::shared_ptr<CloudClient> client;  // null without an API key
  bool hybrid = false;                  // processing is "hybrid"
};

// Shared by the application state and the hybrid recogniser; written only
// under the write lock, all three fields at once.
struct OnlineCell {
  mutable std::shared_mutex mutex;
  OnlineState state;

  OnlineState read() const {
    std::shared_lock lock(mutex);
    return state;
  }
};

// Where credentials live (the Secret Service on Linux): one secret per
// service and user name.
using CredentialStore = mu::cloud::CredentialStore;

struct OnlineGlue {
  // HybridTranscriber over the on-device recogniser, sharing the cell.
  std::function<std::unique_ptr<mu::core::Transcriber>(std::unique_ptr<mu::core::Transcriber> local,
                                                       std::shared_ptr<OnlineCell> online)>
      hybrid;
  // refresh_online_state: rebuilds the cell from a settings copy, the cached
  // key and the store; replaces all three fields under the write lock.
  std::function<void(OnlineCell& online, const mu::core::Settings& settings, const std::optional<std::string>& key,
                     const std::shared_ptr<mu::store::Database>& store)>
      refresh;
  // make_online_client: null for an absent or empty key.
  std::function<std::shared_ptr<CloudClient>(const std::optional<std::string>& key,
                                              const mu::core::CloudSettings& cloud,
                                              const std::shared_ptr<mu::store::Database>& store)>
      make_client;
  // load_api_key: none when absent; other failures are logged inside.
  std::function<std::optional<std::string>(CredentialStore& store)> load_api_key;
  // delete_api_key: "cannot remove the stored key: ..." on failure.
  std::function<std::expected<void, std::string>(CredentialStore& store)> delete_api_key;
  // check_service_address: the normalised address, or the refusal text.
  std::function<std::expected<std::string, std::string>(std::string_view address)> check_service_address;
};

}  // namespace murmel
