// Meetings with their segments, and the meeting sink.

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mu/core/testing/log_capture.h"
#include "mu/store/sinks.h"
#include "store_fixture.h"

namespace mu::store::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Follows meetings from start to deletion, both through the Database calls and through the sink
// made by meeting_sink. The sink's append and close calls return nothing to check, so the tests
// read their failures from captured log records, while direct calls are checked with ok() or
// error_of(). The raw connection plays two parts: it inspects what was really stored, and it
// plants triggers, times and malformed values that the normal calls would not produce. Many raw
// statements have no WHERE clause and so rely on the table holding just the rows of that test.
std::vector<std::int64_t> ids(const std::vector<MeetingRecord>& meetings) {
  std::vector<std::int64_t> out;
  for (const auto& m : meetings) out.push_back(m.id);
  return out;
}

TEST_F(StoreTest, MeetingLifeThroughTheSink) {
  auto sink = meeting_sink(db);
  const std::int64_t id = ok(sink->open_meeting("  Weekly sync \n"));
  sink->append_segment(id, 0, "You", "Hello");
  sink->append_segment(id, 4200, "Speaker 1", "Hi there");
  // It shares start 4200 with the segment before it, so the expected order below can hold only if
  // equal starts are listed in the order they were added.
  sink->append_segment(id, 4200, std::nullopt, "same start, added later");

  const MeetingRecord open = ok(db->get_meeting(id));
  EXPECT_EQ(open.title, "Weekly sync");
  EXPECT_EQ(open.status, MeetingStatus::Recording);
  EXPECT_EQ(open.duration_ms, 0u);
  EXPECT_EQ(open.segments, 3u);
  EXPECT_EQ(open.summary, std::nullopt);
  EXPECT_TRUE(open.action_items.empty());

  sink->close_meeting(id, 61000);
  const MeetingRecord done = ok(db->get_meeting(id));
  EXPECT_EQ(done.status, MeetingStatus::Done);
  EXPECT_EQ(done.duration_ms, 61000u);
  // The raw connection sees only committed data, so this also shows that the close was written to
  // the file, and in which spelling.
  EXPECT_EQ(raw->text("SELECT status FROM meetings"), "done");
  EXPECT_THAT(ok(db->meeting_segments(id)),
              ElementsAre(MeetingSegment{0, "You", "Hello"}, MeetingSegment{4200, "Speaker 1", "Hi there"},
                          MeetingSegment{4200, std::nullopt, "same start, added later"}));
}

TEST_F(StoreTest, TitleOfOnlySpacesIsStoredEmpty) {
  EXPECT_EQ(ok(db->get_meeting(ok(db->start_meeting("   ")))).title, "");
}

TEST_F(StoreTest, MeetingSinkLogsFailedWritesAndGoesOn) {
  auto sink = meeting_sink(db);
  core::testing::LogCapture logs;
  // No meeting 404 exists, so the foreign key refuses the row. The call has no result to return;
  // the log record is the one trace of the failure.
  sink->append_segment(404, 0, "You", "nobody stores this");
  // The trigger blocks updates but not inserts: start_meeting below still works, and the closing
  // write is the one that fails.
  raw->exec("CREATE TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are frozen'); END");
  sink->close_meeting(ok(db->start_meeting("m")), 1000);

  auto segment = logs.find("could not write a meeting segment", "mu_store");
  ASSERT_EQ(segment.size(), 1u);
  EXPECT_EQ(segment[0].level, core::log::Level::Warn);
  // The sink logs the error with a "storage problem: " prefix, whereas error_of() yields the bare
  // message of the same kind of failure.
  EXPECT_EQ(segment[0].field_text("error"), "storage problem: FOREIGN KEY constraint failed");
  auto close = logs.find("could not close the meeting", "mu_store");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].field_text("error"), "storage problem: meetings are frozen");
  EXPECT_EQ(raw->count("meeting_segments"), 0);
}

TEST_F(StoreTest, ListsLatestStartFirstThenHighestId) {
  EXPECT_TRUE(ok(db->list_meetings()).empty());
  for (int i = 0; i < 4; ++i) ok(db->start_meeting("m"));
  // Meeting 1 starts at 300, 2 at 100, and 3 and 4 both at 200. Latest first gives 1, then the tie
  // with the higher id first (4, 3), then 2.
  raw->exec("UPDATE meetings SET started_at = CASE id WHEN 1 THEN 300 WHEN 2 THEN 100 ELSE 200 END");
  EXPECT_THAT(ids(ok(db->list_meetings())), ElementsAre(1, 4, 3, 2));
}

TEST_F(StoreTest, InterruptedMeetingsCloseAtTheirLastSegment) {
  const std::int64_t with_segments = ok(db->start_meeting("a"));
  // The largest start is deliberately not the last one added: the expected duration is 12000, not
  // 5000.
  for (std::uint64_t start : {0u, 12000u, 5000u}) ok(db->add_segment(with_segments, start, "You", "x"));
  const std::int64_t without = ok(db->start_meeting("b"));
  const std::int64_t finished = ok(db->start_meeting("c"));
  ok(db->add_segment(finished, 9000, "You", "x"));
  ok(db->finish_meeting(finished, 30000));

  ok(db->close_interrupted_meetings());
  const auto get = [&](std::int64_t id) { return ok(db->get_meeting(id)); };
  EXPECT_EQ(get(with_segments).status, MeetingStatus::Done);
  EXPECT_EQ(get(with_segments).duration_ms, 12000u);
  EXPECT_EQ(get(without).status, MeetingStatus::Done);
  EXPECT_EQ(get(without).duration_ms, 0u);
  // A meeting already finished keeps its own duration of 30000; it is not pulled back to its last
  // segment at 9000.
  EXPECT_EQ(get(finished).duration_ms, 30000u);
}

TEST_F(StoreTest, RenameSpeakerMatchesExactlyWithinOneMeeting) {
  const std::int64_t a = ok(db->start_meeting("a"));
  const std::int64_t b = ok(db->start_meeting("b"));
  ok(db->add_segment(a, 0, "Speaker 1", "one"));
  ok(db->add_segment(a, 1, "speaker 1", "case differs"));
  ok(db->add_segment(a, 2, std::nullopt, "no label"));
  ok(db->add_segment(b, 0, "Speaker 1", "other meeting"));

  ok(db->rename_speaker(a, "Speaker 1", "  Dana "));
  // A label that no segment carries is not an error; the call succeeds and changes nothing.
  ok(db->rename_speaker(a, "Nobody", "X"));
  EXPECT_THAT(ok(db->meeting_segments(a)),
              ElementsAre(MeetingSegment{0, "Dana", "one"}, MeetingSegment{1, "speaker 1", "case differs"},
                          MeetingSegment{2, std::nullopt, "no label"}));
  EXPECT_EQ(ok(db->meeting_segments(b))[0].speaker, "Speaker 1");
}

TEST_F(StoreTest, NotesAreStoredAsCompactJson) {
  const std::int64_t id = ok(db->start_meeting("m"));
  struct Case {
    std::vector<std::string> items;
    const char* stored;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"a", "b"}, "[\"a\",\"b\"]"},
      {{"caf\u00e9 \"quoted\"", "line\nbreak\\"}, "[\"caf\u00e9 \\\"quoted\\\"\",\"line\\nbreak\\\\\"]"},
  };
  for (const auto& c : cases) {
    ok(db->set_meeting_notes(id, "- point", c.items));
    EXPECT_EQ(raw->text("SELECT action_items FROM meetings"), c.stored);
    const MeetingRecord meeting = ok(db->get_meeting(id));
    EXPECT_EQ(meeting.summary, "- point");
    EXPECT_EQ(meeting.action_items, c.items);
  }
  // The first meeting of a fresh database has id 1, so id + 1 is the 2 in the message.
  EXPECT_EQ(error_of(db->set_meeting_notes(id + 1, "s", {})), "meeting 2 does not exist");
}

TEST_F(StoreTest, StoredMeetingValuesReadWithTolerance) {
  struct Case {
    const char* status;
    const char* action_items;
    std::int64_t duration_ms;
    MeetingStatus read_status;
    std::vector<std::string> read_items;
    std::uint64_t read_duration;
  };
  // A status other than the exact text "recording" reads as Done, even "Recording". Action items
  // are taken whole or not at all: one null beside "a", or characters after the array, gives an
  // empty list. A negative duration reads as 0.
  const Case cases[] = {
      {"recording", " [\"a\", \"b\"]\n\t", 5, MeetingStatus::Recording, {"a", "b"}, 5},
      {"Recording", "[1, 2]", -1, MeetingStatus::Done, {}, 0},
      {"finished", "not json", 7, MeetingStatus::Done, {}, 7},
      {"done", "[\"a\"] x", 0, MeetingStatus::Done, {}, 0},
      {"done", "[\"a\", null]", 0, MeetingStatus::Done, {}, 0},
      {"done", "{\"a\": \"b\"}", 0, MeetingStatus::Done, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action_items);
    // The UPDATE below touches every row and at(0) expects this pass's meeting, so earlier
    // meetings must be gone first.
    ok(db->wipe_all());
    const std::int64_t id = ok(db->start_meeting("m"));
    raw->exec(std::string("UPDATE meetings SET status = '") + c.status + "', action_items = '" + c.action_items +
              "', duration_ms = " + std::to_string(c.duration_ms));
    const MeetingRecord meeting = ok(db->get_meeting(id));
    EXPECT_EQ(meeting.status, c.read_status);
    EXPECT_EQ(meeting.action_items, c.read_items);
    EXPECT_EQ(meeting.duration_ms, c.read_duration);
    // The list and the single lookup must apply the same tolerance, or one meeting would look
    // different in the two places.
    EXPECT_EQ(ok(db->list_meetings()).at(0), meeting);
  }
}

TEST_F(StoreTest, SegmentStartsSaturateAndNeverReadNegative) {
  const std::int64_t id = ok(db->start_meeting("m"));
  ok(db->add_segment(id, std::numeric_limits<std::uint64_t>::max(), "You", "late"));
  // SQLite integers are signed 64-bit, so a larger start is stored as the highest signed value
  // instead of wrapping to a negative one.
  EXPECT_EQ(raw->integer("SELECT start_ms FROM meeting_segments"), std::numeric_limits<std::int64_t>::max());
  raw->exec("UPDATE meeting_segments SET start_ms = -40");
  // A plain conversion of -40 to unsigned would give 18446744073709551576; the reader gives 0
  // instead.
  EXPECT_EQ(ok(db->meeting_segments(id)).at(0).start_ms, 0u);
  // Tolerance ends at the column type: a blob where text belongs fails the whole list, not just
  // its row.
  raw->exec("UPDATE meeting_segments SET speaker = x'01'");
  EXPECT_THAT(error_of(db->meeting_segments(id)), ::testing::HasSubstr("holds a blob, not text"));
}

TEST_F(StoreTest, MissingMeetings) {
  EXPECT_EQ(error_of(db->get_meeting(9)), "meeting 9 does not exist");
  // Renaming, finishing and deleting an unknown meeting succeed without effect. Reading it and
  // adding a segment to it fail, the latter through the foreign key.
  ok(db->rename_meeting(9, "t"));
  ok(db->finish_meeting(9, 10));
  ok(db->delete_meeting(9));
  EXPECT_TRUE(ok(db->meeting_segments(9)).empty());
  EXPECT_EQ(error_of(db->add_segment(9, 0, std::nullopt, "x")), "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, RenameAndDelete) {
  const std::int64_t id = ok(db->start_meeting("old"));
  const std::int64_t other = ok(db->start_meeting("other"));
  ok(db->add_segment(id, 0, "You", "x"));
  ok(db->add_segment(other, 0, "You", "y"));
  ok(db->rename_meeting(id, "\tnew title "));
  EXPECT_EQ(ok(db->get_meeting(id)).title, "new title");

  ok(db->delete_meeting(id));
  EXPECT_EQ(error_of(db->get_meeting(id)), "meeting 1 does not exist");
  EXPECT_TRUE(ok(db->meeting_segments(id)).empty());
  // The one row left belongs to the other meeting, so the deletion took its own segments and no
  // more.
  EXPECT_EQ(raw->count("meeting_segments"), 1);
}

}  // namespace
}  // namespace mu::store::testing
