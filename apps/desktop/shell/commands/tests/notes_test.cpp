/*
 * Drives the note command bodies directly on the fixture's store, reached through s(), and checks
 * creation, search, version history and ids that do not exist. Two helpers unwrap results: one
 * creates a note and hands back its reply, the other reduces a listing to its titles in listed
 * order. Expected sizes are absolute, so each test relies on starting with an empty store.
 */
#include <string>
#include <vector>

#include "family_fixture.h"

namespace murmel::commands {
namespace {

using testing::FamilyTest;

class NotesTest : public FamilyTest {
 protected:
  // A failed create is recorded without ending the test, and the caller then gets a null Json.
  Json make(std::optional<std::string> title, std::optional<std::string> body) {
    auto note = create_note_body(s(), title, body);
    EXPECT_TRUE(note) << note.error();
    return note ? *note : Json();
  }
  // A failed listing looks the same as one without matches, so tests compare against lists or
  // counts that are not empty.
  std::vector<std::string> titles(std::optional<std::string> query) {
    std::vector<std::string> out;
    if (auto notes = list_notes_body(s(), query)) {
      for (const auto& n : *notes) out.push_back(n["title"]);
    }
    return out;
  }
};

TEST_F(NotesTest, CreateTrimsTheTitleOnlyAndRepliesKeysInOrder) {
  const Json empty = make(std::nullopt, std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty.items()) keys.push_back(k);
  // The vectors compare in order, so a Json type that sorted its keys would fail here, with "body"
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "body", "created_at", "updated_at"}));
  EXPECT_EQ(empty["title"], "");
  EXPECT_EQ(empty["body"], "");
  EXPECT_EQ(empty["created_at"], empty["updated_at"]);

  const Json plan = make("  Plan  ", "  body  ");
  EXPECT_EQ(plan["title"], "Plan");
  EXPECT_EQ(plan["body"], "  body  ");
}

TEST_F(NotesTest, SearchesAreLiteralAndBlankSearchListsAll) {
  make("Plan", "x");
  // "plan" finds this note through "planning" in its body, and the first one through its title
  // despite the capital P.
  make("Other", "the planning meeting");
  make("Cut", "a 50% cut");
  make("Fifty", "a 50 cut");
  make("Under", "snake_case");
  make("Slash", "a\\b");
  EXPECT_EQ(titles("   ").size(), 6u);
  EXPECT_EQ(titles(std::nullopt).size(), 6u);
  EXPECT_EQ(titles("plan"), (std::vector<std::string>{"Other", "Plan"}));
  // If % acted as a wildcard, "50%" would also match "a 50 cut" and bring in Fifty.
  EXPECT_EQ(titles("50%"), (std::vector<std::string>{"Cut"}));
  EXPECT_EQ(titles("e_c"), (std::vector<std::string>{"Under"}));
  EXPECT_EQ(titles("a\\b"), (std::vector<std::string>{"Slash"}));
}

TEST_F(NotesTest, VersionsFollowBodyChangesAndRestores) {
  const std::int64_t id = make("T", "A")["id"];
  auto versions = [&] {
    std::vector<std::string> bodies;
    if (auto list = note_versions_body(s(), id)) {
      for (const auto& v : *list) bodies.push_back(v["body"]);
    }
    return bodies;
  };
  // The body stays "A", so a change of title alone stores no version.
  ASSERT_TRUE(update_note_body(s(), id, "Title only", "A"));
  EXPECT_TRUE(versions().empty());
  auto saved = update_note_body(s(), id, " T ", "B");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["title"], "T");
  // A version holds the body that was replaced, not the new one.
  EXPECT_EQ(versions(), (std::vector<std::string>{"A"}));

  auto list = note_versions_body(s(), id);
  ASSERT_TRUE(list && list->size() == 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*list)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "note_id", "body", "created_at"}));
  auto restored = restore_note_version_body(s(), (*list)[0]["id"].get<std::int64_t>());
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["body"], "A");
  // Restoring is itself a body change: "B" is stored as a version before "A" comes back, and the
  // newest is listed first.
  EXPECT_EQ(versions(), (std::vector<std::string>{"B", "A"}));

  // The first pass stores "A" and the later ones v0 to v49, which with the two earlier versions
  // makes 53. The cap of 50 leaves v49 down to v0, while v50 is the note's current body.
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(update_note_body(s(), id, "T", "v" + std::to_string(i)));
  const auto kept = versions();
  EXPECT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "v49");
}

TEST_F(NotesTest, MissingIdsAndVersions) {
  EXPECT_EQ(text(delete_note_body(s(), 999)), "null");
  EXPECT_EQ(text(note_versions_body(s(), 999)), "[]");
  EXPECT_EQ(text(update_note_body(s(), 999, "t", "b")), "error: storage problem: note 999 does not exist");
  EXPECT_TRUE(text(restore_note_version_body(s(), 999)).starts_with("error: storage problem: "));
  const std::int64_t id = make("T", "A")["id"];
  // Gives the note one version, so the empty list after the delete shows that versions go with
  // their note.
  ASSERT_TRUE(update_note_body(s(), id, "T", "B"));
  EXPECT_EQ(text(delete_note_body(s(), id)), "null");
  EXPECT_EQ(text(note_versions_body(s(), id)), "[]");
  EXPECT_EQ(text(list_notes_body(s(), std::nullopt)), "[]");
}

}  // namespace
}  // namespace murmel::commands
