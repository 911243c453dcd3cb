/*
 * Pins the text helpers on Unicode edge cases, the quoting of debug output, and the naming of
 * threads. The string checks are pure input and output; the thread check runs code on a new thread
 * and compares the name the system holds with the full one.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "mu/core/debug_escape.h"
#include "mu/core/thread.h"
#include "mu/core/unicode.h"

namespace mu::core {
namespace {

TEST(Unicode, TrimCaseCountRepair) {
  EXPECT_EQ(trim_whitespace("\u3000\t hello world\u00a0\n"), "hello world");
  EXPECT_EQ(trim_whitespace(" \u2028 "), "");
  EXPECT_EQ(trim_end_whitespace("  hi \u00a0"), "  hi");
  EXPECT_EQ(trim_end_whitespace("   "), "");
  EXPECT_EQ(to_upper("straße ǆ"), "STRASSE Ǆ");
  EXPECT_EQ(to_lower("İSTANBUL"), "i̇stanbul");  // root locale, not Turkish
  // Scalars are counted, not bytes: five letters, a space and one emoji make 7.
  EXPECT_EQ(count_scalars("héllo 👋"), 7u);
  // Each broken sequence gets its own replacement character: one for the stray 0xff, one for the
  // lead byte 0xc3 that ends the text.
  EXPECT_EQ(repair_utf8("ok\xff\xc3"), "ok\uFFFD\uFFFD");
  EXPECT_EQ(repair_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_TRUE(is_valid_utf8("日本"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
  EXPECT_EQ(count_scalars("a\xff"), 2u);
}

TEST(Unicode, StartTrimFoldAndClasses) {
  EXPECT_EQ(trim_start_whitespace("\u3000\n hi \u00a0"), "hi \u00a0");
  EXPECT_EQ(trim_start_whitespace(" \t "), "");
  EXPECT_EQ(fold_case("Straße STRASSE \u212a \u017f"), "strasse strasse k s");  // Kelvin sign, long s
  EXPECT_TRUE(is_alphabetic(U'ä'));
  EXPECT_TRUE(is_alphabetic(U'\u05d0'));  // Hebrew alef
  EXPECT_FALSE(is_alphabetic(U'7'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'\u00bd'));  // one half, No
  EXPECT_TRUE(is_numeric(U'\u2163'));  // Roman four, Nl
  EXPECT_FALSE(is_numeric(U'x'));
}

TEST(DebugQuote, Escapes) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  // The explicit length 3 keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(debug_quote(std::string("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(debug_quote("é'"), "\"é'\"");
  EXPECT_EQ(debug_quote("\xff"), "\"\uFFFD\"");
}

TEST(NamedThread, OperatingSystemGetsFifteenBytes) {
  std::string os_name, full_name;
  // The lambda writes the locals by reference, so join must return before they are read.
  spawn_named("mu-model-download", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    full_name = std::string(current_thread_name());
  }).join();
  EXPECT_EQ(os_name, "mu-model-downlo");
  EXPECT_EQ(full_name, "mu-model-download");
}

}  // namespace
}  // namespace mu::core
