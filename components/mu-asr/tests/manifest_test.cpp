/*
 * Checks the parsing of a model catalogue and the folder operations that use its entries. The
 * parser tests take the valid document of small_document(), change the JSON value or its dumped
 * text, and compare the entries or the error message that parse_manifest() returns. The lookup
 * test searches the parsed entries by id. The folder tests write files of chosen sizes under a
 * temporary root and read the install state back, or remove one model's folder and look at what
 * remains.
 */
#include "mu/asr/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "mu/core/testing/temp_dir.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds a new value on each call, so a test may edit its copy freely. The two entries differ on
// purpose: the first has a note and a nested file name, the second has no note and holds the
// largest sizes, 2^32-1 for size_mb and 2^64-1 for a file.
json small_document() {
  return json::parse(R"({
    "version": 1,
    "models": [
      {"id": "tiny", "name": "Tiny", "kind": "whisper", "multilingual": false, "languages": ["en"],
       "size_mb": 3, "speed": "fastest", "quality": "basic", "license": "MIT", "note": "A note.",
       "files": [{"name": "encoder.onnx", "url": "https://example.invalid/e", "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
                  "size": 5},
                 {"name": "tokenizer/vocab.json", "url": "https://example.invalid/v", "sha256": "1111111111111111111111111111111111111111111111111111111111111111",
                  "size": 7}]},
      {"id": "other", "name": "Other", "kind": "whisper-ggml", "multilingual": true, "languages": ["auto", "de"],
       "size_mb": 4294967295, "speed": "fast", "quality": "best", "license": "MIT",
       "files": [{"name": "model.bin", "url": "https://example.invalid/m", "sha256": "2222222222222222222222222222222222222222222222222222222222222222",
                  "size": 18446744073709551615}]}
    ]
  })");
}

TEST(ParseManifest, ReadsEveryField) {
  auto models = parse_manifest(small_document().dump());
  ASSERT_TRUE(models.has_value()) << models.error().display();
  // The count is asserted, not just expected, because the indexing below would be out of bounds on
  // a shorter list.
  ASSERT_EQ(models->size(), 2u);
  const ModelEntry& tiny = (*models)[0];
  EXPECT_EQ(tiny.id, "tiny");
  EXPECT_EQ(tiny.name, "Tiny");
  EXPECT_EQ(tiny.kind, ModelKind::Whisper);
  EXPECT_FALSE(tiny.multilingual);
  EXPECT_EQ(tiny.languages, std::vector<std::string>{"en"});
  EXPECT_EQ(tiny.size_mb, 3u);
  EXPECT_EQ(tiny.speed, "fastest");
  EXPECT_EQ(tiny.quality, "basic");
  EXPECT_EQ(tiny.license, "MIT");
  EXPECT_EQ(tiny.note, "A note.");
  ASSERT_EQ(tiny.files.size(), 2u);
  // One comparison covers name, URL, digest and size of the second file, and also shows that files
  // keep their order in the document.
  EXPECT_EQ(tiny.files[1], (ModelFile{"tokenizer/vocab.json", "https://example.invalid/v", std::string(64, '1'), 7}));
  const ModelEntry& other = (*models)[1];
  EXPECT_EQ(other.kind, ModelKind::WhisperGgml);
  // The second entry has no note key at all, which must give an empty optional and not an empty
  // string.
  EXPECT_EQ(other.note, std::nullopt);
  EXPECT_EQ(other.size_mb, 4294967295u);
  // A detour through a double would round this to 18446744073709551616, and a signed 64-bit
  // integer could not hold it.
  EXPECT_EQ(other.files[0].size, 18446744073709551615u);
}

TEST(ParseManifest, Kinds) {
  // The table is used in both directions: the text goes through the parser to a kind, and
  // kind_json() must turn that kind back into the same text. A new kind needs a row here by hand,
  // since nothing enumerates the enum.
  const std::pair<const char*, ModelKind> kinds[] = {
      {"whisper", ModelKind::Whisper},
      {"moonshine", ModelKind::Moonshine},
      {"transducer", ModelKind::Transducer},
      {"whisper-ggml", ModelKind::WhisperGgml},
      {"nemotron", ModelKind::Nemotron},
      {"qwen3", ModelKind::Qwen3},
      {"llm", ModelKind::Llm},
      {"speaker", ModelKind::Speaker},
  };
  for (const auto& [text, kind] : kinds) {
    json doc = small_document();
    doc["models"][0]["kind"] = text;
    auto models = parse_manifest(doc.dump());
    ASSERT_TRUE(models.has_value()) << text;
    EXPECT_EQ((*models)[0].kind, kind);
    EXPECT_EQ(kind_json(kind), text);
  }
  // kind_name() gives the spelling of the enumerator, unlike kind_json(), which gives
  // "whisper-ggml" for the same value.
  EXPECT_EQ(kind_name(ModelKind::WhisperGgml), "WhisperGgml");
  EXPECT_EQ(kind_name(ModelKind::Qwen3), "Qwen3");
}

// Each row breaks a valid document in its own way and states the error it must give. The wording
// is part of the contract, including the backquotes and the type names in it.
TEST(ParseManifest, Failures) {
  struct Case {
    const char* what;
    // Edits the document in place through the reference, and may also replace it as a whole, as
    // the row with the list does.
    std::function<void(json&)> change;
    const char* message;  // the whole message, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {"version 2", [](json& d) { d["version"] = 2; }, "unsupported manifest version 2"},
      {"version as text", [](json& d) { d["version"] = "1"; },
       "invalid model manifest: invalid type: string \"1\", expected u32"},
      {"version checked after the whole document",
       [](json& d) {
         // Two faults at once, the version and a digest missing from the very last file. The
         // expected message is about the digest, so the version is judged only after everything
         // else has been read.
         d["version"] = 2;
         d["models"][1]["files"][0].erase("sha256");
       },
       "invalid model manifest: missing field `sha256`"},
      {"missing sha256", [](json& d) { d["models"][0]["files"][1].erase("sha256"); },
       "invalid model manifest: missing field `sha256`"},
      {"missing models", [](json& d) { d.erase("models"); }, "invalid model manifest: missing field `models`"},
      {"kind with a capital", [](json& d) { d["models"][0]["kind"] = "Whisper"; },
       "invalid model manifest: unknown variant `Whisper`, expected one of `whisper`, `moonshine`, `transducer`, "
       "`whisper-ggml`, `nemotron`, `qwen3`, `llm`, `speaker`"},
      {"kind as number", [](json& d) { d["models"][0]["kind"] = 0; },
       "invalid model manifest: invalid type: integer `0`, expected variant identifier"},
      {"document is a list", [](json& d) { d = json::array(); },
       "invalid model manifest: invalid type: sequence, expected struct Manifest"},
      {"entry is text", [](json& d) { d["models"][1] = "x"; },
       "invalid model manifest: invalid type: string \"x\", expected struct ModelEntry"},
      {"file is a number", [](json& d) { d["models"][0]["files"][0] = 3; },
       "invalid model manifest: invalid type: integer `3`, expected struct ModelFile"},
      {"files is an object", [](json& d) { d["models"][0]["files"] = json::object(); },
       "invalid model manifest: invalid type: map, expected a sequence"},
      {"languages hold a number",
       [](json& d) {
         // The braces make the array ["en", 1]. They would make an object only if each element
         // were itself a pair starting with a string.
         d["models"][0]["languages"] = {"en", 1};
       },
       "invalid model manifest: invalid type: integer `1`, expected a string"},
      {"negative size", [](json& d) { d["models"][0]["files"][0]["size"] = -1; },
       "invalid model manifest: invalid value: integer `-1`, expected u64"},
      {"fractional size", [](json& d) { d["models"][0]["files"][0]["size"] = 1.5; },
       "invalid model manifest: invalid type: floating point `1.5`, expected u64"},
      {"size_mb beyond 32 bits", [](json& d) { d["models"][0]["size_mb"] = 4294967296; },
       "invalid model manifest: invalid value: integer `4294967296`, expected u32"},
      {"multilingual as text", [](json& d) { d["models"][0]["multilingual"] = "yes"; },
       "invalid model manifest: invalid type: string \"yes\", expected a boolean"},
      {"note as number", [](json& d) { d["models"][0]["note"] = 5; },
       "invalid model manifest: invalid type: integer `5`, expected a string"},
      {"key in other case",
       [](json& d) {
         // The value is copied before the old key is erased. "Name" then counts as an unknown key,
         // so the complaint is about the missing `name`.
         d["models"][0]["Name"] = d["models"][0]["name"];
         d["models"][0].erase("name");
       },
       "invalid model manifest: missing field `name`"},
      {"absolute file name", [](json& d) { d["models"][0]["files"][0]["name"] = "/etc/x"; },
       "invalid model manifest: file name \"/etc/x\" is not a relative path inside the model folder"},
      // Found by fuzzing: a digest that can never match was accepted, and the
      // download failed its integrity check only after the whole file came in.
      {"digest with a letter beyond f",
       [](json& d) {
         // This digest has the full 64 characters and a single "s" among them, so a check of the
         // length alone would let it through.
         d["models"][0]["files"][0]["sha256"] = "0123456789abcdef0123456789abcdef012s456789abcdef0123456789abcdef";
       },
       "invalid model manifest: digest \"0123456789abcdef0123456789abcdef012s456789abcdef0123456789abcdef\" of "
       "file \"encoder.onnx\" is not 64 lower-case hexadecimal digits"},
      {"upper-case digest",
       [](json& d) { d["models"][0]["files"][0]["sha256"] = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"; },
       "invalid model manifest: digest \"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789\" of "
       "file \"encoder.onnx\" is not 64 lower-case hexadecimal digits"},
      {"short digest", [](json& d) { d["models"][1]["files"][0]["sha256"] = "22"; },
       "invalid model manifest: digest \"22\" of file \"model.bin\" is not 64 lower-case hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new document for each row keeps one row's damage out of the next.
    json doc = small_document();
    c.change(doc);
    auto models = parse_manifest(doc.dump());
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().kind, core::CoreError::Kind::Model);
    // The texts must be equal in full, so a change to any message in the parser has to be repeated
    // in the table.
    EXPECT_EQ(models.error().message, c.message);
  }
}

TEST(ParseManifest, FileNamesAndIdsMustStayInsideTheirFolders) {
  // Refused are the empty name, absolute paths, empty components as in "a//b" and "dir/",
  // components that are "." or "..", and backslashes.
  const char* bad_names[] = {"", "/abs", "a//b", "./a", "a/.", "../a", "a/../b", "a\\b", "dir/", ".."};
  for (const char* name : bad_names) {
    SCOPED_TRACE(name);
    json doc = small_document();
    doc["models"][0]["files"][0]["name"] = name;
    auto models = parse_manifest(doc.dump());
    ASSERT_FALSE(models.has_value());
    EXPECT_TRUE(models.error().message.starts_with("invalid model manifest: file name ")) << models.error().message;
  }
  // An id must be a single folder name, so "a/b" is refused here although a file name may contain
  // a slash, as "tokenizer/vocab.json" does.
  const char* bad_ids[] = {"", ".", "..", "a/b", "a\\b"};
  for (const char* id : bad_ids) {
    SCOPED_TRACE(id);
    json doc = small_document();
    doc["models"][0]["id"] = id;
    auto models = parse_manifest(doc.dump());
    ASSERT_FALSE(models.has_value());
    EXPECT_TRUE(models.error().message.starts_with("invalid model manifest: model id ")) << models.error().message;
  }
  json doc = small_document();
  // Dots are refused only when they make up a whole component. A plain search for ".." would
  // wrongly reject this name.
  doc["models"][0]["files"][0]["name"] = "..hidden/.x/y..z";
  EXPECT_TRUE(parse_manifest(doc.dump()).has_value());
}

TEST(ParseManifest, DocumentText) {
  const std::string good = small_document().dump();
  // Whitespace after the document is accepted. The list below shows that anything else after it is
  // an error, even a second complete document.
  EXPECT_TRUE(parse_manifest(good + " \n\t\r ").has_value());
  for (const std::string& bad : {good + " x", good + "{}", good + ",", std::string("{"), std::string("")}) {
    // Shows at most the last four characters, where the variants differ: the first one gives "1}
    // x". Shorter texts are shown whole, since the subtraction would wrap around for them.
    SCOPED_TRACE(bad.substr(bad.size() > 4 ? bad.size() - 4 : 0));
    auto models = parse_manifest(bad);
    ASSERT_FALSE(models.has_value());
    EXPECT_TRUE(models.error().message.starts_with("invalid model manifest: ")) << models.error().message;
  }
  // The parser would take a NUL for the end of the text and ignore the rest.
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal. As plain C strings they would end at the NUL
  // and the test would lose what it is about. The NUL stands after the document, before more text,
  // between two documents, before the document and inside a string value.
  const std::string with_nul[] = {good + "\0"s, good + "\0 x"s, "{\"version\":1,\"models\":[]}\0{}"s,
                                  "\n \0"s + good, R"({"version":1,"models":[],"x":"a)"s + "\0"s + R"("})"};
  for (const std::string& bad : with_nul) {
    auto models = parse_manifest(bad);
    // Prints the length to tell the cases apart, as the texts themselves contain a NUL.
    ASSERT_FALSE(models.has_value()) << bad.size();
    EXPECT_TRUE(models.error().message.starts_with("invalid model manifest: ")) << models.error().message;
    EXPECT_THAT(models.error().message, ::testing::HasSubstr("invalid character NUL"));
  }
  EXPECT_THAT(parse_manifest("\n \0"s + good).error().message, ::testing::HasSubstr("line 2, column 2"));
}

TEST(ParseManifest, UnknownKeysAreSkippedAndNullNoteIsNone) {
  json doc = small_document();
  // The double braces give the object {"deep": true}. Together with the next two lines this puts
  // an unknown key at each level: document, model and file.
  doc["extra"] = {{"deep", true}};
  doc["models"][0]["colour"] = "blue";
  doc["models"][0]["files"][0]["mirror"] = "https://example.invalid/other";
  // An explicit null is the same as no note, whereas a value of another type is an error, as the
  // row "note as number" shows.
  doc["models"][0]["note"] = nullptr;
  auto models = parse_manifest(doc.dump());
  ASSERT_TRUE(models.has_value()) << models.error().display();
  EXPECT_EQ((*models)[0].note, std::nullopt);
}

TEST(FindModel, ExactIdOnly) {
  auto models = parse_manifest(small_document().dump()).value();
  // Adds a second entry with the id "tiny", so the lookup has to choose between duplicates.
  models.push_back(models[0]);
  models.back().name = "Second tiny";
  // The pointer is taken after the push_back, because growing the vector may move its elements and
  // leave earlier pointers dangling.
  const ModelEntry* found = find_model(models, "tiny");
  ASSERT_NE(found, nullptr);
  // Compares addresses: the first duplicate wins, and the result points into the list that was
  // passed in, not to a copy.
  EXPECT_EQ(found, &models[0]);
  EXPECT_EQ(find_model(models, "Tiny"), nullptr);
  EXPECT_EQ(find_model(models, "tin"), nullptr);
  EXPECT_EQ(find_model(models, ""), nullptr);
}

class ModelsFolder : public ::testing::Test {
 protected:
  // Creates missing parent folders and replaces an existing file, so a second call sets a new
  // exact size. The stream is a temporary that closes at the end of the statement, so the full
  // size is on disk before the next check.
  void write(const fs::path& relative, std::size_t bytes) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }

  core::testing::TempDir dir_{"mu-asr-manifest"};
  // Initialised from dir_, so it must stay declared after it.
  const fs::path root_ = dir_.path();
};

TEST_F(ModelsFolder, InstallState) {
  // Held by value: the parsed list is a temporary that is gone after this statement, and a
  // reference into it would dangle.
  const ModelEntry entry =
      parse_manifest(small_document().dump()).value()[0];  // encoder.onnx 5, tokenizer/vocab.json 7
  EXPECT_EQ(model_dir(root_, "tiny"), root_ / "tiny");

  EXPECT_EQ(install_state(root_, entry), InstallState::Missing);
  fs::create_directories(root_ / "tiny");
  // The folder now exists, but this name is not in the entry, so its right size of 5 does not
  // count and the state stays Missing.
  write("tiny/encoder.part", 5);
  EXPECT_EQ(install_state(root_, entry), InstallState::Missing);
  write("tiny/encoder.onnx", 5);
  EXPECT_EQ(install_state(root_, entry), InstallState::Incomplete);
  // One byte short of 7. With 8 bytes further down the state is Incomplete again, so the size must
  // match exactly and not just be reached.
  write("tiny/tokenizer/vocab.json", 6);
  EXPECT_EQ(install_state(root_, entry), InstallState::Incomplete);
  write("tiny/tokenizer/vocab.json", 7);
  EXPECT_EQ(install_state(root_, entry), InstallState::Ready);
  write("tiny/tokenizer/vocab.json", 8);
  EXPECT_EQ(install_state(root_, entry), InstallState::Incomplete);

  // Links are followed: a link to a file of the right size counts, a broken one does not.
  write("elsewhere.bin", 7);
  // The regular file has to go first, as create_symlink fails when the path already exists.
  fs::remove(root_ / "tiny/tokenizer/vocab.json");
  fs::create_symlink(root_ / "elsewhere.bin", root_ / "tiny/tokenizer/vocab.json");
  EXPECT_EQ(install_state(root_, entry), InstallState::Ready);
  fs::remove(root_ / "elsewhere.bin");
  EXPECT_EQ(install_state(root_, entry), InstallState::Incomplete);

  // With no files listed, "all files are there" would hold trivially. The state must be Missing
  // even though the folder exists and has content.
  ModelEntry empty = entry;
  empty.files.clear();
  EXPECT_EQ(install_state(root_, empty), InstallState::Missing);
  EXPECT_EQ(install_state_name(InstallState::Incomplete), "incomplete");
}

TEST_F(ModelsFolder, RemoveModelFolder) {
  // Removing a model that has no folder is a success, so callers need no check beforehand.
  EXPECT_TRUE(remove_model_folder(root_, "never-downloaded").has_value());

  write("tiny/encoder.onnx", 5);
  // A leftover that the catalogue does not name, in a subfolder, must go with the rest of the
  // folder.
  write("tiny/tokenizer/vocab.part", 3);
  write("keep/model.bin", 1);
  ASSERT_TRUE(remove_model_folder(root_, "tiny").has_value());
  EXPECT_FALSE(fs::exists(root_ / "tiny"));
  EXPECT_TRUE(fs::exists(root_ / "keep/model.bin"));

  for (const char* id : {"", ".", "..", "keep/..", "../x", "a\\b"}) {
    SCOPED_TRACE(id);
    // The root is now "keep" itself, so an accepted "" or "." would delete it and ".." would
    // delete the folder above. The file checked after the loop would be gone in either case.
    auto removed = remove_model_folder(root_ / "keep", id);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, core::CoreError::Kind::Model);
    EXPECT_TRUE(removed.error().message.starts_with("cannot remove model: ")) << removed.error().message;
  }
  EXPECT_TRUE(fs::exists(root_ / "keep/model.bin"));
}

}  // namespace
}  // namespace mu::asr
