/*
 * Compares whole generated documents with exact expected text, so that every blank line and space
 * counts. A helper builds a meeting with only a title and a length; the tests add a summary,
 * action items and segments where they need them. The clock format is tested alone first because
 * it appears in both the date line and each segment.
 */
#include "mu/brief/markdown.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using mu::brief::meeting_markdown;
using mu::store::MeetingRecord;
using mu::store::MeetingSegment;

MeetingRecord meeting(std::string title, std::uint64_t duration_ms) {
  MeetingRecord m;
  m.title = std::move(title);
  m.duration_ms = duration_ms;
  return m;
}

TEST(MarkdownTest, ClockText) {
  // The values 3'599'999 and 3'600'000 sit on either side of the change to the form with hours.
  for (const auto& [ms, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0:00"}, {999, "0:00"}, {5'000, "0:05"}, {760'000, "12:40"}, {3'599'999, "59:59"},
           {3'600'000, "1:00:00"}, {3'723'000, "1:02:03"}, {36'000'000, "10:00:00"}}) {
    EXPECT_EQ(mu::brief::clock_text(ms), text) << ms;
  }
}

TEST(MarkdownTest, WorkedExample) {
  const std::vector<MeetingSegment> segments = {{4'200, "You", "Morning, all."}};
  EXPECT_EQ(meeting_markdown(meeting("Standup", 95'000), segments, "3 March 2025"),
            "# Standup\n"
            "\n"
            "*3 March 2025 \u00B7 1:35*\n"
            "\n"
            "## Transcript\n"
            "\n"
            "**[0:04] You:** Morning, all.\n"
            "\n");
}

TEST(MarkdownTest, WholeDocument) {
  MeetingRecord m = meeting("  Budget review ", 3'723'000);
  m.summary = "\n - Costs rose\n - Plan agreed  \n";
  m.action_items = {"Ana sends the deck", " spaced item "};
  const std::vector<MeetingSegment> segments = {
      {0, "You", "Hello."}, {61'000, std::nullopt, "No speaker."}, {3'723'000, "", "Empty speaker."}};
  // The summary is trimmed only at its ends, so the second bullet keeps its leading space, and
  // action items are not trimmed. An empty speaker still counts as present and leaves a lone
  // colon, unlike a missing one.
  EXPECT_EQ(meeting_markdown(m, segments, "today"),
            "# Budget review\n\n*today \u00B7 1:02:03*\n"
            "\n## Summary\n\n- Costs rose\n - Plan agreed\n"
            "\n## Action items\n\n- [ ] Ana sends the deck\n- [ ]  spaced item \n"
            "\n## Transcript\n\n"
            "**[0:00] You:** Hello.\n\n"
            "**[1:01]** No speaker.\n\n"
            "**[1:02:03] :** Empty speaker.\n\n");
}

TEST(MarkdownTest, EmptyPartsAreLeftOut) {
  MeetingRecord m = meeting("   ", 3'600'000);
  m.summary = " \n\t ";
  EXPECT_EQ(meeting_markdown(m, {}, "when"),
            "# Meeting\n\n*when \u00B7 1:00:00*\n\n## Transcript\n\n*No speech was recognised.*\n");
}

}  // namespace
