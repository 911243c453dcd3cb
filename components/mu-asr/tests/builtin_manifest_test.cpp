// The built-in catalogue against the expected table and the publishers'
// addresses and digests (tests/data/model-files.tsv).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "mu/asr/download.h"
#include "mu/asr/manifest.h"

namespace mu::asr {
namespace {

// The address and the digest of a file are not part of this table; they are compared with the data
// file in a test of their own.
struct ExpectedFile {
  const char* name;
  std::uint64_t size;
};

// One row of the table, in plain text where the catalogue has richer types: the kind is compared
// through kind_json, and the languages are split into a list first.
struct ExpectedEntry {
  const char* id;
  const char* name;
  const char* kind;
  bool multilingual;
  const char* languages;  // separated by blanks
  // Compared as a figure of its own, not worked out from the file sizes. The entries do not follow
  // one common formula: whisper-tiny-en-int8 has 103,627,191 bytes and says 103, while
  // whisper-large-v3-q5_0 has 1,081,140,203 bytes and says 1031.
  std::uint32_t size_mb;
  const char* speed;
  const char* quality;
  const char* license;
  const char* note;  // null: none
  std::vector<ExpectedFile> files;
};

// Built on the first call and then shared by reference. The order of the rows matters, since the
// test pairs them with the catalogue by position.
const std::vector<ExpectedEntry>& expected_entries() {
  static const std::vector<ExpectedEntry> entries = {
      {"whisper-large-v3-q5_0", "Whisper Large v3 (recommended for Apple)", "whisper-ggml", true, "auto", 1031, "slower", "best",
       "MIT (OpenAI Whisper large-v3, GGML Q5_0 by whisper.cpp)", "Uses the graphics chip.",
       {{"ggml-large-v3-q5_0.bin", 1081140203}}},
      {"whisper-large-v3-turbo-q5_0", "Whisper Large v3 Turbo (recommended for Windows)", "whisper-ggml", true, "auto", 547, "fast", "best",
       "MIT (OpenAI Whisper large-v3-turbo, GGML Q5_0 by whisper.cpp)", "Uses the graphics chip.",
       {{"ggml-large-v3-turbo-q5_0.bin", 574041195}}},
      {"moonshine-base-en-int8", "Moonshine Base (English)", "moonshine", false, "en", 274, "very fast", "better",
       "MIT (Moonshine AI, ONNX int8 by k2-fsa)", nullptr,
       {{"cached_decode.int8.onnx", 99983837}, {"encode.int8.onnx", 50311494}, {"preprocess.onnx", 14077290}, {"tokens.txt", 436688}, {"uncached_decode.int8.onnx", 122120451}}},
      {"moonshine-tiny-en-int8", "Moonshine Tiny (English)", "moonshine", false, "en", 118, "fastest", "good",
       "MIT (Moonshine AI, ONNX int8 by k2-fsa)", nullptr,
       {{"cached_decode.int8.onnx", 45264830}, {"encode.int8.onnx", 18249187}, {"preprocess.onnx", 6800738}, {"tokens.txt", 436688}, {"uncached_decode.int8.onnx", 53216096}}},
      {"parakeet-v2-en-int8", "Parakeet (English, most accurate)", "transducer", false, "en", 631, "fast", "best",
       "CC BY 4.0 (NVIDIA Parakeet TDT 0.6B v2, ONNX int8 by k2-fsa)", nullptr,
       {{"decoder.int8.onnx", 7257753}, {"encoder.int8.onnx", 652184296}, {"joiner.int8.onnx", 1739080}, {"tokens.txt", 9384}}},
      {"parakeet-v3-eu-int8", "Parakeet (25 European languages)", "transducer", true, "auto bg cs da de el en es et fi fr hr hu it lt lv mt nl pl pt ro ru sk sl sv uk", 639, "fast", "best",
       "CC BY 4.0 (NVIDIA Parakeet TDT 0.6B v3, ONNX int8 by k2-fsa)", nullptr,
       {{"decoder.int8.onnx", 11845275}, {"encoder.int8.onnx", 652184281}, {"joiner.int8.onnx", 6355277}, {"tokens.txt", 93939}}},
      {"nemotron-3.5-streaming-0.6b-int8", "Nemotron 3.5 (many languages)", "nemotron", true, "auto ar bg cs da de en es et fi fr hi hr hu it ja ko nl pl pt ro ru sk sv tr uk vi zh", 651, "fast", "best",
       "OpenMDW-1.1 (NVIDIA Nemotron 3.5 ASR streaming 0.6B, ONNX int8 by k2-fsa)", "Runs on the processor. Not the 30B model.",
       {{"encoder.int8.onnx", 657601403}, {"decoder.int8.onnx", 14978075}, {"joiner.int8.onnx", 9504438}, {"tokens.txt", 131440}}},
      {"qwen3-asr-1.7b-int8", "Qwen3-ASR 1.7B", "qwen3", true, "auto", 2292, "slower", "best",
       "Apache-2.0 (Qwen3-ASR-1.7B, ONNX int8 export for sherpa-onnx)", "For a phrase. About 3.5 GB of memory.",
       {{"conv_frontend.onnx", 48080441}, {"encoder.int8.onnx", 314222162}, {"decoder.int8.onnx", 2037458645}, {"tokenizer/vocab.json", 2776833}, {"tokenizer/merges.txt", 1671853}, {"tokenizer/tokenizer_config.json", 12487}}},
      {"whisper-tiny-en-int8", "Whisper Tiny (English)", "whisper", false, "en", 103, "fastest", "basic",
       "MIT (OpenAI Whisper weights, ONNX int8 by k2-fsa)", nullptr,
       {{"encoder.onnx", 12937772}, {"decoder.onnx", 89853865}, {"tokens.txt", 835554}}},
      {"whisper-base-en-int8", "Whisper Base (English)", "whisper", false, "en", 160, "fast", "good",
       "MIT (OpenAI Whisper weights, ONNX int8 by k2-fsa)", nullptr,
       {{"encoder.onnx", 29120534}, {"decoder.onnx", 130669978}, {"tokens.txt", 835554}}},
      {"whisper-small-en-int8", "Whisper Small (English)", "whisper", false, "en", 375, "medium", "high",
       "MIT (OpenAI Whisper weights, ONNX int8 by k2-fsa)", nullptr,
       {{"encoder.onnx", 112442483}, {"decoder.onnx", 262223042}, {"tokens.txt", 835554}}},
      {"whisper-tiny-multi-int8", "Whisper Tiny (Multilingual)", "whisper", true, "auto", 103, "fastest", "basic",
       "MIT (OpenAI Whisper weights, ONNX int8 by k2-fsa)", nullptr,
       {{"encoder.onnx", 12937772}, {"decoder.onnx", 89855401}, {"tokens.txt", 816730}}},
      {"whisper-base-multi-int8", "Whisper Base (Multilingual)", "whisper", true, "auto", 160, "fast", "good",
       "MIT (OpenAI Whisper weights, ONNX int8 by k2-fsa)", nullptr,
       {{"encoder.onnx", 29120534}, {"decoder.onnx", 130672026}, {"tokens.txt", 816730}}},
      {"whisper-small-multi-int8", "Whisper Small (Multilingual)", "whisper", true, "auto", 375, "medium", "high",
       "MIT (OpenAI Whisper weights, ONNX int8 by k2-fsa)", nullptr,
       {{"encoder.onnx", 112442483}, {"decoder.onnx", 262226114}, {"tokens.txt", 816730}}},
      {"qwen2.5-1.5b-instruct-q4", "Writing assistant (recommended)", "llm", true, "auto", 1066, "medium", "better",
       "Apache-2.0 (Qwen2.5 by Alibaba Cloud, GGUF by the Qwen team)", nullptr,
       {{"model.gguf", 1117320736}}},
      {"qwen2.5-0.5b-instruct-q4", "Writing assistant (light)", "llm", true, "auto", 469, "fast", "basic",
       "Apache-2.0 (Qwen2.5 by Alibaba Cloud, GGUF by the Qwen team)", nullptr,
       {{"model.gguf", 491400032}}},
      {"speaker-wespeaker-en", "Speaker labels", "speaker", true, "auto", 26, "fast", "good",
       "Apache-2.0 (WeSpeaker ResNet34, ONNX by k2-fsa)", nullptr,
       {{"model.onnx", 26530550}}},
  };
  return entries;
}

// Reading with >> skips runs of blanks, so no empty word can appear, and an empty text gives an
// empty list. The order is kept, because the test compares whole lists: "auto bg cs" gives auto,
// bg, cs.
std::vector<std::string> split_blanks(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Holds a row of the data file, and in the test also a file of the catalogue, so that both sides
// can be compared field by field.
struct PublishedFile {
  std::string model_id;
  std::string name;
  std::uint64_t size = 0;
  std::string url;
  std::string sha256;
};

// Reads the rows in the order of the file. This function returns a value, so it cannot use
// ASSERT_TRUE; when the data file is missing it goes on and returns an empty list, and the count
// check in the test then stops the comparison.
std::vector<PublishedFile> published_files() {
  std::ifstream in(MU_ASR_TEST_DATA_DIR "/model-files.tsv");
  EXPECT_TRUE(in.good());
  std::vector<PublishedFile> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The five fields are separated by tabs and have a fixed order: model id, file name, size,
    // address, digest.
    std::istringstream fields(line);
    PublishedFile f;
    std::string size;
    std::getline(fields, f.model_id, '\t');
    std::getline(fields, f.name, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, f.url, '\t');
    // No tab follows the digest, so this takes the rest of the line. A carriage return at the end
    // would become part of the digest and fail the comparison.
    std::getline(fields, f.sha256, '\t');
    // Throws when the field does not begin with a number, for example when a column is missing;
    // GoogleTest reports that as a failure of the test.
    f.size = std::stoull(size);
    out.push_back(std::move(f));
  }
  return out;
}

// Goes through both lists in step, so an entry that only moved to another place fails as well. The
// order of the files within an entry is checked in the same way.
TEST(BuiltinManifest, MatchesTheCatalogueTable) {
  const std::vector<ModelEntry> models = builtin_manifest();
  const auto& expected = expected_entries();
  // The fixed number catches an entry that was taken out of the catalogue and out of the table
  // together; adding a model means changing it here and in the Form test.
  ASSERT_EQ(models.size(), 17u);
  ASSERT_EQ(models.size(), expected.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    const ModelEntry& m = models[i];
    const ExpectedEntry& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(m.id, e.id);
    EXPECT_EQ(m.name, e.name);
    EXPECT_EQ(kind_json(m.kind), e.kind);
    EXPECT_EQ(m.multilingual, e.multilingual);
    EXPECT_EQ(m.languages, split_blanks(e.languages));
    EXPECT_EQ(m.size_mb, e.size_mb);
    EXPECT_EQ(m.speed, e.speed);
    EXPECT_EQ(m.quality, e.quality);
    EXPECT_EQ(m.license, e.license);
    // A null note must match a note that is absent; an empty text in the catalogue would not do.
    EXPECT_EQ(m.note, e.note ? std::optional<std::string>(e.note) : std::nullopt);
    // Must stop the test on a difference, because the loop uses the same index in both lists.
    ASSERT_EQ(m.files.size(), e.files.size());
    for (std::size_t j = 0; j < m.files.size(); ++j) {
      EXPECT_EQ(m.files[j].name, e.files[j].name);
      EXPECT_EQ(m.files[j].size, e.files[j].size);
    }
  }
}

// Compares the name, size, address and digest of each file with the row at the same position in
// the data file.
TEST(BuiltinManifest, AddressesAndDigestsAreThePublishedOnes) {
  const std::vector<ModelEntry> models = builtin_manifest();
  const std::vector<PublishedFile> published = published_files();
  // Flattens the catalogue in its own order, entry by entry and file by file. The rows of the data
  // file have to stand in that order too.
  std::vector<PublishedFile> ours;
  for (const ModelEntry& m : models) {
    for (const ModelFile& f : m.files) ours.push_back({m.id, f.name, f.size, f.url, f.sha256});
  }
  // The 17 entries have 51 files between them. As above, the fixed number notices a file that went
  // missing on both sides.
  ASSERT_EQ(ours.size(), 51u);
  ASSERT_EQ(ours.size(), published.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // Named after the published row, so that a shifted list shows at once which row was expected
    // here.
    SCOPED_TRACE(published[i].model_id + " " + published[i].name);
    EXPECT_EQ(ours[i].model_id, published[i].model_id);
    EXPECT_EQ(ours[i].name, published[i].name);
    EXPECT_EQ(ours[i].size, published[i].size);
    EXPECT_EQ(ours[i].url, published[i].url);
    EXPECT_EQ(ours[i].sha256, published[i].sha256);
  }
}

// Checks rules that hold for any manifest entry, without comparing with a table. It starts from
// the text rather than from the parsed list, so a text that does not parse is reported with the
// parser's message.
TEST(BuiltinManifest, Form) {
  const std::string_view text = builtin_manifest_text();
  auto parsed = parse_manifest(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();

  std::set<std::string> ids;
  for (const ModelEntry& m : *parsed) {
    SCOPED_TRACE(m.id);
    // insert returns false in second when the id is already there.
    EXPECT_TRUE(ids.insert(m.id).second) << "duplicate id";
    EXPECT_FALSE(m.files.empty());
    // Every final name and every part name in one folder is distinct, so no
    // download can resume from, or delete, another file's bytes.
    std::set<std::string> paths;
    for (const ModelFile& f : m.files) {
      SCOPED_TRACE(f.name);
      EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
      // None of these characters may stand in an address: blanks, tabs and line ends, and the
      // quote and the backslash.
      EXPECT_EQ(f.url.find_first_of(" \t\r\n\"\\"), std::string::npos) << f.url;
      // SHA-256 has 32 bytes, so 64 hex digits. The next check allows lower case only, so a digest
      // copied in capitals fails.
      ASSERT_EQ(f.sha256.size(), 64u);
      EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << f.sha256;
      EXPECT_GT(f.size, 0u);
      EXPECT_TRUE(paths.insert(f.name).second) << "duplicate file name";
      // Part names replace the last extension, so a.onnx and a.txt in one folder would both use
      // a.part and fail here. Final names are in the same set, which also catches a file that is
      // itself called a.part.
      EXPECT_TRUE(paths.insert(part_path(f.name).string()).second) << "part name collides";
    }
  }
  EXPECT_EQ(ids.size(), 17u);
}

}  // namespace
}  // namespace mu::asr
