/*
 * Checks the text rules from a single phrase up to the object that is shared between threads.
 * compile_rule turns a heard phrase into a pattern, or into nothing when no pattern can be made,
 * and apply_rules rewrites an input with one such rule. Whole lists of dictionary entries and
 * snippets then go through SharedTextRules, whose result also includes the general clean-up of the
 * text. The last tests hold one object through two pointers and swap its rules, first between two
 * cleanings and then from a second thread during them.
 */
#include "mu/text/rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mu/text/clean.h"

namespace mu::text {
namespace {

using mu::core::DictionaryEntry;
using mu::core::Snippet;

// The words of the phrase are escaped one by one and joined by \s+, so they match across a run of
// white space of any length. The pattern text itself is compared, so a different way of escaping
// fails here even if it matches the same inputs.
TEST(CompileRule, EscapedWordsJoinedByWhiteSpace) {
  auto rule = compile_rule(" open \t ai\n", "  OpenAI  ");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->pattern.pattern(), R"((?i)open\s+ai)");
  EXPECT_EQ(rule->replacement, "  OpenAI  ");  // not trimmed
  EXPECT_EQ(compile_rule("AT&T ~x (b)+", "")->pattern.pattern(), R"((?i)AT\&T\s+\~x\s+\(b\)\+)");

  // Without words the pattern would be empty and match at every position, so no rule is made. The
  // ideographic space U+3000 counts as white space too.
  EXPECT_FALSE(compile_rule("", "x"));
  EXPECT_FALSE(compile_rule(" \t\u3000\n", "x"));
  // Beyond the engine's pattern size limit.
  EXPECT_FALSE(compile_rule(std::string(200'000, 'a'), "x"));
}

struct ApplyCase {
  std::string phrase;
  std::string replacement;
  RuleKind kind;
  std::string input;
  std::string expected;
};

constexpr RuleKind kDict = RuleKind::Dictionary;
constexpr RuleKind kSnip = RuleKind::Snippet;

// In the last row the first full stop matches and, as only punctuation follows, the snippet takes
// the second one with it. Nothing is left for another match, so "x .." becomes "x !" and not "x
// !!". In "My sig. See you" words follow, so the full stop stays.
TEST(ApplyRules, Table) {
  const std::vector<ApplyCase> cases = {
      // Case and white space inside the heard phrase.
      {"open ai", "OpenAI", kDict, "Open AI", "OpenAI"},
      {"open ai", "OpenAI", kDict, "OPEN  ai", "OpenAI"},
      {"open ai", "OpenAI", kDict, "open\nai", "OpenAI"},
      {"open ai", "OpenAI", kDict, "open ai, open ai.", "OpenAI, OpenAI."},
      {"open ai", "OpenAI", kDict, "reopen ai", "reopen ai"},
      {"open ai", "OpenAI", kDict, "open aim", "open aim"},
      {"\u3000open\tai ", "OpenAI", kDict, "say open ai", "say OpenAI"},
      // Word boundaries, also next to non-ASCII letters, digits and "_".
      {"cat", "dog", kDict, "concatenate cats bobcat cat", "concatenate cats bobcat dog"},
      {"cat", "dog", kDict, "cat_x cat7 7cat (cat)", "cat_x cat7 7cat (dog)"},
      {"test", "T", kDict, "\u00c4test test\u00e9 \u65e5test test", "\u00c4test test\u00e9 \u65e5test T"},
      {"\u00fcber", "uber", kDict, "\u00dcBER alles", "uber alles"},
      {"\u00e4rger", "anger", kDict, "\u00c4RGER", "anger"},
      // Expression characters match only themselves.
      {"node.js", "Node.js", kDict, "node.js and nodexjs", "Node.js and nodexjs"},
      {"(beta)", "[beta]", kDict, "try (beta) now, beta", "try [beta] now, beta"},
      {"c++", "C++", kDict, "i like c++ and c", "i like C++ and c"},
      {"a|b", "X", kDict, "a or b, a|b", "a or b, X"},
      {"^x$", "Y", kDict, "^x$ x", "Y x"},
      {"$1 \\d", "Z", kDict, "$1 \\d and 1 5", "Z and 1 5"},
      {"{2} #1 ~a &b", "W", kDict, "{2} #1 ~a &b", "W"},
      // The replacement is literal: no group references, no escapes.
      {"price", "$1 \\1 \\n $0 ${1}", kDict, "the price", "the $1 \\1 \\n $0 ${1}"},
      // A dictionary rule keeps the punctuation behind it.
      {"my sig", "Kind regards", kDict, "Thanks. My sig.", "Thanks. Kind regards."},
      // A snippet at the end of the dictation drops the punctuation behind its trigger.
      {"my sig", "Kind regards", kSnip, "Thanks. My sig.", "Thanks. Kind regards"},
      {"my sig", "Kind regards", kSnip, "My sig. See you", "Kind regards. See you"},
      {"my sig", "Kind regards", kSnip, "my sig?! \n", "Kind regards \n"},
      {"my sig", "Kind regards", kSnip, "my sig, and more", "Kind regards, and more"},
      {"my sig", "Kind regards", kSnip, "my sig", "Kind regards"},
      // The punctuation a snippet swallowed is gone for its later matches too.
      {".", "!", kSnip, "x ..", "x !"},
  };
  for (const auto& c : cases) {
    auto rule = compile_rule(c.phrase, c.replacement);
    ASSERT_TRUE(rule) << c.phrase;
    EXPECT_EQ(apply_rules(*rule, c.input, c.kind), c.expected) << "phrase: " << c.phrase << " input: " << c.input;
  }
}

// The text is 240,000 characters long, and each "open" in it begins a match that fails at
// "sesame". Comparing the whole output shows both that the end is still reached and that nothing
// before it changed.
TEST(ApplyRules, LongDictationStillMatchesAtItsEnd) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "open sesame ";
  auto rule = compile_rule("open ai", "OpenAI");
  ASSERT_TRUE(rule);
  EXPECT_EQ(apply_rules(*rule, text + "open ai", kDict), text + "OpenAI");
}

struct PipelineRulesCase {
  const char* name;
  std::vector<DictionaryEntry> dictionary;
  std::vector<Snippet> snippets;
  std::string input;
  std::string expected;
};

// With the gpt rule first, "ask gpt now" becomes "ask chat gpt now", which the second rule turns
// into ChatGPT. In the reverse order the ChatGPT rule has already run when "chat gpt" appears, so
// it stays. Dictionary output still gets its sentence capital, while a snippet body goes in
// exactly as written.
TEST(SharedTextRules, CleanWithRules) {
  const std::vector<PipelineRulesCase> cases = {
      {"no rules", {}, {}, "um hello ,, world", "Hello, world"},
      {"rules in list order, each on the result of the one before",
       {{"gpt", "chat gpt"}, {"chat gpt", "ChatGPT"}}, {}, "ask gpt now", "Ask ChatGPT now"},
      {"an earlier rule does not see a later one's output",
       {{"chat gpt", "ChatGPT"}, {"gpt", "chat gpt"}}, {}, "ask gpt now", "Ask chat gpt now"},
      {"dictionary output at a sentence start is capitalised",
       {{"murmel", "murmel app"}}, {}, "murmel works. murmel rocks", "Murmel app works. Murmel app rocks"},
      {"a heard phrase matches across a spoken line break",
       {{"open ai", "OpenAI"}}, {}, "use open new line ai", "Use OpenAI"},
      {"snippet bodies are not capitalised", {}, {{"my sig", "kind regards"}}, "thanks. my sig.",
       "Thanks. kind regards"},
      {"snippet bodies are inserted exactly", {}, {{"addr", " 1  Main St ,\n i "}}, "send addr",
       "Send  1  Main St ,\n i "},
      {"snippets see dictionary output", {{"sig", "my sig"}}, {{"my sig", "Kind regards"}}, "sig", "Kind regards"},
      {"phrases without words make no rule; the others still apply",
       {{"", "X"}, {" \t", "Y"}, {"cat", "dog"}}, {{"\n", "Z"}}, "a cat", "A dog"},
      {"a phrase that does not compile makes no rule; the others still apply",
       {{std::string(200'000, 'a'), "X"}, {"cat", "dog"}}, {}, "a cat", "A dog"},
  };
  for (const auto& c : cases) {
    auto rules = SharedTextRules::create(c.dictionary, c.snippets);
    EXPECT_EQ(rules->clean(c.input, {}), c.expected) << c.name;
  }
}

// Skipped entries leave no gap, so an index in the compiled list is not an index in the source
// list: the third entry, with "3", lands at index 1.
TEST(SharedTextRules, CompileKeepsOnlyRulesThatWereMade) {
  const std::vector<DictionaryEntry> dictionary = {{"a", "1"}, {" ", "2"}, {"b", "3"}};
  const std::vector<Snippet> snippets = {{"", "x"}, {"s", "y"}};
  const TextRules rules = compile_rules(dictionary, snippets);
  ASSERT_EQ(rules.dictionary.size(), 2u);
  EXPECT_EQ(rules.dictionary[0].replacement, "1");
  EXPECT_EQ(rules.dictionary[1].replacement, "3");
  ASSERT_EQ(rules.snippets.size(), 1u);
  EXPECT_EQ(rules.snippets[0].replacement, "y");
}

// The second pointer knows the object only as a TextCleaner, yet sees the new rules. Cleaning goes
// on without any rules, hence the capital in "A cat".
TEST(SharedTextRules, ReplacementIsSeenThroughEveryCopy) {
  const std::vector<DictionaryEntry> cats = {{"cat", "dog"}};
  std::shared_ptr<SharedTextRules> rules = SharedTextRules::create(cats, {});
  std::shared_ptr<mu::core::TextCleaner> cleaner = rules;
  EXPECT_EQ(cleaner->clean("a cat", {}), "A dog");

  rules->replace(compile_rules({}, {}));
  EXPECT_EQ(cleaner->clean("a cat", {}), "A cat");
}

// The sets differ in both replacements, so a cleaning that mixed them would give "The blue mouse"
// or "The green dog" and fail.
TEST(SharedTextRules, CleaningWhileRulesAreSwapped) {
  const std::vector<DictionaryEntry> first = {{"cat", "dog"}, {"red", "blue"}};
  const std::vector<DictionaryEntry> second = {{"cat", "mouse"}, {"red", "green"}};
  std::shared_ptr<SharedTextRules> rules = SharedTextRules::create(first, {});
  std::shared_ptr<mu::core::TextCleaner> cleaner = rules;

  // The swapper stops when it goes out of scope, also when an assertion ends the test early.
  std::jthread swapper([&](std::stop_token stop) {
    // The first set is already in place, so i = 0 installs the second and each later pass
    // alternates.
    for (int i = 0; !stop.stop_requested(); ++i) rules->replace(compile_rules(i % 2 ? first : second, {}));
  });
  for (int i = 0; i < 2'000; ++i) {
    const std::string out = cleaner->clean("the red cat", {});
    ASSERT_TRUE(out == "The blue dog" || out == "The green mouse") << out;
  }
}

}  // namespace
}  // namespace mu::text
