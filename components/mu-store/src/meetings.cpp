/*
 * Keeps meetings and their spoken segments, and moves a meeting from 'recording' to 'done'.
 * start_meeting inserts the row and returns the id that the other calls take; segments are added
 * under that id, and finish_meeting sets the status and the duration. Rows still marked
 * 'recording' after a run that ended early are closed by close_interrupted_meetings. open_meeting,
 * append_segment and close_meeting pass on to these methods, the last two logging a failure where
 * the others return it.
 */
#include <fmt/format.h>

#include "connection.h"
#include "mu/core/log.h"
#include "mu/core/unicode.h"
#include "mu/store/database.h"
#include "rows.h"
#include "sql_util.h"

namespace mu::store {

using core::CoreError;
using core::fail;
using detail::done;

namespace {

// Shared by the single-meeting and the list query; its eighth column is the segment count.
#define MU_MEETING_COLUMNS                                                \
  "m.id, m.title, m.started_at, m.duration_ms, m.status, m.summary,\n" \
  "     m.action_items, (SELECT COUNT(*) FROM meeting_segments s WHERE s.meeting_id = m.id)"

// Gives the shared column text a length that can still be checked below, after the macro is
// undefined.
constexpr std::string_view kMeetingColumns = MU_MEETING_COLUMNS;
// The status literals in these statements must stay equal to what stored_text returns.
constexpr std::string_view kStartMeeting = "INSERT INTO meetings (title, status) VALUES (?1, 'recording')";
constexpr std::string_view kAddSegment =
    "INSERT INTO meeting_segments (meeting_id, start_ms, speaker, text)\n"
    "                 VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kFinishMeeting = "UPDATE meetings SET status = 'done', duration_ms = ?2 WHERE id = ?1";
// Only start times are stored, so the latest one stands in for the duration: segments at 0, 4000
// and 9000 ms give 9000. A meeting without segments has a NULL maximum, which COALESCE turns into
// 0.
constexpr std::string_view kCloseInterrupted =
    "UPDATE meetings SET status = 'done', duration_ms = COALESCE(\n"
    "                    (SELECT MAX(start_ms) FROM meeting_segments s WHERE s.meeting_id = meetings.id), 0)\n"
    "                 WHERE status = 'recording'";
// The columns are joined in as a string literal, which is why they are a macro. They use the alias
// m, so each query must name meetings that way.
constexpr std::string_view kGetMeeting = "SELECT " MU_MEETING_COLUMNS " FROM meetings m WHERE m.id = ?1";
constexpr std::string_view kListMeetings =
    "SELECT " MU_MEETING_COLUMNS " FROM meetings m ORDER BY m.started_at DESC, m.id DESC";
// Segments that start at the same millisecond come in the order of their ids.
constexpr std::string_view kMeetingSegments =
    "SELECT start_ms, speaker, text FROM meeting_segments WHERE meeting_id = ?1\n"
    "                 ORDER BY start_ms, id";
constexpr std::string_view kRenameMeeting = "UPDATE meetings SET title = ?2 WHERE id = ?1";
// In SQL, NULL equals nothing, so segments without a speaker are never renamed.
constexpr std::string_view kRenameSpeaker =
    "UPDATE meeting_segments SET speaker = ?3 WHERE meeting_id = ?1 AND speaker = ?2";
constexpr std::string_view kSetMeetingNotes = "UPDATE meetings SET summary = ?2, action_items = ?3 WHERE id = ?1";
constexpr std::string_view kDeleteMeeting = "DELETE FROM meetings WHERE id = ?1";

#undef MU_MEETING_COLUMNS

// Fixes the lengths of the longer texts: a change to the wording or the indentation stops the
// build here until the number follows.
static_assert(kMeetingColumns.size() == 153);
static_assert(kAddSegment.size() == 107);
static_assert(kCloseInterrupted.size() == 208);
static_assert(kMeetingSegments.size() == 113);

constexpr std::string_view kLogTarget = "mu_store";

CoreError missing_meeting(std::int64_t id) { return CoreError::store(fmt::format("meeting {} does not exist", id)); }

}  // namespace

std::string_view stored_text(MeetingStatus status) {
  // Any status other than Recording is written as "done".
  return status == MeetingStatus::Recording ? "recording" : "done";
}

Result<std::int64_t> Database::start_meeting(std::string_view title) {
  const std::string trimmed = core::trim_whitespace(title);
  std::lock_guard lock(lock_);
  if (auto started = connection_->run(kStartMeeting, {trimmed}); !started) return fail(started.error());
  // Read under the same lock as the insert: the value belongs to the connection, and another
  // thread's insert would replace it.
  return connection_->last_insert_rowid();
}

Result<void> Database::add_segment(std::int64_t meeting_id, std::uint64_t start_ms,
                                   std::optional<std::string_view> speaker, std::string_view text) {
  std::lock_guard lock(lock_);
  // An absent speaker is bound as NULL, not as an empty text, and a start beyond the signed range
  // as its largest value.
  return done(connection_->run(kAddSegment, {meeting_id, start_ms, speaker, text}));
}

Result<void> Database::finish_meeting(std::int64_t meeting_id, std::uint64_t duration_ms) {
  std::lock_guard lock(lock_);
  // An id without a meeting changes no row and still succeeds.
  return done(connection_->run(kFinishMeeting, {meeting_id, duration_ms}));
}

// Closes all meetings marked 'recording', one in progress included, so call it only while none is
// being recorded.
Result<void> Database::close_interrupted_meetings() {
  std::lock_guard lock(lock_);
  return done(connection_->run(kCloseInterrupted));
}

Result<MeetingRecord> Database::get_meeting(std::int64_t meeting_id) {
  std::lock_guard lock(lock_);
  auto meeting = connection_->query_one(kGetMeeting, {meeting_id}, detail::meeting_from_row);
  if (!meeting) return fail(meeting.error());
  // The query itself worked but found no row; only here does that become a failure.
  if (!*meeting) return fail(missing_meeting(meeting_id));
  return std::move(**meeting);
}

Result<std::vector<MeetingRecord>> Database::list_meetings() {
  std::lock_guard lock(lock_);
  return connection_->query_all(kListMeetings, {}, detail::meeting_from_row);
}

Result<std::vector<MeetingSegment>> Database::meeting_segments(std::int64_t meeting_id) {
  std::lock_guard lock(lock_);
  // A meeting that does not exist gives an empty list, the same as one without segments.
  return connection_->query_all(kMeetingSegments, {meeting_id}, detail::segment_from_row);
}

Result<void> Database::rename_meeting(std::int64_t meeting_id, std::string_view title) {
  const std::string trimmed = core::trim_whitespace(title);
  std::lock_guard lock(lock_);
  return done(connection_->run(kRenameMeeting, {meeting_id, trimmed}));
}

Result<void> Database::rename_speaker(std::int64_t meeting_id, std::string_view old_name, std::string_view new_name) {
  const std::string trimmed = core::trim_whitespace(new_name);
  std::lock_guard lock(lock_);
  // Only the new name is trimmed. The old one must match the stored label exactly, because
  // add_segment stores labels as given. Renaming to a label already used in the meeting merges the
  // two speakers, and a later rename cannot tell them apart.
  return done(connection_->run(kRenameSpeaker, {meeting_id, old_name, trimmed}));
}

Result<void> Database::set_meeting_notes(std::int64_t meeting_id, std::string_view summary,
                                         const std::vector<std::string>& action_items) {
  const std::string items = detail::write_json_list(action_items);
  // The lock is held for the update alone; the list is already turned into text and the result is
  // judged afterwards.
  Result<std::int64_t> changed = [&] {
    std::lock_guard lock(lock_);
    return connection_->run(kSetMeetingNotes, {meeting_id, summary, items});
  }();
  if (!changed) return fail(changed.error());
  // SQLite counts a matched row as changed even when its values stay the same, so 0 means that no
  // meeting has this id.
  if (*changed == 0) return fail(missing_meeting(meeting_id));
  return {};
}

Result<void> Database::delete_meeting(std::int64_t meeting_id) {
  std::lock_guard lock(lock_);
  return done(connection_->run(kDeleteMeeting, {meeting_id}));
}

Result<std::int64_t> Database::open_meeting(std::string_view title) { return start_meeting(title); }

void Database::append_segment(std::int64_t meeting_id, std::uint64_t start_ms, std::optional<std::string> speaker,
                              std::string text) {
  // A view into the speaker parameter, which lives until this call returns.
  const auto label = speaker ? std::optional<std::string_view>(*speaker) : std::nullopt;
  if (auto added = add_segment(meeting_id, start_ms, label, text); !added) {
    core::log::warn(kLogTarget, "could not write a meeting segment", {{"error", added.error().display()}});
  }
}

// If the update fails, the row keeps the status 'recording', and a later
// close_interrupted_meetings can still close it.
void Database::close_meeting(std::int64_t meeting_id, std::uint64_t duration_ms) {
  if (auto finished = finish_meeting(meeting_id, duration_ms); !finished) {
    core::log::warn(kLogTarget, "could not close the meeting", {{"error", finished.error().display()}});
  }
}

}  // namespace mu::store
