#include "mu/core/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mu::core {
namespace {

// A pattern that does not compile stops the test (by an exception GoogleTest
// reports as the test's failure) instead of reading an empty result.
Regex must(std::string_view pattern, RegexOptions options = {}) {
  auto re = Regex::compile(pattern, options);
  if (!re) throw std::runtime_error("the pattern does not compile: " + re.error());
  return std::move(*re);
}

TEST(Regex, UnicodeSemantics) {
  // \b and \w know non-ASCII letters.
  EXPECT_EQ(must(R"(\bcafé\b)").replace_all_literal("un café noir", "X"), "un X noir");
  EXPECT_FALSE(must(R"(\bé)").is_match("café"));
  // (?i) folds non-ASCII case.
  EXPECT_TRUE(must("ÄRGER", {.caseless = true}).is_match("ärger"));
  // \s matches a no-break space.
  EXPECT_TRUE(must(R"(a\sb)").is_match("a\u00a0b"));
  // '$' is the very end, not before a final newline.
  EXPECT_FALSE(must("end$").is_match("end\n"));
  EXPECT_TRUE(must("end$").is_match("the end"));
}

TEST(Regex, GroupsAndReplacement) {
  const Regex re = must(R"((\w+)=(\d+)?)");
  auto m = re.find("a=1 b=");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text("a=1 b=", 1), "a");
  EXPECT_EQ(m->text("a=1 b=", 2), "1");
  auto all = re.find_all("a=1 b=");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[1].matched(2));
  EXPECT_EQ(re.replace_all("a=1 b=", [](const RegexMatch& mm, std::string_view s) {
    return std::string(mm.text(s, 1)) + (mm.matched(2) ? "!" : "?");
  }), "a! b?");
  // Empty matches advance by whole characters.
  EXPECT_EQ(must("x*").replace_all_literal("éa", "-"), "-é-a-");
}

TEST(Regex, EscapedLiteralsMatchThemselves) {
  for (std::string literal :
       {"a.b", "c++", "(x)", "[y]", "1$", "^z", "a|b", "q?", "{2}", "back\\slash", "#no", "AT&T~"}) {
    const Regex re = must(Regex::escape(literal));
    auto m = re.find("<" + literal + ">");
    ASSERT_TRUE(m) << literal;
    EXPECT_EQ(m->begin(), 1u);
    EXPECT_EQ(m->end(), literal.size() + 1);
  }
}

TEST(Regex, FailuresAreValues) {
  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
  // Invalid UTF-8 in the subject does not fail the match elsewhere.
  EXPECT_TRUE(must("ok").is_match("\xff ok"));
  // Catastrophic backtracking stops at the match limit.
  const Regex slow = must("(a+)+b", {.jit = false, .match_limit = 10'000});
  EXPECT_FALSE(slow.is_match(std::string(40, 'a')));
}

TEST(Regex, SharedAcrossThreads) {
  const Regex re = must(R"(\b(\w+)\b)");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&re] {
      for (int i = 0; i < 200; ++i) ASSERT_EQ(re.find_all("one two three").size(), 3u);
    });
  }
}

}  // namespace
}  // namespace mu::core
