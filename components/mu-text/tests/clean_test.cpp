/*
 * Checks each clean-up step alone and then the whole pipeline, mostly with tables of input and
 * exact expected text. The step tests show what a step leaves for later ones, such as double
 * spaces or a space at the end, while the pipeline tests show the finished text under different
 * switches and languages. No user rules take part.
 */
#include "mu/text/clean.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mu::text {
namespace {

struct StepCase {
  std::string input;
  std::string expected;
};

void expect_step(const std::function<std::string(std::string_view)>& step, const std::vector<StepCase>& cases) {
  // EXPECT_EQ lets the loop go on after a failure, so each failing row is reported, and the
  // printed input tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(step(c.input), c.expected) << "input: " << c.input;
}

TEST(Corrections, RemoveThePhraseAndTheSentenceBeforeIt) {
  // The last row takes two rounds. The first withdraws "Two" and leaves "One. Three delete that.";
  // the second withdraws "Three" and leaves "One."
  expect_step(apply_corrections, {
      {"", ""},
      {"scratch that", ""},
      {"Hello there. Scratch that.", ""},
      {"First point. Second point, scratch that. Third point.", "First point. Third point."},
      {"Question? Wrong, scratch that. Right", "Question? Right"},
      {"Done. Scratch that!! Next", "Next"},
      {"One. Two. delete that", "One."},
      {"Keep this. Oops scratch that  \n ", "Keep this."},
      // The line feed in front of the withdrawn sentence goes with it.
      {"First line\nsecond, scratch that. Third", "First line Third"},
      // Without sentence punctuation or the end of the text behind it, not a command.
      {"I ate dinner scratch that I ate lunch", "I ate dinner scratch that I ate lunch"},
      {"scratch thatch.", "scratch thatch."},
      {"One. Two scratch that. Three delete that.", "One."},
  });
}

TEST(Corrections, StopAfterThirtyTwo) {
  std::string text;
  // Builds 33 pairs of a sentence and a command. Each round removes the first pair, so after 32
  // rounds exactly one is left, with its trailing space.
  for (int i = 0; i < kMaxCorrections + 1; ++i) text += "Sentence. scratch that. ";
  EXPECT_EQ(apply_corrections(text), "Sentence. scratch that. ");
}

TEST(SpokenPunctuation, PhrasesBecomeMarks) {
  // The space after a mark stays in these results, as trimming belongs to the spacing step.
  // "newlines" and "full stops" stay because the expression wants a word boundary right after the
  // phrase.
  expect_step(apply_spoken_punctuation, {
      {"are you coming question mark", "are you coming? "},
      {"first line new line second line", "first line\nsecond line"},
      {"end new paragraph start", "end\n\nstart"},
      {"new paragraph", "\n\n"},
      {"NEWLINE", "\n"},
      {"wow Exclamation Point", "wow! "},
      {"great exclamation mark\tnext", "great! next"},
      // One mark on each side belongs to the command.
      {"stop, full stop. next", "stop. next"},
      {"what; question mark? x", "what? x"},
      {"newlines and full stops", "newlines and full stops"},
      // Caseless matching takes the Kelvin sign for "k"; it is still a question mark.
      {"really question mar\u212a", "really? "},
  });
}

TEST(Fillers, RemovedOnlyBeforeWhiteSpaceOrTheEnd) {
  // The space in front of a filler is not part of the match, so "think uh we" ends up with two
  // spaces. In "erm uhm mmm" each filler leaves one space, three in all.
  expect_step(remove_fillers, {
      {"um so i think uh we should go", " so i think  we should go"},
      {"Umm, well", " well"},
      {"ER, what", " what"},
      {"hmmm", " "},
      {"uh\nnext", " next"},
      {"um.", "um."},
      {"so um. yes", "so um. yes"},
      {"the error is summer", "the error is summer"},
      {"erm uhm mmm", "   "},
  });
}

TEST(Spacing, CollapsesAndTrims) {
  // The no-break space in the "hi" row is not matched by the expressions, which know only spaces
  // and tabs; it goes because the final trim tests for Unicode white space. "3 . 5" loses only the
  // space before its mark.
  expect_step(normalize_spacing, {
      {"", ""},
      {"hello ,, world !", "hello, world!"},
      {"a   b\t\tc", "a b c"},
      {"50 % (see [1 ] )", "50% (see [1])"},
      {"wait : what ; now", "wait: what; now"},
      {"line one  \n  line two", "line one\nline two"},
      {", hello;", "hello"},
      {" ;,\u00a0hi ,\n", "hi"},
      {",,,", ""},
      {"3 . 5", "3. 5"},
  });
}

TEST(Capitalization, StandaloneIAndSentenceStarts) {
  // In "I.E. like" the window holds "I.E" when the second full stop is read. It is compared
  // without regard to case, so the stop ends no sentence and "like" stays small. In "hello.world"
  // no white space follows the stop.
  expect_step(capitalize, {
      {"", ""},
      {"i", "I"},
      {"i think i\u2019m right and i've won", "I think I\u2019m right and I've won"},
      {"pi is high", "Pi is high"},
      {"cats, i.e. small lions", "Cats, i.e. small lions"},
      {"ok i.e", "Ok i.e"},
      {"e.g. this", "E.g. this"},
      {"I.E. like", "I.E. like"},
      {"3.5 litres", "3.5 litres"},
      {"hello. 3 cats", "Hello. 3 cats"},
      {"hello.world", "Hello.world"},
      {"one! two? three.\nfour", "One! Two? Three.\nFour"},
      {"end.", "End."},
      {"\"quoted\" start. (bracket) yes", "\"Quoted\" start. (Bracket) yes"},
      {"\u00e9quipe. \u00e7a va", "\u00c9quipe. \u00c7a va"},
      // The full upper-case mapping may be longer than the letter.
      {"\u00dfe", "SSe"},
      {"2 cats", "2 cats"},
  });
}

TEST(EnglishSteps, LanguageCodeBeginsWithEn) {
  // No language counts as English, but an empty code does not. The test is a plain prefix of
  // bytes, so "eng" passes and "EN" fails.
  EXPECT_TRUE(english_steps_apply(std::nullopt));
  for (const char* code : {"en", "en-US", "eng"}) EXPECT_TRUE(english_steps_apply(std::string(code))) << code;
  for (const char* code : {"EN", "de", "", "e"}) EXPECT_FALSE(english_steps_apply(std::string(code))) << code;
}

struct PipelineCase {
  std::string input;
  std::string expected;
  // Rows that leave this out use the type's own defaults, and their expected texts count on all
  // three switches being on.
  mu::core::CleanupOptions cleanup{};
  // Left out, it means no language, so the English steps apply.
  std::optional<std::string> language{};
};

// Corrections share the switch of spoken punctuation, so "hello scratch that" keeps its words
// under these options.
constexpr mu::core::CleanupOptions kNoSpoken{.remove_fillers = true, .auto_capitalize = true,
                                             .spoken_punctuation = false};
// Spacing has no switch: even here "hello ,, um world  new line" loses its extra comma and spaces.
constexpr mu::core::CleanupOptions kAllOff{.remove_fillers = false, .auto_capitalize = false,
                                           .spoken_punctuation = false};

TEST(CleanText, WholePipeline) {
  // "so um, full stop" shows why order matters. Spoken punctuation makes it "so um. ", the filler
  // step then finds a full stop behind "um" and leaves it, and spacing and capitals give "So um."
  const std::vector<PipelineCase> cases = {
      {"", ""},
      {"scratch that", ""},
      {"Hello there. Scratch that.", ""},
      {"First line\nsecond, scratch that. Third", "First line Third"},
      {"are you coming question mark", "Are you coming?"},
      {"first line new line second line", "First line\nSecond line"},
      {"one new paragraph two", "One\n\nTwo"},
      {"pi is 3.14 full stop next", "Pi is 3.14. Next"},
      {"um so i think uh we should go", "So I think we should go"},
      // A filler in front of a spoken or written full stop stays.
      {"so um, full stop", "So um."},
      {"I said um. Yes", "I said um. Yes"},
      {"hello ,, world !", "Hello, world!"},
      {", hello;", "Hello"},
      {"cats, i.e. small lions", "Cats, i.e. small lions"},
      {"e.g. this", "E.g. this"},
      {"3.5 litres", "3.5 litres"},
      {"hello. 3 cats", "Hello. 3 cats"},
      {"are you coming question mark", "Are you coming question mark", kNoSpoken},
      {"hello scratch that", "Hello scratch that", kNoSpoken},
      {"hello ,, um world  new line", "hello, um world new line", kAllOff},
      {"  trailing space is the caller's  ", "Trailing space is the caller's"},
      // Language codes: capitalisation only for English or an unknown language.
      {"i think so. yes", "I think so. Yes", {}, std::nullopt},
      {"i think so. yes", "I think so. Yes", {}, "en-US"},
      {"i think so. yes", "I think so. Yes", {}, "eng"},
      {"i think so. yes", "i think so. yes", {}, "de"},
      {"i think so. yes", "i think so. yes", {}, "EN"},
      {"i think so. yes", "i think so. yes", {}, ""},
      // "er" and "um" are German and Dutch words; fillers are English only.
      {"Er kommt um acht Uhr", "Er kommt um acht Uhr", {}, "de"},
      {"er kommt um acht uhr", "er kommt um acht uhr", {}, "de"},
      {"Er komt om acht uur, um ja", "Er komt om acht uur, um ja", {}, "nl"},
      {"er kommt um acht uhr", "Kommt acht uhr", {}, "en"},
      {"er kommt um acht uhr", "Kommt acht uhr"},
      // Spoken punctuation and corrections do not depend on the language.
      {"wie geht es question mark", "wie geht es?", {}, "de"},
  };
  const TextRules no_rules;
  for (const auto& c : cases) {
    const mu::core::CleanRequest request{.language = c.language, .cleanup = c.cleanup};
    // Prints "(none)" for a missing language, which keeps it apart from the row with an empty
    // code.
    EXPECT_EQ(clean_text(no_rules, c.input, request), c.expected)
        << "input: " << c.input << " language: " << c.language.value_or("(none)");
  }
}

TEST(CleanText, InvalidUtf8IsRepairedFirst) {
  const TextRules no_rules;
  const mu::core::CleanRequest request{};
  // Each broken byte becomes U+FFFD before the commands are looked for, so "new line" still turns
  // into a line feed and "ok" starts a line and gets its capital.
  EXPECT_EQ(clean_text(no_rules, "caf\xc3 new line ok\xff", request), "Caf\uFFFD\nOk\uFFFD");
  // The replacement characters are not word characters and stay in place; only "um" goes, and the
  // two spaces left behind collapse to one.
  EXPECT_EQ(clean_text(no_rules, "\xff um \xfe", request), "\uFFFD \uFFFD");
  // A broken sequence in front of a command does not hide it.
  EXPECT_EQ(clean_text(no_rules, "a.\xe2\x82 scratch that.", request), "A.");
  // The byte C0 never occurs in valid UTF-8 and AF cannot stand without a lead byte, so each is
  // replaced on its own.
  EXPECT_EQ(clean_text(no_rules, std::string("\xc0\xaf", 2), request), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace mu::text
