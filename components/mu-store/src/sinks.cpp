/*
 * Lets the core write dictations and meetings into the store through its own sink interfaces. Each
 * sink forwards its calls to a Database it owns jointly with the caller, so the database lives at
 * least as long as the sink. Of these calls only open_meeting returns a result; its id is what
 * later segments and the closing call pass back.
 */
#include "mu/store/sinks.h"

namespace mu::store {
namespace {

class StoreHistorySink final : public core::HistorySink {
 public:
  explicit StoreHistorySink(std::shared_ptr<Database> database) : database_(std::move(database)) {}
  // There is no return value to carry a failure to the caller.
  void record_dictation(core::HistoryRecord record) override { database_->record_dictation(std::move(record)); }

 private:
  std::shared_ptr<Database> database_;
};

class StoreMeetingSink final : public core::MeetingSink {
 public:
  explicit StoreMeetingSink(std::shared_ptr<Database> database) : database_(std::move(database)) {}
  Result<std::int64_t> open_meeting(std::string_view title) override { return database_->open_meeting(title); }
  void append_segment(std::int64_t meeting_id, std::uint64_t start_ms, std::optional<std::string> speaker,
                      std::string text) override {
    database_->append_segment(meeting_id, start_ms, std::move(speaker), std::move(text));
  }
  void close_meeting(std::int64_t meeting_id, std::uint64_t duration_ms) override {
    database_->close_meeting(meeting_id, duration_ms);
  }

 private:
  std::shared_ptr<Database> database_;
};

}  // namespace

// Several sinks may share one database, as each holds its own reference.
std::unique_ptr<core::HistorySink> history_sink(std::shared_ptr<Database> database) {
  return std::make_unique<StoreHistorySink>(std::move(database));
}

std::unique_ptr<core::MeetingSink> meeting_sink(std::shared_ptr<Database> database) {
  return std::make_unique<StoreMeetingSink>(std::move(database));
}

}  // namespace mu::store
