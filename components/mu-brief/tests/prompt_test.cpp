/*
 * Tests the path from transcript to notes with a scripted writer in place of a model. Splitting
 * and answer parsing are covered by tables of inputs and exact results. The later tests run
 * write_meeting_notes and check both the notes returned and the recorded requests, which show how
 * many were sent, in what order and with which text. Scripted answers are used up in request
 * order, with the combining answer last, so a script must match the number of parts its transcript
 * gives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mu/brief/notes.h"
#include "mu/brief/testing/scripted_writer.h"

namespace {

using mu::brief::MeetingNotes;
using mu::brief::parse_notes;
using mu::brief::split_transcript;
using mu::brief::testing::ScriptedWriter;
using mu::brief::testing::WriterRequest;
using mu::core::CoreError;

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PromptTest, PromptsAreFixedTexts) {
  // The lengths catch an added or lost character in the middle of a prompt, where the checks of
  // its start and end do not look.
  EXPECT_EQ(mu::brief::kNotesPrompt.size(), 388u);
  EXPECT_EQ(mu::brief::kCombinePrompt.size(), 412u);
  EXPECT_TRUE(mu::brief::kNotesPrompt.starts_with("You write short, accurate meeting notes."));
  EXPECT_TRUE(mu::brief::kCombinePrompt.starts_with("You combine partial meeting notes into one set of notes."));
  for (std::string_view prompt : {mu::brief::kNotesPrompt, mu::brief::kCombinePrompt}) {
    EXPECT_TRUE(prompt.ends_with(":\nTITLE: <a title of at most eight words>\nSUMMARY:\n- <key point, one sentence>\n"
                                 "ACTION ITEMS:\n- <who does what, and by when if said>\n"
                                 "If there are no action items, write \"- none\" under ACTION ITEMS."));
  }
}

TEST(PromptTest, BulletLines) {
  EXPECT_EQ(mu::brief::bullet_lines({}), "");
  const std::vector<std::string> items = {"one", "two"};
  EXPECT_EQ(mu::brief::bullet_lines(items), "- one\n- two");
}

TEST(PromptTest, SplitTranscript) {
  // Each block is one sentence of 150 bytes including its full stop, so one fits the smallest
  // limit of 200 and two together need 300.
  const std::string x150 = rep("x", 149) + ".";
  const std::string y150 = rep("y", 149) + ".";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::vector<std::string> parts;
  };
  // Traces for a limit of 200: "a" and 99 two-byte characters make 199 bytes, and one more would
  // make 201, so the cut comes early. Of the 300 spaces, the first 200 fill a blank part that is
  // dropped, and the other 100 join the last sentence. Each of the 600 line feeds is a piece of
  // its own: 194 fill up the first part, two blank parts of 200 vanish, and 6 remain.
  const std::vector<Case> cases = {
      {"empty", "", 5000, {}},
      {"only white space", " \n\t \n", 5000, {}},
      {"short text is one part", "Hello there. How are you?", 5000, {"Hello there. How are you?"}},
      {"white space after the last sentence stays", "One. Two.  \n ", 5000, {"One. Two.  \n "}},
      {"limit is at least 200", x150 + y150, 50, {x150, y150}},
      {"a larger limit holds both", x150 + y150, 300, {x150 + y150}},
      {"a sentence longer than the limit is cut",
       rep("a", 450) + ". Next.",
       200,
       {rep("a", 200), rep("a", 200), rep("a", 50) + ". Next."}},
      {"no character is split", "a" + rep("\xC3\xA9", 150) + ".", 200,
       {"a" + rep("\xC3\xA9", 99), rep("\xC3\xA9", 51) + "."}},
      {"a blank run in the middle is left out", x150 + rep(" ", 300) + "\n" + "Bye.", 200,
       {x150, rep(" ", 100) + "\nBye."}},
      {"blank lines past the limit make no part", "Hello." + rep("\n", 600) + "Bye.", 200,
       {"Hello." + rep("\n", 194), rep("\n", 6) + "Bye."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_transcript(c.text, c.max_bytes), c.parts) << c.name;
  }
}

TEST(PromptTest, ParseNotes) {
  struct Case {
    const char* name;
    std::string answer;
    MeetingNotes notes;
  };
  // The line "7." is a list marker with nothing after it, so it gives no item, while "2.5 stays"
  // keeps its number because a digit follows the point. In "- none yet" the extra word makes it a
  // real item, as only the bare word is dropped.
  const std::vector<Case> cases = {
      {"the asked format",
       "TITLE: Budget review\nSUMMARY:\n- Costs rose\n- Plan agreed\nACTION ITEMS:\n- Ana sends the deck by Friday\n",
       {"Budget review", {"Costs rose", "Plan agreed"}, {"Ana sends the deck by Friday"}}},
      {"bold title in quotes", "**Title:** \"Q3 plan\"\n- point", {"Q3 plan", {"point"}, {}}},
      {"markdown title", "## Title: Weekly sync", {"Weekly sync", {}, {}}},
      {"empty title keeps the earlier one", "TITLE: First\nTitle:\nTITLE: \"\"", {"First", {}, {}}},
      {"a later title replaces", "Title: A\ntitle: B", {"B", {}, {}}},
      {"headings in every dress",
       "Key Points\n- d\n## Action Items:\n- a\n**ACTION ITEMS:**\n- b\nto-do:\n- c\nActions\n- e\n**Summary**\n- f",
       {std::nullopt, {"d", "f"}, {"a", "b", "c", "e"}}},
      {"list markers",
       "SUMMARY:\n1) One\n2. Two\n- [ ] Three\n\xE2\x80\xA2 Four\n\xE2\x80\x93 Five\n* Six\n- [ ][ ]Seven\n  **- Eight",
       {std::nullopt, {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"}, {}}},
      {"a decimal number is not a marker",
       "SUMMARY:\n- 3.5% growth in sales\n12. Twelfth\n2.5 stays\n7.",
       {std::nullopt, {"3.5% growth in sales", "Twelfth", "2.5 stays"}, {}}},
      {"none is no item", "ACTION ITEMS:\n- none\n- None.\nNONE\n- none yet", {std::nullopt, {}, {"none yet"}}},
      {"bullets without headings are the summary", "- one\n- two", {std::nullopt, {"one", "two"}, {}}},
      {"loose items go when a section has items", "- loose\nACTION ITEMS:\n- kept", {std::nullopt, {}, {"kept"}}},
      {"a heading word with text is an item", "Summary: we agreed on a plan",
       {std::nullopt, {"Summary: we agreed on a plan"}, {}}},
      {"carriage returns", "SUMMARY:\r\n- a\r\n\r\nACTION ITEMS:\r\n- b", {std::nullopt, {"a"}, {"b"}}},
      {"nothing usable", "\n  \n- \n***\n", {}},
      {"empty", "", {}},
  };
  // Comparing field by field makes a failure show which part of the notes differs.
  for (const Case& c : cases) {
    const MeetingNotes got = parse_notes(c.answer);
    EXPECT_EQ(got.title, c.notes.title) << c.name;
    EXPECT_EQ(got.summary, c.notes.summary) << c.name;
    EXPECT_EQ(got.action_items, c.notes.action_items) << c.name;
  }
}

TEST(PromptTest, OnePartIsOneRequest) {
  ScriptedWriter writer(5000, {std::string("TITLE: Sync\nSUMMARY:\n- a\nACTION ITEMS:\n- none")});
  auto notes = mu::brief::write_meeting_notes(writer, "We met. We talked.");
  ASSERT_TRUE(notes);
  // The "- none" line leaves the action list empty and does not become an item.
  EXPECT_EQ(*notes, (MeetingNotes{"Sync", {"a"}, {}}));
  ASSERT_EQ(writer.requests().size(), 1u);
  EXPECT_EQ(writer.requests()[0],
            (WriterRequest{std::string(mu::brief::kNotesPrompt), "Transcript:\nWe met. We talked.", 500}));
}

TEST(PromptTest, SeveralPartsAreCombined) {
  // Any two of these sentences exceed the limit of 200, so each becomes a part, and three parts
  // plus the combining call make four requests.
  const std::string first = rep("a", 149) + ".", second = rep("b", 149) + ".", third = rep("c", 149) + ".";
  ScriptedWriter writer(200, {std::string("TITLE: One\nSUMMARY:\n- s1\nACTION ITEMS:\n- a1\n- a2"),
                              std::string("SUMMARY:\n- s2\n- s3\nACTION ITEMS:\n- none"),
                              std::string("- s4"),
                              std::string("TITLE: All\nSUMMARY:\n- all\nACTION ITEMS:\n- a1")});
  auto notes = mu::brief::write_meeting_notes(writer, first + second + third);
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, (MeetingNotes{"All", {"all"}, {"a1"}}));
  const auto& requests = writer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].user, "Transcript:\n" + second);
  // The third answer has no headings, yet its point appears under SUMMARY. Part 2 has no action
  // items, so its heading is followed by three line feeds: its own and the two between parts. The
  // title "One" is not passed on.
  EXPECT_EQ(requests[3], (WriterRequest{std::string(mu::brief::kCombinePrompt),
                                        "Part 1:\nSUMMARY:\n- s1\nACTION ITEMS:\n- a1\n- a2\n\n"
                                        "Part 2:\nSUMMARY:\n- s2\n- s3\nACTION ITEMS:\n\n\n"
                                        "Part 3:\nSUMMARY:\n- s4\nACTION ITEMS:\n",
                                        500}));
}

TEST(PromptTest, EmptyTranscriptOnlyCombines) {
  // No part request is sent, so the single scripted answer goes to the combining call.
  ScriptedWriter writer(5000, {std::string("- nothing")});
  auto notes = mu::brief::write_meeting_notes(writer, "");
  ASSERT_TRUE(notes);
  ASSERT_EQ(writer.requests().size(), 1u);
  EXPECT_EQ(writer.requests()[0], (WriterRequest{std::string(mu::brief::kCombinePrompt), "", 500}));
}

TEST(PromptTest, FirstWriterErrorEndsTheCall) {
  const std::string text = rep(rep("a", 149) + ".", 3);
  ScriptedWriter fails_second(200, {std::string("- one"), mu::core::fail(CoreError::transcription("busy"))});
  EXPECT_EQ(mu::brief::write_meeting_notes(fails_second, text).error(), CoreError::transcription("busy"));
  // The third part is never asked for once the second has failed.
  EXPECT_EQ(fails_second.requests().size(), 2u);

  // All three parts succeed here, so the error comes from the fourth request, the combining one,
  // and the partial notes are not returned in its place.
  ScriptedWriter fails_combining(200, {std::string("- one"), std::string("- two"), std::string("- three"),
                                       mu::core::fail(CoreError::model("gone"))});
  EXPECT_EQ(mu::brief::write_meeting_notes(fails_combining, text).error(), CoreError::model("gone"));
  EXPECT_EQ(fails_combining.requests().size(), 4u);
}

}  // namespace
