/*
 * Builds the state that online recognition runs on from the settings, the API key and the store,
 * then swaps it into the shared cell. refresh_online_state gathers the hint words, the flag and a
 * receipt sink, and asks make_online_client for the client. A refused key or address yields no
 * client rather than an error, so the cell still gets a complete state.
 */
#include "mu/cloud/online.h"

#include <mutex>

#include "mu/cloud/cloud_service.h"
#include "mu/core/log.h"

namespace mu::cloud {

std::optional<CloudClient> make_online_client(std::optional<std::string> api_key, const core::CloudSettings& cloud,
                                              std::shared_ptr<ReceiptSink> receipts, CloudOptions options) {
  if (!api_key || api_key->empty()) return std::nullopt;
  if (has_control_character(*api_key)) {
    core::log::warn("mu_cloud::client", "the API key holds control characters; online service off");
    return std::nullopt;
  }
  // The stored address passed this check when it was saved; an older or edited
  // document may not have. The address is left out of the record: it may hold a user name.
  auto address = check_service_address(cloud.base_url);
  if (!address) {
    core::log::warn("mu_cloud::client", "the service address is not allowed; online service off",
                    {{"error", address.error()}});
    return std::nullopt;
  }
  return CloudClient(std::move(*address), std::move(*api_key), cloud.asr_model, cloud.llm_model, std::move(receipts),
                     std::move(options));
}

void refresh_online_state(OnlineCell& online, const core::Settings& settings, std::optional<std::string> api_key,
                          const std::shared_ptr<store::Database>& store, CloudOptions options) {
  OnlineState next;
  if (settings.cloud.send_dictionary_hints && store) {
    if (auto dictionary = store->list_dictionary()) {
      next.hint_words.reserve(dictionary->size());
      for (auto& entry : *dictionary) next.hint_words.push_back(std::move(entry.written));
    } else {
      core::log::warn("murmel_lib::cloud_service", "cannot read the dictionary for spelling hints",
                      {{"error", dictionary.error().display()}});
    }
  }
  next.flag = settings.processing == core::Processing::Hybrid;
  std::shared_ptr<ReceiptSink> receipts;
  // Without a store the sink stays null, and the client then leaves no receipts.
  if (store) receipts = std::make_shared<StoreReceiptSink>(store);
  next.client = make_online_client(std::move(api_key), settings.cloud, std::move(receipts), std::move(options));

  // The lock covers only the move, so a reader that takes it never waits for the dictionary read
  // or the address check, and sees the old state or the new one, not a mix.
  std::unique_lock lock(online.mutex);
  online.state = std::move(next);
}

}  // namespace mu::cloud
