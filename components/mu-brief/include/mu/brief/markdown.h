#pragma once
// One meeting as a Markdown document: heading, date and length, the stored
// summary and action items, and the transcript with a time stamp and speaker
// per phrase. Only formats: reads nothing, cannot fail.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mu/store/rows.h"

namespace mu::brief {

// "m:ss" below one hour, "h:mm:ss" from one hour on; the leading number is not
// padded and milliseconds beyond whole seconds are dropped.
std::string clock_text(std::uint64_t ms);

// The document for a meeting and its segments in transcript order; `when` is
// the date text the user interface shows, used as given. Every line ends with
// a line feed.
std::string meeting_markdown(const store::MeetingRecord& meeting, std::span<const store::MeetingSegment> segments,
                             std::string_view when);

}  // namespace mu::brief
