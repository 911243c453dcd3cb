// Privacy receipts.

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace mu::store::testing {
namespace {

// Checks that receipts survive storage, that the table stays within its cap of 2000 rows, and that
// odd stored values are still readable. Adding a receipt inserts it and prunes the oldest in one
// transaction, so the tests fill the table by raw SQL, add one more through the store and compare
// counts and ids. Triggers make either half fail to show that nothing of the addition remains.
// This helper builds a receipt where only the destination matters to the test.
NewReceipt receipt(std::string destination, std::vector<std::string> details = {}) {
  return {ReceiptKind::Speech, std::move(destination), 1024, std::move(details), true};
}

// Fills the table with `n` receipts in one statement.
void seed(RawDb& raw, int n) {
  raw.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
           ") INSERT INTO receipts (kind, destination, bytes) SELECT 'text', 'seed' || i, i FROM k");
}

TEST_F(StoreTest, ReceiptsRoundTrip) {
  ok(db->add_receipt({ReceiptKind::Speech, "api.example.com", 32044, {"audio: 1.0 s", "model: whisper-1"}, true}));
  ok(db->add_receipt({ReceiptKind::Text, "localhost:8080", 0, {}, false}));
  // Fixed times make whole receipts comparable; the expected values are 1700000000 plus the id.
  raw->exec("UPDATE receipts SET created_at = 1700000000 + id");
  // Empty details are stored as an empty JSON array, not as NULL or empty text.
  EXPECT_EQ(raw->text("SELECT details FROM receipts WHERE id = 2"), "[]");
  EXPECT_EQ(ok(db->list_receipts(10)),
            (std::vector<Receipt>{
                {2, 1700000002, ReceiptKind::Text, "localhost:8080", 0, {}, false},
                {1, 1700000001, ReceiptKind::Speech, "api.example.com", 32044, {"audio: 1.0 s", "model: whisper-1"},
                 true},
            }));
  EXPECT_EQ(ok(db->count_receipts()), 2u);
  EXPECT_TRUE(ok(db->list_receipts(0)).empty());
  EXPECT_EQ(ok(db->list_receipts(1)).at(0).id, 2);
}

TEST_F(StoreTest, OnlyTheNewestTwoThousandAreKept) {
  seed(*raw, 2000);
  ok(db->add_receipt(receipt("newest")));
  EXPECT_EQ(ok(db->count_receipts()), 2000u);
  // The added row would be number 2001, so exactly one row, id 1, is pruned.
  EXPECT_EQ(raw->integer("SELECT MIN(id) FROM receipts"), 2);
  EXPECT_EQ(ok(db->list_receipts(1)).at(0).destination, "newest");
}

// Storing and pruning are one transaction: however the pruning ends, the
// table is never left above its cap.
TEST_F(StoreTest, FailedPruningStoresNothingAndReportsTheFailure) {
  seed(*raw, 2000);
  raw->exec("CREATE TRIGGER refuse BEFORE DELETE ON receipts BEGIN SELECT RAISE(ABORT, 'keep everything'); END");
  EXPECT_EQ(error_of(db->add_receipt(receipt("newest"))), "keep everything");
  EXPECT_EQ(ok(db->count_receipts()), 2000u);
  // The count alone could hide an exchange of one old row for the new one; this shows that the
  // insert itself was undone.
  EXPECT_EQ(raw->integer("SELECT COUNT(*) FROM receipts WHERE destination = 'newest'"), 0);

  raw->exec("DROP TRIGGER refuse");
  // This succeeds only if the failed call ended its transaction and left the connection usable.
  ok(db->add_receipt(receipt("newest")));
  EXPECT_EQ(ok(db->count_receipts()), 2000u);
}

TEST_F(StoreTest, FailedInsertChangesNothing) {
  ok(db->add_receipt(receipt("first")));
  raw->exec("CREATE TRIGGER refuse BEFORE INSERT ON receipts BEGIN SELECT RAISE(ABORT, 'no more'); END");
  EXPECT_EQ(error_of(db->add_receipt(receipt("second"))), "no more");
  EXPECT_EQ(ok(db->count_receipts()), 1u);
}

TEST_F(StoreTest, StoredReceiptValuesReadWithTolerance) {
  struct Case {
    const char* kind;
    std::int64_t bytes;
    std::int64_t ok;
    const char* details;  // an SQL expression
    ReceiptKind read_kind;
    std::uint64_t read_bytes;
    bool read_ok;
    std::vector<std::string> read_details;
  };
  // A kind other than the exact "speech" reads as Text, a negative byte count as 0, and a nonzero
  // ok, even -1, as true. Details that are not a JSON array of strings read as empty. The CAST
  // rows hold bytes that are awkward in a quoted SQL literal: a leading byte order mark spoils the
  // document, and a NUL does not end it, so the x after it counts as trailing text.
  const Case cases[] = {
      {"speech", 10, 1, "'[\"a\"]'", ReceiptKind::Speech, 10, true, {"a"}},
      {"Speech", -3, 0, "'[true]'", ReceiptKind::Text, 0, false, {}},
      {"upload", 5, 7, "'oops'", ReceiptKind::Text, 5, true, {}},
      {"text", 5, -1, "''", ReceiptKind::Text, 5, true, {}},
      {"text", 5, 1, "CAST(x'EFBBBF5B2261225D' AS TEXT)", ReceiptKind::Text, 5, true, {}},  // BOM, ["a"]
      {"text", 5, 1, "CAST(x'5B2261225D0078' AS TEXT)", ReceiptKind::Text, 5, true, {}},    // ["a"], NUL, x
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    // The check reads the newest receipt, so each case starts from an empty table.
    ok(db->clear_receipts());
    raw->exec(std::string("INSERT INTO receipts (kind, destination, bytes, ok, details) VALUES ('") + c.kind +
              "', 'h', " + std::to_string(c.bytes) + ", " + std::to_string(c.ok) + ", " + c.details + ")");
    const Receipt r = ok(db->list_receipts(1)).at(0);
    EXPECT_EQ(r.kind, c.read_kind);
    EXPECT_EQ(r.bytes, c.read_bytes);
    EXPECT_EQ(r.ok, c.read_ok);
    EXPECT_EQ(r.details, c.read_details);
  }
}

TEST_F(StoreTest, ReceiptByteCountSaturates) {
  ok(db->add_receipt({ReceiptKind::Text, "h", std::numeric_limits<std::uint64_t>::max(), {}, true}));
  // The count stops at the largest signed 64-bit value, the most an SQLite integer can hold.
  EXPECT_EQ(raw->integer("SELECT bytes FROM receipts"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(StoreTest, ClearReceipts) {
  // Clearing a table that is already empty must succeed as well.
  ok(db->clear_receipts());
  seed(*raw, 3);
  ok(db->clear_receipts());
  EXPECT_EQ(ok(db->count_receipts()), 0u);
}

}  // namespace
}  // namespace mu::store::testing
