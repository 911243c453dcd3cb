#pragma once
// The rows the store hands out. Times are Unix seconds set by the database;
// durations and offsets are milliseconds. The user interface receives every
// field under the name it has here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mu::store {

// One dictation of the history.
struct HistoryEntry {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::string text;
  std::uint64_t speech_ms = 0;  // milliseconds of recognised speech
  std::string model_id;
  bool operator==(const HistoryEntry&) const = default;
};

struct Note {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // set on creation and on every update
  bool operator==(const Note&) const = default;
};

// A body a note had before an update replaced it.
struct NoteVersion {
  std::int64_t id = 0;
  std::int64_t note_id = 0;
  std::string body;
  std::int64_t created_at = 0;  // when that body was replaced
  bool operator==(const NoteVersion&) const = default;
};

// The order is the declared order; the stored words are "recording" and "done".
enum class MeetingStatus : std::uint8_t { Recording, Done };
std::string_view stored_text(MeetingStatus status);

struct MeetingRecord {
  std::int64_t id = 0;
  std::string title;
  std::int64_t started_at = 0;
  std::uint64_t duration_ms = 0;
  MeetingStatus status = MeetingStatus::Recording;
  std::optional<std::string> summary;    // absent until notes are stored
  std::vector<std::string> action_items;  // empty until notes are stored
  std::uint64_t segments = 0;             // the meeting's segment rows at the time of the query
  bool operator==(const MeetingRecord&) const = default;
};

// One transcript phrase.
struct MeetingSegment {
  std::uint64_t start_ms = 0;           // from the start of the meeting
  std::optional<std::string> speaker;  // the recorder's label or the name the user gave it
  std::string text;
  bool operator==(const MeetingSegment&) const = default;
};

// One meeting with its segments in transcript order, as it is shown and summarised.
struct MeetingDetail {
  MeetingRecord meeting;
  std::vector<MeetingSegment> segments;
  bool operator==(const MeetingDetail&) const = default;
};

// The order is the declared order; the stored words are "speech" and "text".
enum class ReceiptKind : std::uint8_t { Speech, Text };
std::string_view stored_text(ReceiptKind kind);

// What the online client hands over for one request.
struct NewReceipt {
  ReceiptKind kind = ReceiptKind::Text;
  std::string destination;           // the host of the service address
  std::uint64_t bytes = 0;           // the size of what was sent
  std::vector<std::string> details;  // short lines in display order
  bool ok = false;                   // whether the service answered successfully
  bool operator==(const NewReceipt&) const = default;
};

struct Receipt {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  ReceiptKind kind = ReceiptKind::Text;
  std::string destination;
  std::uint64_t bytes = 0;
  std::vector<std::string> details;
  bool ok = false;
  bool operator==(const Receipt&) const = default;
};

}  // namespace mu::store
