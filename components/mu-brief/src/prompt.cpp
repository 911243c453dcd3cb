/*
 * Gets meeting notes from a writer that accepts only a limited number of bytes at a time. The
 * transcript is cut into parts, each part is sent with the notes prompt, and each answer is parsed
 * into a title, summary points and action items. With exactly one part those notes are the result;
 * otherwise they are laid out as text and sent once more with the combining prompt. Both prompts
 * ask for the same layout, so one tolerant line parser reads every answer.
 */
#include <algorithm>

#include "mu/brief/notes.h"
#include "mu/core/unicode.h"
#include "text_util.h"

namespace mu::brief {

// The headings named here must stay among those that title_value and heading accept, and "- none"
// must stay a text that is_none drops, or parse_notes misreads answers that follow the prompt.
#define MU_NOTES_FORMAT                        \
  "TITLE: <a title of at most eight words>\n" \
  "SUMMARY:\n"                                 \
  "- <key point, one sentence>\n"              \
  "ACTION ITEMS:\n"                            \
  "- <who does what, and by when if said>\n"   \
  "If there are no action items, write \"- none\" under ACTION ITEMS."

const std::string_view kNotesPrompt =
    "You write short, accurate meeting notes. Use only what is in the transcript; never invent names, dates or "
    "decisions. Write in the same language as the transcript. Answer in exactly this format:\n" MU_NOTES_FORMAT;

const std::string_view kCombinePrompt =
    "You combine partial meeting notes into one set of notes. Remove repetition, keep the most important points "
    "(at most eight) and every action item. Write in the same language as the notes. Answer in exactly this "
    "format:\n" MU_NOTES_FORMAT;

#undef MU_NOTES_FORMAT

namespace {

enum class Section { None, Summary, Actions };

bool is_none(std::string_view item) { return equals_ascii_nocase(item, "none") || equals_ascii_nocase(item, "none."); }

// The line's title when it is a title line ("**Title:** \"Plan\""), an empty
// value for a title line without one, none for any other line.
std::optional<std::string> title_value(std::string_view line) {
  // For **Title:** "Plan" the text before the colon is Title and the text after it is ** "Plan",
  // which the last strip reduces to Plan.
  const std::string_view rest = strip_leading(line, "#* ");
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!equals_ascii_nocase(strip_trailing(rest.substr(0, colon), "*"), "title")) return std::nullopt;
  const std::string value = core::trim_whitespace(rest.substr(colon + 1));
  return std::string(strip_trailing(strip_leading(value, "\"* "), "\"* "));
}

// The whole line has to be the heading: "**ACTION ITEMS:**" becomes "action items" and matches,
// while "Summary: we agreed" does not and stays an item.
std::optional<Section> heading(std::string_view line) {
  const std::string lower = core::to_lower(line);
  const std::string_view key = strip_trailing(strip_leading(lower, "#* "), "*: ");
  if (key == "summary" || key == "key points") return Section::Summary;
  if (key == "action items" || key == "actions" || key == "to-do") return Section::Actions;
  return std::nullopt;
}

// The item without its list marker ("- ", "* ", "• ", "1. ", "2) ", "- [ ] ").
std::string item_text(std::string_view line) {
  std::string_view rest = line;
  // Markers can be stacked, so stripping repeats until none is left: "  **- Eight" gives "Eight".
  for (;;) {
    if (!rest.empty() && (rest[0] == ' ' || rest[0] == '*' || rest[0] == '-')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\xE2\x80\xA2") || rest.starts_with("\xE2\x80\x93")) {  // "•", "–"
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // "3.5% growth" is a number, not the list marker "3."
  const bool numbered = digits > 0 && digits < rest.size() &&
                        (rest[digits] == ')' ||
                         (rest[digits] == '.' && !(digits + 1 < rest.size() && rest[digits + 1] >= '0' &&
                                                   rest[digits + 1] <= '9')));
  if (numbered) return core::trim_whitespace(rest.substr(digits + 1));
  std::string trimmed = core::trim_whitespace(rest);
  std::string_view unchecked = trimmed;
  while (unchecked.starts_with("[ ]")) unchecked.remove_prefix(3);
  return core::trim_whitespace(unchecked);
}

}  // namespace

// Sentences are packed greedily, and each keeps its end mark; a space after the mark opens the
// next piece. Apart from parts dropped as blank, no text is lost.
std::vector<std::string> split_transcript(std::string_view text, std::size_t max_bytes) {
  const std::size_t limit = std::max(max_bytes, kMinPartBytes);
  std::vector<std::string> parts;
  std::string current;
  // A part of only white space would ask the writer about nothing.
  auto close = [&] {
    // The clear is needed in both cases: it throws away a blank part, and it gives a moved-from
    // string a known state.
    if (!is_blank(current)) parts.push_back(std::move(current));
    current.clear();
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t mark = text.find_first_of(".!?\n", start);
    const std::size_t end = mark == std::string_view::npos ? text.size() : mark + 1;
    const std::string_view piece = text.substr(start, end - start);
    start = end;
    // An oversized piece also closes the current part here, so it starts in a fresh one.
    if (!current.empty() && current.size() + piece.size() > limit) close();
    if (piece.size() <= limit) {
      current += piece;
      continue;
    }
    // Cutting goes by whole characters so that no UTF-8 sequence is split. The tail stays in
    // current, and later sentences can join it: with a limit of 200, a 451-byte sentence leaves 51
    // bytes open.
    for (std::size_t pos = 0; pos < piece.size();) {
      std::size_t next = pos;
      core::decode_utf8(piece, next);
      if (current.size() + (next - pos) > limit) close();
      current.append(piece.substr(pos, next - pos));
      pos = next;
    }
  }
  close();
  return parts;
}

MeetingNotes parse_notes(std::string_view answer) {
  MeetingNotes notes;
  std::vector<std::string> loose;
  Section section = Section::None;
  for (std::string_view raw : split_lines(answer)) {
    const std::string line = core::trim_whitespace(raw);
    if (line.empty()) continue;
    // Titles are tested first, then headings, and only the remaining lines become items. A title
    // line leaves the open section unchanged.
    if (auto title = title_value(line)) {
      if (!title->empty()) notes.title = std::move(*title);
      continue;
    }
    if (auto opened = heading(line)) {
      section = *opened;
      continue;
    }
    std::string item = item_text(line);
    if (item.empty() || is_none(item)) continue;
    switch (section) {
      case Section::Summary:
        notes.summary.push_back(std::move(item));
        break;
      case Section::Actions:
        notes.action_items.push_back(std::move(item));
        break;
      case Section::None:
        loose.push_back(std::move(item));
        break;
    }
  }
  // Items found before any heading count only when neither section got one, as in an answer made
  // of bare bullets.
  if (notes.summary.empty() && notes.action_items.empty()) notes.summary = std::move(loose);
  return notes;
}

std::string bullet_lines(std::span<const std::string> items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += '\n';
    out += "- ";
    out += item;
  }
  return out;
}

// Makes one request per part, plus a combining request unless there is exactly one part. A blank
// transcript has no parts and therefore sends only the combining request, with empty text. The
// first error ends the call and drops the notes gathered so far.
core::Result<MeetingNotes> write_meeting_notes(core::Writer& writer, std::string_view transcript) {
  const std::vector<std::string> parts = split_transcript(transcript, writer.max_input_bytes());
  std::vector<MeetingNotes> partial;
  for (const std::string& part : parts) {
    auto answer = writer.generate(kNotesPrompt, "Transcript:\n" + part, kNotesAnswerTokens);
    if (!answer) return std::unexpected(answer.error());
    partial.push_back(parse_notes(*answer));
  }
  if (partial.size() == 1) return std::move(partial[0]);

  std::string combined;
  for (std::size_t i = 0; i < partial.size(); ++i) {
    if (i > 0) combined += "\n\n";
    // Part titles are left out, so the final title comes from the combining answer alone.
    combined += "Part " + std::to_string(i + 1) + ":\nSUMMARY:\n" + bullet_lines(partial[i].summary) +
                "\nACTION ITEMS:\n" + bullet_lines(partial[i].action_items);
  }
  auto answer = writer.generate(kCombinePrompt, combined, kNotesAnswerTokens);
  if (!answer) return std::unexpected(answer.error());
  return parse_notes(*answer);
}

}  // namespace mu::brief
