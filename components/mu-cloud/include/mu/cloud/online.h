#pragma once
// The online state shared by the application shell (the only writer) and the
// hybrid recogniser (a reader): the hint words, the optional client and whether
// processing is hybrid, replaced all at once under the write lock.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mu/cloud/client.h"
#include "mu/core/settings.h"
#include "mu/store/database.h"

namespace mu::cloud {

struct OnlineState {
  std::vector<std::string> hint_words;  // the dictionary's written forms when hints are on
  std::optional<CloudClient> client;    // absent without a usable key and address
  bool flag = false;                    // processing is hybrid
};

// The shared cell. Readers hold the read lock only to copy what they need;
// nobody holds it during a request.
struct OnlineCell {
  mutable std::shared_mutex mutex;
  OnlineState state;  // guarded by mutex
};

// A client over copies of the key and the three texts of `cloud`, or none when
// the key is absent, empty or holds a control character, or when the address
// fails check_service_address (a warning without the address, target
// "mu_cloud::client"). The client's address is the normalised one.
std::optional<CloudClient> make_online_client(std::optional<std::string> api_key, const core::CloudSettings& cloud,
                                              std::shared_ptr<ReceiptSink> receipts, CloudOptions options = {});

// Rebuilds the state from a copy of the settings, a copy of the key and the
// store: hint words from the dictionary when send_dictionary_hints is on (empty
// on a store failure), the client from make_online_client with a
// StoreReceiptSink over `store` (none when store is null), the flag from
// `processing`. All three are replaced at once under the write lock, which is
// taken only after everything is built. Cannot fail. The caller must hold none
// of its own locks but may have taken the copies under them.
void refresh_online_state(OnlineCell& online, const core::Settings& settings, std::optional<std::string> api_key,
                          const std::shared_ptr<store::Database>& store, CloudOptions options = {});

}  // namespace mu::cloud
