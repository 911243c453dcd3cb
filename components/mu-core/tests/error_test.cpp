/*
 * Pins the exact wording of errors and insertion outcomes. An error has two forms: the display
 * text puts a fixed prefix for its kind before the detail, and the debug text names the kind with
 * the detail quoted and escaped. Error events carry the display form, so changing a prefix here
 * also changes what event consumers receive.
 */
#include "mu/core/error.h"

#include <gtest/gtest.h>

#include "mu/core/types.h"

namespace mu::core {
namespace {

TEST(CoreError, DisplayAndDebugForms) {
  struct Row {
    CoreError error;
    const char* display;
    const char* debug;
  };
  // Stopped has no detail and therefore no parentheses. An empty detail keeps the prefix with its
  // trailing space, and quotes, newlines and backslashes are escaped in the debug form alone.
  const Row rows[] = {
      {CoreError::audio("no device"), "microphone problem: no device", R"(Audio("no device"))"},
      {CoreError::model("x"), "speech model unavailable: x", R"(Model("x"))"},
      {CoreError::transcription("t"), "transcription failed: t", R"(Transcription("t"))"},
      {CoreError::insert("the clipboard is busy"), "could not insert text: the clipboard is busy",
       R"(Insert("the clipboard is busy"))"},
      {CoreError::hotkey("h"), "hotkey problem: h", R"(Hotkey("h"))"},
      {CoreError::store("disk I/O error"), "storage problem: disk I/O error", R"(Store("disk I/O error"))"},
      {CoreError::config("finish the current dictation before starting a meeting"),
       "invalid setting: finish the current dictation before starting a meeting",
       R"(Config("finish the current dictation before starting a meeting"))"},
      {CoreError::stopped(), "dictation engine is not running", "Stopped"},
      {CoreError::audio(""), "microphone problem: ", R"(Audio(""))"},
      {CoreError::store("say \"hi\"\n\\"), "storage problem: say \"hi\"\n\\", R"(Store("say \"hi\"\n\\"))"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(error_text(row.error), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
}

TEST(CoreError, ErrorEventCarriesTheDisplayForm) {
  EXPECT_EQ(error_event(CoreError::audio("")), CoreEvent(event::Error{"microphone problem: "}));
}

// Blocked is the one outcome here with a reason, quoted as in the errors' debug form.
TEST(InsertOutcome, DebugForms) {
  EXPECT_EQ(InsertOutcome::pasted().debug(), "Pasted");
  EXPECT_EQ(InsertOutcome::typed().debug(), "Typed");
  EXPECT_EQ(InsertOutcome::clipboard_only().debug(), "ClipboardOnly");
  EXPECT_EQ(InsertOutcome::blocked("password fields are never filled").debug(),
            R"(Blocked("password fields are never filled"))");
}

}  // namespace
}  // namespace mu::core
