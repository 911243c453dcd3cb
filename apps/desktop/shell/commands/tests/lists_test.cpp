/*
 * Exercises the dictionary, snippet and history commands by calling their body functions directly
 * on the fixture's AppState and comparing the reply text. Dictionary and snippet edits are checked
 * in two places: the JSON list an edit replies with, and what the state's text rules then do to a
 * sentence, so the stored list and the live clean-up have to move together. History rows go
 * straight into the store and are read back through the query and limit arguments.
 */
#include <string>
#include <vector>

#include "family_fixture.h"

namespace murmel::commands {
namespace {

using testing::FamilyTest;
using mu::core::DictionaryEntry;
using mu::core::Snippet;

class ListsTest : public FamilyTest {
 protected:
  // Whether the clean-up of `text` holds `part` (it also capitalises and punctuates).
  bool cleans_to(std::string_view text, std::string_view part) {
    return state->text_rules->clean(text, {}).find(part) != std::string::npos;
  }
};

TEST_F(ListsTest, BlankFieldsAreRefusedBeforeAnythingIsStored) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas below can't capture the fixture and take the state
    // as an argument instead.
    Outcome (*run)(AppState&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"heard of two spaces", [](AppState& s) { return upsert_dictionary_body(s, {"  ", "x"}); },
       "the heard phrase cannot be empty"},
      {"both blank: heard first", [](AppState& s) { return upsert_dictionary_body(s, {"\t", ""}); },
       "the heard phrase cannot be empty"},
      {"empty spelling", [](AppState& s) { return upsert_dictionary_body(s, {"foo", ""}); },
       "the spelling cannot be empty"},
      {"unicode blank spelling", [](AppState& s) { return upsert_dictionary_body(s, {"foo", "\u3000\u00a0"}); },
       "the spelling cannot be empty"},
      {"blank trigger", [](AppState& s) { return upsert_snippet_body(s, {"\u2003", "x"}); },
       "the trigger phrase cannot be empty"},
      {"blank body", [](AppState& s) { return upsert_snippet_body(s, {"sig", " \n"}); },
       "the snippet text cannot be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.run(s())), "error: " + c.error) << c.name;
  }
  // All cases ran against one state, so an entry stored by any refused call would show up in these
  // two lists.
  EXPECT_EQ(text(get_dictionary_body(s())), "[]");
  EXPECT_EQ(text(get_snippets_body(s())), "[]");
}

TEST_F(ListsTest, DictionaryEditsReplyTheListAndChangeTheNextCleanUp) {
  const int before = refreshes();
  EXPECT_EQ(text(upsert_dictionary_body(s(), {"  Foo  ", "Fu"})), R"([{"heard":"Foo","written":"Fu"}])");
  EXPECT_TRUE(cleans_to("say foo now", "y Fu now"));
  // "foo" finds the stored "Foo" without regard to case: the spelling is replaced, while the heard
  // form keeps its first capitals.
  EXPECT_EQ(text(upsert_dictionary_body(s(), {"foo", "Phoo"})), R"([{"heard":"Foo","written":"Phoo"}])");
  EXPECT_TRUE(cleans_to("say foo now", "y Phoo now"));
  EXPECT_EQ(text(remove_dictionary_body(s(), "bar")), R"([{"heard":"Foo","written":"Phoo"}])");
  EXPECT_EQ(text(remove_dictionary_body(s(), " FOO ")), "[]");
  EXPECT_TRUE(cleans_to("say foo now", "y foo now"));
  // The four edits are two upserts, the removal of "bar", which matches nothing, and the removal
  // of " FOO ". A removal without effect therefore counts as a refresh too.
  EXPECT_EQ(refreshes(), before + 4) << "hint words refreshed after every edit";
}

TEST_F(ListsTest, SnippetEditsReplyTheListAndChangeTheNextCleanUp) {
  EXPECT_EQ(text(upsert_snippet_body(s(), {" my address ", "1 Main St"})),
            R"([{"trigger":"my address","body":"1 Main St"}])");
  EXPECT_EQ(text(upsert_snippet_body(s(), {"sig", "Best"})),
            R"([{"trigger":"my address","body":"1 Main St"},{"trigger":"sig","body":"Best"}])");
  EXPECT_TRUE(cleans_to("send it to my address", "to 1 Main St"));
  EXPECT_EQ(text(remove_snippet_body(s(), "My Address")), R"([{"trigger":"sig","body":"Best"}])");
  EXPECT_TRUE(cleans_to("send it to my address", "to my address"));
}

TEST_F(ListsTest, HistoryLimitsAndLiteralQueries) {
  // 1005 rows lie above the cap of 1000 rows per reply, so a limit of 5000 can be seen to be cut
  // down.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(store().add_history({.text = "line " + std::to_string(i), .model_id = "m", .speech_ms = 1}));
  }
  for (std::string t : {"a 50% cut", "a 50 cut", "under_score", "underXscore", "back\\slash", "backslash"}) {
    ASSERT_TRUE(store().add_history({.text = t, .model_id = "m", .speech_ms = 2}));
  }
  // A failed read becomes the largest size_t, which equals none of the expected counts.
  auto count = [&](std::optional<std::string> q, std::optional<std::uint64_t> limit) {
    auto rows = get_history_body(s(), q, limit);
    return rows ? Json::parse(*rows).size() : static_cast<std::size_t>(-1);
  };
  EXPECT_EQ(count(std::nullopt, std::nullopt), 200u);
  EXPECT_EQ(count(std::nullopt, 5000), 1000u);
  EXPECT_EQ(count(std::nullopt, 0), 0u);
  EXPECT_EQ(count("   ", std::nullopt), 200u);
  // Each of these three queries has a near miss in the store. With % or _ as a wildcard, "a 50
  // cut" or "underXscore" would match as well, and a backslash taken as an escape would find
  // "backslash".
  EXPECT_EQ(count("50%", 1000), 1u);
  EXPECT_EQ(count("r_s", 1000), 1u);
  EXPECT_EQ(count("k\\s", 1000), 1u);
  EXPECT_EQ(count("LINE 100", 1000), 6u) << "ASCII case ignored: 100, 1000..1004";

  auto newest = get_history_body(s(), std::nullopt, 1);
  ASSERT_TRUE(newest);
  const Json row = Json::parse(*newest)[0];
  EXPECT_EQ(row.dump().substr(0, 6), R"({"id":)");
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  // The order matters here: an object type that sorts its keys would put created_at before id.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "text", "speech_ms", "model_id"}));
  EXPECT_EQ(row["text"], "backslash");

  EXPECT_EQ(text(delete_history_body(s(), row["id"].get<std::int64_t>())), "null");
  EXPECT_EQ(text(delete_history_body(s(), 999999)), "null");
  EXPECT_EQ(text(clear_history_body(s())), "null");
  EXPECT_EQ(count(std::nullopt, std::nullopt), 0u);
}

}  // namespace
}  // namespace murmel::commands
