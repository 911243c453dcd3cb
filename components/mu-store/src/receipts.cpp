/*
 * Keeps a capped log of receipts. add_receipt turns the details into JSON text, then inserts the
 * row and prunes the oldest in one transaction under the lock, rolling back if a step fails. The
 * other methods count, list and clear the table.
 */
#include "connection.h"
#include "mu/store/database.h"
#include "rows.h"
#include "sql_util.h"

namespace mu::store {

using core::fail;
using detail::done;

// Any kind other than Speech is stored as "text".
std::string_view stored_text(ReceiptKind kind) { return kind == ReceiptKind::Speech ? "speech" : "text"; }

namespace {

constexpr std::string_view kAddReceipt =
    "INSERT INTO receipts (kind, destination, bytes, details, ok) VALUES (?1, ?2, ?3, ?4, ?5)";
// With a cap of 3 and ids 1 to 4, row 1 goes.
constexpr std::string_view kPruneReceipts =
    "DELETE FROM receipts WHERE id NOT IN (SELECT id FROM receipts ORDER BY id DESC LIMIT ?1)";
constexpr std::string_view kCountReceipts = "SELECT COUNT(*) FROM receipts";
constexpr std::string_view kListReceipts =
    "SELECT id, created_at, kind, destination, bytes, details, ok FROM receipts\n"
    "                 ORDER BY id DESC LIMIT ?1";
constexpr std::string_view kClearReceipts = "DELETE FROM receipts";

static_assert(kListReceipts.size() == 117);

}  // namespace

namespace {

// One transaction: a process that dies between the two statements must not
// leave the table above its cap.
Result<void> add_and_prune(detail::Connection& connection, std::string_view details, const NewReceipt& receipt) {
  // On failure the transaction may stay open; add_receipt ends it.
  if (auto begun = connection.run(detail::kBegin); !begun) return fail(begun.error());
  auto added = connection.run(kAddReceipt, {stored_text(receipt.kind), receipt.destination, receipt.bytes,
                                            details, receipt.ok});
  if (!added) return fail(added.error());
  // Runs after the insert, so the new receipt is counted within the cap.
  if (auto pruned = connection.run(kPruneReceipts, {kMaxReceipts}); !pruned) return fail(pruned.error());
  return done(connection.run(detail::kCommit));
}

}  // namespace

Result<void> Database::add_receipt(const NewReceipt& receipt) {
  const std::string details = detail::write_json_list(receipt.details);
  std::lock_guard lock(lock_);
  auto added = add_and_prune(*connection_, details, receipt);
  // A failed prune takes the new receipt back too: it is stored with the table pruned, or not at
  // all.
  if (!added) detail::roll_back(*connection_);
  return added;
}

Result<std::uint64_t> Database::count_receipts() {
  std::lock_guard lock(lock_);
  auto count = connection_->query_one(kCountReceipts, {}, detail::integer_from_row);
  if (!count) return fail(count.error());
  // COUNT(*) gives a row even for an empty table, so the fallback 0 is only a formality.
  return detail::non_negative(count->value_or(0));
}

Result<std::vector<Receipt>> Database::list_receipts(std::uint64_t limit) {
  std::lock_guard lock(lock_);
  // Newest first; a limit of 0 gives an empty list.
  return connection_->query_all(kListReceipts, {limit}, detail::receipt_from_row);
}

Result<void> Database::clear_receipts() {
  std::lock_guard lock(lock_);
  return done(connection_->run(kClearReceipts));
}

}  // namespace mu::store
