/*
 * Runs strip_non_speech_tags() over a table of inputs and compares each result with the expected
 * text, fixing which bracketed parts go, which stay and how whitespace is joined.
 */
#include "mu/asr/postprocess.h"

#include <gtest/gtest.h>

namespace mu::asr {
namespace {

TEST(StripNonSpeechTags, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A removed tag leaves one space, not two: "a [  sigh ] b" becomes "a b".
  const Case cases[] = {
      {"[MUSIC] hello ( Applause )  world", "hello world"},
      {"[laughs] ok", "[laughs] ok"},
      {"hello (unclosed text", "hello (unclosed text"},
      {"one\n\ntwo", "one two"},
      {"  [BLANK_AUDIO]  ", ""},
      {"[blank audio] a (background noise) b [no speech]", "a b"},
      {"a [  sigh ] b", "a b"},
      {"mixed [music) stays", "mixed [music) stays"},
      {"(noise] then (cough)", "(noise] then (cough)"},  // the first ")" closes the tag
      {"caf\xc3\xa9\xe2\x80\x83\xe3\x80\x80tea", "caf\xc3\xa9 tea"},  // em space, ideographic space
      {"[", "["},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_non_speech_tags(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mu::asr
