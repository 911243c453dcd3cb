/*
 * Checks the notes that are made without a writer, from the single steps up to the whole. Sentence
 * splitting, summary size, sentence scoring, title words, capitalising and action items are each
 * tested alone with small inputs and exact results. The last tests run quick_notes, first on texts
 * too short to give anything, then on a small transcript, and finally from several threads at
 * once. Many expected values depend on exact word counts, so changing a word in an input can
 * change the result.
 */
#include "mu/brief/extractive.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using mu::brief::extractive_summary;
using mu::brief::find_action_items;
using mu::brief::keyword_title;
using mu::brief::split_sentences;
using Texts = std::vector<std::string>;

// A sentence of `words` content words that occur nowhere else.
std::string unique_words(std::size_t id, std::size_t words, std::string_view extra = {}) {
  // The closing "end" word counts too: unique_words(3, 9) holds ten content words, and
  // unique_words(i, 0) holds just one.
  std::string s;
  for (std::size_t w = 0; w < words; ++w) s += fmt::format("w{}x{} ", id, w);
  s += extra;
  return s + "end" + std::to_string(id) + ".";
}

TEST(ExtractiveTest, PatternsAreFixedTexts) {
  // The lengths catch a change anywhere in the pattern that adds or removes a character, which the
  // checks of its start and end would miss.
  EXPECT_EQ(mu::brief::kSentenceBreakPattern.size(), 25u);
  EXPECT_EQ(mu::brief::kActionPattern.size(), 673u);
  // The x flag makes the regex ignore plain white space, so the line breaks are mere layout and a
  // space to be matched is written with a backslash.
  EXPECT_TRUE(mu::brief::kActionPattern.starts_with("(?ix)\n            \\b(action\\ item|"));
  EXPECT_TRUE(mu::brief::kActionPattern.ends_with("\n                     end\\ of\\ (the\\ )?(day|week|month)|next\\ week)\\b"));
}

TEST(ExtractiveTest, SplitSentences) {
  struct Case {
    const char* name;
    std::string text;
    Texts sentences;
  };
  // A sentence needs five words to be kept: "a b c d e" stays, while "No way at all" and "f g h i"
  // have four and go.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"white space", " \n\t\u3000 ", {}},
      {"short sentences are dropped", "Yes. No way at all. Fine then.", {}},
      {"a line break alone separates",
       "we met on monday morning early\nthe team agreed on the plan",
       {"we met on monday morning early.", "the team agreed on the plan."}},
      {"the break gives the mark, the last keeps its own",
       "Did you send the final report? We will send the report tomorrow.",
       {"Did you send the final report?", "We will send the report tomorrow."}},
      {"an ellipsis gives a full stop",
       "We were going to wait for it\u2026 Then the team moved on quickly",
       {"We were going to wait for it.", "Then the team moved on quickly."}},
      {"exclamations",
       "This is really great news everyone!!  And then there were more words",
       {"This is really great news everyone!", "And then there were more words."}},
      {"words are runs of non-space", "a b c d e. f g h i", {"a b c d e."}},
      {"own full-width mark at the end", "\u4e00 \u4e8c \u4e09 \u56db \u4e94\uFF1F",
       {"\u4e00 \u4e8c \u4e09 \u56db \u4e94\uFF1F"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_sentences(c.text), c.sentences) << c.name;
}

// The pairs follow n / 8 rounded down and held between 3 and 8: 31 gives 3, 32 gives 4, 63 gives
// 7, and 500 stops at 8. The lower bound applies even to no sentences at all.
TEST(ExtractiveTest, SummarySize) {
  for (const auto& [n, k] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 3}, {3, 3}, {20, 3}, {31, 3}, {32, 4}, {40, 5}, {63, 7}, {64, 8}, {500, 8}}) {
    EXPECT_EQ(mu::brief::summary_size(n), k) << n;
  }
}

TEST(ExtractiveTest, SummaryTakesAllWhenKIsNotBelowTheCount) {
  const Texts three = {unique_words(0, 2), unique_words(1, 3), unique_words(2, 1)};
  EXPECT_EQ(extractive_summary(three, 3), three);
  EXPECT_EQ(extractive_summary(three, 8), three);
  EXPECT_EQ(extractive_summary({}, 3), Texts{});
}

TEST(ExtractiveTest, SummaryScoresFrequencyPositionAndCues) {
  // Twelve sentences: the first two (i <= 12 / 10) get the position factor.
  Texts s;
  for (std::size_t i = 0; i < 12; ++i) s.push_back(unique_words(i, 0));
  // Shared words raise every sentence that holds them.
  s[5] = "alpha alpha beta gamma delta.";
  s[9] = "alpha beta gamma delta epsilon.";
  // The shared words lift s[5] and s[9]. The third place is between s[0] and s[1], which both have
  // one unique word and the position factor, so the earlier one wins. The result is listed in
  // transcript order.
  EXPECT_EQ(extractive_summary(s, 3), (Texts{s[0], s[5], s[9]}));

  // Equal scores: the earlier sentence wins; two cues count once.
  Texts t;
  for (std::size_t i = 0; i < 12; ++i) t.push_back(unique_words(i, 0));
  t[3] = unique_words(3, 9);                           // sqrt(10)
  t[4] = unique_words(4, 9);                           // sqrt(10)
  // Five content words each, with cues: t[6] holds "issue", t[8] both "decided"
  // and "budget". Counted once, the two tie below the first two and the earlier
  // wins; counted twice, t[8] would come first.
  t[6] = unique_words(6, 3, "issue ");
  // The words "undecided" and "budgetary" contain the cues yet occur in no other sentence, so word
  // frequency gives t[8] no lead over t[6].
  t[8] = unique_words(8, 2, "undecided budgetary ");
  EXPECT_EQ(extractive_summary(t, 3), (Texts{t[3], t[4], t[6]}));
}

TEST(ExtractiveTest, KeywordTitle) {
  struct Case {
    const char* name;
    Texts sentences;
    std::optional<std::string> title;
  };
  // In the count case budget occurs three times and launch, release and zebra twice each. A title
  // takes three words, so byte order decides the tie and zebra is left out. The next case needs
  // case folding beyond ASCII, since its word is seen twice only if both spellings of the first
  // letter count as one.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"words seen once never count", {"alpha beta gamma delta epsilon."}, std::nullopt},
      {"short and stop words never count", {"cat cat cat would would would."}, std::nullopt},
      {"by count, then byte order",
       {"zebra release budget launch.", "launch budget zebra release budget.", "Budget talk here now."},
       "Budget, launch, release"},
      {"one word, capitalised", {"\xC3\xA4rger here.", "More \xC3\x84rger there."}, "\xC3\x84rger"},
      {"two words", {"plan plan road.", "road map."}, "Plan, road"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyword_title(c.sentences), c.title) << c.name;
}

TEST(ExtractiveTest, CapitaliseFirst) {
  // The sharp s becomes two letters, so the text can change length. Its literal is split in two
  // because the "e" would otherwise be read as part of the hex escape.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"hello world", "Hello world"}, {"\xC3\x9F" "e", "SSe"},
           {"\xC3\xA9lan", "\xC3\x89lan"}, {"1abc", "1abc"}, {"Already", "Already"}}) {
    EXPECT_EQ(mu::brief::capitalise_first(in), out) << in;
  }
}

TEST(ExtractiveTest, ActionItems) {
  const Texts sentences = {
      "The weather was nice today overall.",
      "we will send the deck to everyone.",
      "We will send the deck to everyone!!",
      "Let's meet again after the launch.",
      "Could someone please send the figures?",
      "Maria should check the numbers again.",
      "Finish the draft by friday at the latest.",
      "This is the follow-up on the budget.",
  };
  // The two deck sentences differ only in their first letter and end marks, so they give one item.
  // Full stops and exclamation marks are removed, but a question mark stays.
  EXPECT_EQ(find_action_items(sentences), (Texts{"We will send the deck to everyone",
                                                 "Let's meet again after the launch",
                                                 "Could someone please send the figures?",
                                                 "Maria should check the numbers again",
                                                 "Finish the draft by friday at the latest",
                                                 "This is the follow-up on the budget"}));
  Texts twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(fmt::format("We will do task number {} today.", i));
  const Texts items = find_action_items(twelve);
  // Twelve sentences match, but the list stops at ten and keeps the earliest.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front(), "We will do task number 0 today");
  EXPECT_EQ(items.back(), "We will do task number 9 today");
}

TEST(ExtractiveTest, QuickNotesOfEmptyOrShortTextsAreEmpty) {
  // The last text has three sentences, all below five words, so nothing is left to summarise.
  for (std::string text : {"", "   \n ", "Yes. Okay then. See you."}) {
    EXPECT_EQ(mu::brief::quick_notes(text), mu::brief::MeetingNotes{}) << text;
  }
}

TEST(ExtractiveTest, QuickNotesOfATranscript) {
  const std::string transcript =
      "Welcome everyone to the budget meeting today.\n"
      "The budget for the launch is still open.\n"
      "We decided to move the launch to next month.\n"
      "Maria will prepare the budget slides by friday.\n"
      "Thanks everyone for joining.";
  const auto notes = mu::brief::quick_notes(transcript);
  EXPECT_EQ(notes.title, "Budget, launch");
  // The closing thanks has only four words and is dropped. Four sentences remain, and the summary
  // size for that count is 3.
  EXPECT_EQ(notes.summary.size(), 3u);
  EXPECT_EQ(notes.action_items, Texts{"Maria will prepare the budget slides by friday"});
}

TEST(ExtractiveTest, PatternsAreBuiltOnceForConcurrentCallers) {
  const std::string transcript = "We will send the report by friday this week.\nThe team agreed on the plan today.";
  std::vector<mu::brief::MeetingNotes> results(8);
  {
    // The vector already has its full size, so each thread writes to an element of its own that
    // does not move. The jthreads join when this scope ends, before the results are read.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = mu::brief::quick_notes(transcript); });
  }
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0].action_items.size(), 1u);
}

}  // namespace
