// The settings document: defaults when absent, the writer's text when saved,
// and a stored document the reader refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mu/core/settings.h"
#include "mu/core/testing/log_capture.h"
#include "store_fixture.h"

namespace mu::store::testing {
namespace {

using core::Settings;

// Checks how the settings document is saved, loaded and, when it cannot be read, set aside. Saving
// writes the serializer's text to one row; loading parses that row and falls back to the defaults
// when it is absent or refused. A refused document is copied to a second row during the load, so a
// later save can replace the original without losing it. This helper gives values that differ from
// the defaults, so a load that fell back to them would be noticed.
Settings custom_settings() {
  Settings s;
  s.hotkey_mode = core::HotkeyMode::Toggle;
  s.input_device = "usb-mic";
  s.language = std::nullopt;
  s.model_id = "whisper-small";
  s.cleanup.trailing_space = true;
  s.theme = core::Theme::Dark;
  s.min_recording_ms = 450;
  s.cloud.base_url = "http://localhost:8080/v1";
  s.shortcuts.note = "";
  return s;
}

constexpr const char* kStoredValue = "SELECT value FROM settings WHERE key = 'settings'";
constexpr const char* kKeptValue = "SELECT value FROM settings WHERE key = 'settings.unreadable'";

TEST_F(StoreTest, FirstStartGivesTheDefaultsSilently) {
  core::testing::LogCapture logs;
  EXPECT_EQ(ok(db->load_settings()), Settings::defaults());
  EXPECT_TRUE(logs.sink().records().empty());
  // Loading does not create a row: the defaults stay out of the file until something is saved.
  EXPECT_EQ(raw->count("settings"), 0);
}

TEST_F(StoreTest, SaveStoresExactlyTheWritersDocumentInOneRow) {
  ok(db->save_settings(Settings::defaults()));
  ok(db->save_settings(custom_settings()));
  EXPECT_EQ(raw->count("settings"), 1);
  EXPECT_EQ(raw->text("SELECT key FROM settings"), "settings");
  // The stored text must equal the serializer's output byte for byte, with nothing left of the
  // defaults saved just before.
  EXPECT_EQ(raw->text(kStoredValue), core::serialize_settings(custom_settings()));
}

TEST_F(StoreTest, SavedSettingsLoadBack) {
  ok(db->save_settings(custom_settings()));
  EXPECT_EQ(ok(db->load_settings()), custom_settings());
  // JSON white space after the document is allowed.
  raw->exec("UPDATE settings SET value = value || ' \n\t\r'");
  // The capture starts after the white space is added, so it covers just the load that has to
  // accept it.
  core::testing::LogCapture logs;
  EXPECT_EQ(ok(db->load_settings()), custom_settings());
  EXPECT_FALSE(logs.has("stored settings unreadable, using defaults"));
}

TEST_F(StoreTest, UnreadableDocumentGivesDefaultsAndIsKeptBeforeTheNextSave) {
  const char* documents[] = {
      "not json",
      "{} {}",                      // a document followed by other characters
      "{\"theme\":\"purple\"}",     // a text the enumeration does not have
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    // Both rows of the previous document must be gone, or the copy checked below could be the
    // older one.
    ok(db->wipe_all());
    // The document is pasted between single quotes, so an entry in the list above must not contain
    // one.
    raw->exec(std::string("INSERT INTO settings (key, value) VALUES ('settings', '") + document + "')");

    core::testing::LogCapture logs;
    EXPECT_EQ(ok(db->load_settings()), Settings::defaults());
    auto warnings = logs.find("stored settings unreadable, using defaults", "mu_store");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
    // Parsing the same text again supplies the expected error, so the test does not depend on the
    // parser's wording.
    EXPECT_EQ(warnings[0].field_text("error"), Settings::deserialize(document).error());
    EXPECT_EQ(warnings[0].field_text("kept_in"), "settings row \"settings.unreadable\"");
    // Loading never writes the defaults back.
    EXPECT_EQ(raw->text(kStoredValue), document);
    EXPECT_EQ(raw->text(kKeptValue), document);

    // A second start keeps the one copy; a save replaces only the document.
    ok(db->load_settings());
    ok(db->save_settings(custom_settings()));
    // One row is the new document and the other the kept copy; the second load added no further
    // copy.
    EXPECT_EQ(raw->count("settings"), 2);
    EXPECT_EQ(raw->text(kStoredValue), core::serialize_settings(custom_settings()));
    EXPECT_EQ(raw->text(kKeptValue), document);
  }
}

TEST_F(StoreTest, SettingsTableFailuresAreStoreErrors) {
  raw->exec("DROP TABLE settings");
  // A missing table is an error, not a case for defaults: falling back covers an absent or
  // unreadable document only.
  EXPECT_EQ(error_of(db->load_settings()), "no such table: settings");
  EXPECT_EQ(error_of(db->save_settings(Settings::defaults())), "no such table: settings");
}

}  // namespace
}  // namespace mu::store::testing
