#pragma once
// The online glue over the store: the status the online-service commands
// reply with, and the receipt sink that keeps every privacy receipt.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "mu/cloud/client.h"
#include "mu/store/database.h"

namespace mu::cloud {

struct CloudStatus {
  bool has_key = false;
  std::string destination;  // the host part of the service address; empty without "://"
  std::uint64_t receipts = 0;
  bool operator==(const CloudStatus&) const = default;
};

// The piece of `base_url` after its first "://", up to the next "://" and cut
// before the first "/"; empty when there is no "://". User and port stay in it.
std::string status_destination(std::string_view base_url);

// The status over a copy of the address, whether a key is held and the store.
// The shell calls it while it holds its key lock (which comes before the
// store's own lock). The error is the store error's display text.
std::expected<CloudStatus, std::string> read_cloud_status(std::string base_url, bool has_key,
                                                          store::Database& store);

// Keeps each receipt with Database::add_receipt; a failure is logged (warn
// "could not store a privacy receipt", target "murmel_lib::cloud_service") and
// the receipt is dropped. Safe from any thread.
class StoreReceiptSink final : public ReceiptSink {
 public:
  explicit StoreReceiptSink(std::shared_ptr<store::Database> database) : database_(std::move(database)) {}
  void record(store::NewReceipt receipt) override;

 private:
  std::shared_ptr<store::Database> database_;
};

}  // namespace mu::cloud
