#pragma once
// Meeting notes asked of a writer (the online service or the on-device model):
// a long transcript is cut into parts of the writer's size, each part is
// written up, the partial notes are combined with one more request, and every
// free-text answer is read back into a MeetingNotes record.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/error.h"
#include "mu/core/ports.h"

namespace mu::brief {

// The notes of one meeting. Every text is trimmed and non-empty, and none is
// "none" or "none." in any letter case.
struct MeetingNotes {
  std::optional<std::string> title;       // absent when the answer named none
  std::vector<std::string> summary;       // key points, in answer order
  std::vector<std::string> action_items;  // in answer order

  bool operator==(const MeetingNotes&) const = default;
};

// The system text of every part request (388 bytes) and of the combining
// request (412 bytes).
extern const std::string_view kNotesPrompt;
extern const std::string_view kCombinePrompt;

// The answer limit of every request.
inline constexpr std::size_t kNotesAnswerTokens = 500;
// split_transcript never cuts parts smaller than this.
inline constexpr std::size_t kMinPartBytes = 200;

// One request per transcript part ("Transcript:\n" and the part), then, unless
// there is exactly one part, one combining request over the numbered partial
// notes (an empty transcript makes only the combining request, with an empty
// text). The first writer error ends the call and is returned unchanged.
core::Result<MeetingNotes> write_meeting_notes(core::Writer& writer, std::string_view transcript);

// Cuts the text into parts of at most max(max_bytes, 200) bytes, at sentence
// ends (".", "!", "?", line feed) where it can and at character boundaries
// where a sentence is longer than that. A part that holds only white space is
// left out, wherever it falls.
std::vector<std::string> split_transcript(std::string_view text, std::size_t max_bytes);

// Reads a writer's answer: "TITLE:" lines, the SUMMARY / KEY POINTS and
// ACTION ITEMS / ACTIONS / TO-DO headings (in Markdown, bold or capitals, with
// or without a colon) and list items with their markers removed. Lines before
// any heading become the summary when no section has items. Never fails.
MeetingNotes parse_notes(std::string_view answer);

// "- " before each item, joined by line feeds, no line feed at the end; an
// empty list gives "".
std::string bullet_lines(std::span<const std::string> items);

}  // namespace mu::brief
