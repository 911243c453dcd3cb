/*
 * Turns a stored meeting and its segments into one Markdown document. The title, the date line and
 * the transcript heading are always written; the summary needs text that is not blank and the
 * action list at least one item. The meeting length and each segment's start share one clock
 * format, and stored text goes in without Markdown escaping.
 */
#include "mu/brief/markdown.h"

#include <fmt/format.h>

#include "mu/core/unicode.h"

namespace mu::brief {

// Parts of a second are cut off, not rounded: 3'723'000 gives 1, 62 % 60 = 2 and 3, so "1:02:03".
std::string clock_text(std::uint64_t ms) {
  constexpr std::uint64_t kHour = 3'600'000;
  const std::uint64_t seconds = ms / 1000 % 60;
  if (ms < kHour) return fmt::format("{}:{:02}", ms / 60'000, seconds);
  return fmt::format("{}:{:02}:{:02}", ms / kHour, ms / 60'000 % 60, seconds);
}

std::string meeting_markdown(const store::MeetingRecord& meeting, std::span<const store::MeetingSegment> segments,
                             std::string_view when) {
  std::string title = core::trim_whitespace(meeting.title);
  if (title.empty()) title = "Meeting";
  std::string out = fmt::format("# {}\n\n*{} \u00B7 {}*\n", title, when, clock_text(meeting.duration_ms));
  if (meeting.summary) {
    const std::string summary = core::trim_whitespace(*meeting.summary);
    if (!summary.empty()) out += fmt::format("\n## Summary\n\n{}\n", summary);
  }
  if (!meeting.action_items.empty()) {
    out += "\n## Action items\n\n";
    for (const std::string& item : meeting.action_items) out += fmt::format("- [ ] {}\n", item);
  }
  out += "\n## Transcript\n\n";
  if (segments.empty()) out += "*No speech was recognised.*\n";
  for (const store::MeetingSegment& s : segments) {
    const std::string speaker = s.speaker ? fmt::format(" {}:", *s.speaker) : std::string();
    out += fmt::format("**[{}]{}** {}\n\n", clock_text(s.start_ms), speaker, s.text);
  }
  return out;
}

}  // namespace mu::brief
