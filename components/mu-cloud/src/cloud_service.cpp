/*
 * Reports the state of the cloud connection and stores receipts in the database. A failed receipt
 * count fails the whole status, whereas a receipt that cannot be stored is only logged, so the
 * caller never learns of it.
 */
#include "mu/cloud/cloud_service.h"

#include "mu/core/log.h"

namespace mu::cloud {

std::string status_destination(std::string_view base_url) {
  const std::size_t scheme = base_url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = base_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find("://"));
  return std::string(rest.substr(0, rest.find('/')));
}

std::expected<CloudStatus, std::string> read_cloud_status(std::string base_url, bool has_key,
                                                          store::Database& store) {
  CloudStatus status;
  status.has_key = has_key;
  status.destination = status_destination(base_url);
  auto count = store.count_receipts();
  if (!count) return std::unexpected(core::error_text(count.error()));
  status.receipts = *count;
  return status;
}

void StoreReceiptSink::record(store::NewReceipt receipt) {
  if (auto stored = database_->add_receipt(receipt); !stored) {
    core::log::warn("murmel_lib::cloud_service", "could not store a privacy receipt",
                    {{"error", stored.error().display()}});
  }
}

}  // namespace mu::cloud
