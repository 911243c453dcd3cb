// Model files that sherpa-onnx would end the process on (a missing metadata
// key, a token line it cannot read, a Qwen3 vocabulary without "<asr_text>",
// Moonshine decoders whose state counts disagree) give a load error
// naming the file, through the real loader. The graphs only declare what the
// checks read, so without a check the library fails on them otherwise, or
// ends this test process.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "mu/asr/local_transcriber.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/asr/testing/onnx_stub.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;
using testing::StubGraph;
using testing::StubValue;

using Files = std::map<std::string, std::string>;
using Meta = std::vector<std::pair<std::string, std::string>>;

// Builds a graph with numbered placeholder names and the shape {1, -1} for each input and output,
// where -1 stands for a symbolic dimension. The number of inputs and outputs is what the layouts
// vary; a layout whose shape matters sets dims itself afterwards.
StubGraph stub(Meta metadata, std::size_t inputs, std::size_t outputs) {
  StubGraph g;
  g.metadata = std::move(metadata);
  for (std::size_t i = 0; i < inputs; ++i) g.inputs.push_back({"in" + std::to_string(i), {1, -1}});
  for (std::size_t i = 0; i < outputs; ++i) g.outputs.push_back({"out" + std::to_string(i), {1, -1}});
  return g;
}

// Changes nothing when the key is absent, so a misspelt key leaves the layout undamaged and its
// case then fails on the error text.
void set_key(StubGraph& g, const std::string& key, const std::string& value) {
  for (auto& [k, v] : g.metadata) {
    if (k == key) v = value;
  }
}

// Removes the whole entry, which is how a case makes a key missing. An absent key is not an error
// here either.
void drop_key(StubGraph& g, const std::string& key) {
  std::erase_if(g.metadata, [&](const auto& kv) { return kv.first == key; });
}

// Lines without a number or without a symbol are read, not refused.
const std::string kTokens = "a 0\nb 1\n\xe2\x96\x81" "c 2\n\n3\nd 99999999999\n";
// NeMo's: three tokens and the blank last.
const std::string kNemoTokens = "a 0\nb 1\n\n\xe2\x96\x81" "c 2\n<blk> 3\n";

// Per family, the files with every declaration the library reads; each case
// below breaks one of them.
struct Layout {
  // Keyed by the file name as the catalogue entry spells it, folder included. A name the entry
  // does not list is not written by install.
  std::map<std::string, StubGraph> graphs;
  // Written after the graph of the same name if both exist, so a text that is to replace a graph
  // needs the graph erased first.
  Files texts;
};

// The numbers agree with one another: the token ids 50 to 58 lie below n_vocab 60, sot_sequence is
// sot, the first language token and transcribe, and the two language tokens 57 and 58 pair with
// the two codes en and de. A case that changes one value breaks that agreement.
Layout whisper() {
  return {{{"encoder.onnx", stub({{"n_mels", "80"}, {"n_text_layer", "1"}, {"n_text_ctx", "8"}, {"n_text_state", "4"},
                                  {"n_vocab", "60"}, {"sot", "50"}, {"eot", "51"}, {"blank_id", "52"},
                                  {"translate", "53"}, {"transcribe", "54"}, {"is_multilingual", "1"},
                                  {"no_timestamps", "55"}, {"no_speech", "56"}, {"sot_sequence", "50,57,54"},
                                  {"all_language_tokens", "57,58"}, {"all_language_codes", "en,de"}},
                                 1, 2)},
           {"decoder.onnx", stub({}, 6, 3)}},
          {{"tokens.txt", kTokens}}};
}

// The state count ties the two decoders together: the uncached one gives one output and its
// states, the cached one takes three inputs and those states. With 4 and 4 that is 5 outputs
// against 7 inputs; with 4 and 3 the cached decoder has 6 inputs and cannot take what the other
// gives.
Layout moonshine(std::size_t uncached_states, std::size_t cached_states) {
  return {{{"preprocess.onnx", stub({}, 1, 1)},
           {"encode.int8.onnx", stub({}, 2, 1)},
           {"uncached_decode.int8.onnx", stub({}, 3, 1 + uncached_states)},
           {"cached_decode.int8.onnx", stub({}, 3 + cached_states, 1 + cached_states)}},
          {{"tokens.txt", kTokens}}};
}

Layout transducer() {
  StubGraph joiner = stub({}, 2, 1);
  // The last dimension is the number of scores: vocab_size 3 and one for the blank make 4, the
  // same as the four token lines of kNemoTokens. Changing vocab_size alone therefore makes the
  // joiner disagree.
  joiner.outputs[0].dims = {-1, 1, 4};
  return {{{"encoder.int8.onnx", stub({{"vocab_size", "3"}, {"subsampling_factor", "8"}, {"pred_rnn_layers", "1"},
                                       {"pred_hidden", "4"}, {"normalize_type", ""}, {"feat_dim", "128"}},
                                      2, 2)},
           {"decoder.int8.onnx", stub({}, 4, 4)},
           {"joiner.int8.onnx", joiner}},
          {{"tokens.txt", kNemoTokens}}};
}

// Unlike transducer(), this encoder has no feat_dim key, and its joiner keeps the symbolic shape
// that stub gives.
Layout nemotron() {
  StubGraph encoder = stub({{"vocab_size", "3"}, {"window_size", "9"}, {"chunk_shift", "8"},
                            {"subsampling_factor", "8"}, {"pred_rnn_layers", "1"}, {"pred_hidden", "4"},
                            {"cache_last_channel_dim1", "1"}, {"cache_last_channel_dim2", "2"},
                            {"cache_last_channel_dim3", "3"}, {"cache_last_time_dim1", "1"},
                            {"cache_last_time_dim2", "2"}, {"cache_last_time_dim3", "3"}},
                           5, 5);
  // The middle dimension is the feature count, taken from the shape since no metadata key carries
  // it. The case that makes it -1 expects a load error.
  encoder.inputs[0].dims = {-1, 128, -1};
  return {{{"encoder.int8.onnx", encoder}, {"decoder.int8.onnx", stub({}, 4, 4)}, {"joiner.int8.onnx", stub({}, 2, 1)}},
          {{"tokens.txt", kNemoTokens}}};
}

// The vocabulary and the tokenizer configuration are parameters because a special token may stand
// in either; the merges file stays the same in each case.
Layout qwen3(const std::string& vocab, const std::string& config) {
  return {{{"conv_frontend.onnx", stub({}, 1, 1)},
           {"encoder.int8.onnx", stub({}, 2, 1)},
           {"decoder.int8.onnx", stub({}, 4, 1)}},
          {{"tokenizer/vocab.json", vocab}, {"tokenizer/merges.txt", "#version: 0.2\n"},
           {"tokenizer/tokenizer_config.json", config}}};
}

// Holds "<asr_text>" itself, so it goes with an empty configuration "{}".
const std::string kVocab = R"({"a": 0, "<|audio_pad|>": 1, "<asr_text>": 2, "<|im_end|>": 3})";

struct Case {
  const char* name;
  const char* catalogue_id;  // the entry whose kind and file names are used
  Layout layout;
  // Applied to a copy of the layout before it is written. It does nothing where the layout is
  // already wrong as built, or where the requested language is what fails.
  std::function<void(Layout&)> damage;
  std::string detail;  // of "cannot load {name}: {detail}"
  // Null means that the load request names no language.
  const char* language = nullptr;
};

class SherpaFilesTest : public ::testing::Test {
 protected:
  // Lays the layout out under the catalogue entry's file names, with the
  // entry's sizes and digests taken from what was written.
  ModelEntry install(const char* catalogue_id, const Layout& layout) {
    // A copy of the built-in entry, so the changes below stay local. The id must exist in the
    // manifest, since the result is dereferenced unchecked.
    ModelEntry entry = *find_model(builtin_manifest(), catalogue_id);
    // A fresh id gives a fresh folder, case-1, case-2 and so on, so that files left by an earlier
    // case in the shared folder_ cannot stand in for those of a later one.
    entry.id = std::string("case-") + std::to_string(++count_);
    for (const ModelFile& f : entry.files) {
      const fs::path path = model_dir(folder_.path(), entry.id) / f.name;
      // File names may hold a folder of their own, as tokenizer/vocab.json does, so the parent is
      // made for each file and not once per model.
      fs::create_directories(path.parent_path());
      // The file is created even when the layout has nothing for it, and is then empty. The stream
      // closes at the end of each round, so the contents are on disk before describe_files reads
      // them.
      std::ofstream out(path, std::ios::binary);
      if (const auto g = layout.graphs.find(f.name); g != layout.graphs.end()) out << testing::onnx_stub(g->second);
      if (const auto t = layout.texts.find(f.name); t != layout.texts.end()) out << t->second;
    }
    // Has to come after the loop. Sizes and digests that match the damaged files let the load get
    // past the integrity check to the checks of the contents.
    return testing::describe_files(std::move(entry), folder_.path());
  }

  testing::ModelFolder folder_;
  // Counts the installs within one test; gtest makes a new fixture, and so a new folder and count,
  // for the next test.
  int count_ = 0;
};

TEST_F(SherpaFilesTest, BrokenFilesAreLoadErrorsNamingTheFile) {
  // These three make the damage functions. The inner lambdas copy the pointers, which stay valid
  // because they point to string literals.
  const auto token_lines = [](const char* tokens) { return [=](Layout& l) { l.texts["tokens.txt"] = tokens; }; };
  // A file name missing from the layout would add an empty graph under that name, which install
  // then ignores, so the names here must match the layout's exactly.
  const auto key = [](const char* file, const char* k) { return [=](Layout& l) { drop_key(l.graphs[file], k); }; };
  const auto value = [](const char* file, const char* k, const char* v) {
    return [=](Layout& l) { set_key(l.graphs[file], k, v); };
  };
  // Each case departs from a complete layout in one respect, and the detail names the file at
  // fault. Some depend on two files: with vocab_size 4 the joiner would need 5 scores but declares
  // 4, and with a tdt model named in the url 4 scores leave no room for durations. A blank that is
  // present but first is refused like a missing one, because its position counts.
  const std::vector<Case> cases = {
      {"whisper without a key", "whisper-tiny-multi-int8", whisper(), key("encoder.onnx", "n_text_ctx"),
       "encoder.onnx lacks the metadata key 'n_text_ctx'"},
      {"whisper with an empty key", "whisper-tiny-multi-int8", whisper(), value("encoder.onnx", "no_speech", ""),
       "encoder.onnx lacks the metadata key 'no_speech'"},
      {"whisper with a negative key", "whisper-tiny-multi-int8", whisper(), value("encoder.onnx", "n_vocab", "-1"),
       "encoder.onnx has an invalid value for the metadata key 'n_vocab'"},
      {"whisper with a word in a list", "whisper-tiny-multi-int8", whisper(),
       value("encoder.onnx", "sot_sequence", "50,x"),
       "encoder.onnx has an invalid value for the metadata key 'sot_sequence'"},
      {"whisper without its language codes", "whisper-tiny-multi-int8", whisper(),
       key("encoder.onnx", "all_language_codes"), "encoder.onnx lacks the metadata key 'all_language_codes'"},
      {"whisper with more codes than tokens", "whisper-tiny-multi-int8", whisper(),
       value("encoder.onnx", "all_language_codes", "en,de,fr"),
       "encoder.onnx has an invalid value for the metadata key 'all_language_codes'"},
      {"whisper asked for a language it lacks", "whisper-tiny-multi-int8", whisper(), [](Layout&) {},
       "encoder.onnx does not list the language 'fr'", "fr"},
      {"whisper with a third field", "whisper-tiny-multi-int8", whisper(), token_lines("YQ== 0\nYg== 1 2\n"),
       "tokens.txt line 2 is not a token and its number"},
      {"moonshine with a word for a number", "moonshine-tiny-en-int8", moonshine(4, 4), token_lines("a 0\nb one\n"),
       "tokens.txt line 2 is not a token and its number"},
      {"moonshine with a sign alone for a number", "moonshine-tiny-en-int8", moonshine(4, 4), token_lines("a 0\nb -\n"),
       "tokens.txt line 2 is not a token and its number"},
      {"moonshine decoders of 4 and 3 states", "moonshine-tiny-en-int8", moonshine(4, 3), [](Layout&) {},
       "cached_decode.int8.onnx does not take the 4 states that uncached_decode.int8.onnx gives"},
      {"moonshine decoders of 4 and 5 states", "moonshine-tiny-en-int8", moonshine(4, 5), [](Layout&) {},
       "cached_decode.int8.onnx does not take the 4 states that uncached_decode.int8.onnx gives"},
      {"moonshine uncached decoder with a fourth input", "moonshine-tiny-en-int8", moonshine(4, 4),
       [](Layout& l) { l.graphs["uncached_decode.int8.onnx"].inputs.push_back({"extra", {1}}); },
       "uncached_decode.int8.onnx is not a Moonshine decoder"},
      {"transducer without a key", "parakeet-v2-en-int8", transducer(), key("encoder.int8.onnx", "pred_hidden"),
       "encoder.int8.onnx lacks the metadata key 'pred_hidden'"},
      {"transducer with a negative feature count", "parakeet-v2-en-int8", transducer(),
       value("encoder.int8.onnx", "feat_dim", "-128"),
       "encoder.int8.onnx has an invalid value for the metadata key 'feat_dim'"},
      {"transducer joiner of another vocabulary", "parakeet-v2-en-int8", transducer(),
       value("encoder.int8.onnx", "vocab_size", "4"),
       "joiner.int8.onnx does not give the scores that the vocabulary of encoder.int8.onnx asks for"},
      {"tdt transducer joiner without durations", "parakeet-v2-en-int8", transducer(),
       [](Layout& l) { l.graphs["encoder.int8.onnx"].metadata.push_back({"url", "parakeet-tdt-0.6b"}); },
       "joiner.int8.onnx does not give the scores that the vocabulary of encoder.int8.onnx asks for"},
      {"transducer normalised otherwise", "parakeet-v2-en-int8", transducer(),
       value("encoder.int8.onnx", "normalize_type", "all_features"),
       "encoder.int8.onnx has an invalid value for the metadata key 'normalize_type'"},
      {"transducer with a three-field token line", "parakeet-v2-en-int8", transducer(), token_lines("a b 0\n"),
       "tokens.txt line 1 is not a token and its number"},
      {"transducer without the blank", "parakeet-v2-en-int8", transducer(), token_lines("a 0\nb 1\nc 2\nd 3\n"),
       "tokens.txt does not hold the 3 tokens and the blank last that the encoder's vocab_size asks for"},
      {"transducer with the blank first", "parakeet-v2-en-int8", transducer(),
       token_lines("<blk> 0\na 1\nb 2\nc 3\n"),
       "tokens.txt does not hold the 3 tokens and the blank last that the encoder's vocab_size asks for"},
      {"nemotron without a cache key", "nemotron-3.5-streaming-0.6b-int8", nemotron(),
       key("encoder.int8.onnx", "cache_last_time_dim2"), "encoder.int8.onnx lacks the metadata key 'cache_last_time_dim2'"},
      {"nemotron with a symbolic feature count", "nemotron-3.5-streaming-0.6b-int8", nemotron(),
       [](Layout& l) { l.graphs["encoder.int8.onnx"].inputs[0].dims = {-1, -1, -1}; },
       "encoder.int8.onnx does not declare its number of features"},
      {"nemotron decoder of one output", "nemotron-3.5-streaming-0.6b-int8", nemotron(),
       [](Layout& l) { l.graphs["decoder.int8.onnx"].outputs.resize(1); }, "decoder.int8.onnx is not a NeMo decoder"},
      {"nemotron with a malformed token line", "nemotron-3.5-streaming-0.6b-int8", nemotron(), token_lines("a 0x1\n"),
       "tokens.txt line 1 is not a token and its number"},
      {"nemotron with a token too many", "nemotron-3.5-streaming-0.6b-int8", nemotron(),
       token_lines("a 0\nb 1\nc 2\n<blk> 3\nd 4\n"),
       "tokens.txt does not hold the 3 tokens and the blank last that the encoder's vocab_size asks for"},
      {"qwen3 vocabulary without <asr_text>", "qwen3-asr-1.7b-int8",
       qwen3(R"({"a": 0, "<|audio_pad|>": 1})", "{}"), [](Layout&) {},
       "tokenizer/vocab.json does not hold the token '<asr_text>'"},
      {"qwen3 vocabulary unreadable", "qwen3-asr-1.7b-int8", qwen3(R"({"a": 0,)", "{}"), [](Layout&) {},
       "tokenizer/vocab.json is not a token vocabulary"},
      {"qwen3 vocabulary of lists", "qwen3-asr-1.7b-int8", qwen3(R"({"a": [0]})", "{}"), [](Layout&) {},
       "tokenizer/vocab.json is not a token vocabulary"},
      {"graph cut short", "whisper-tiny-en-int8", whisper(),
       [](Layout& l) {
         // Keeps the first 40 bytes of the serialized graph. This has to be taken before the graph
         // is erased on the next line.
         l.texts["encoder.onnx"] = testing::onnx_stub(l.graphs["encoder.onnx"]).substr(0, 40);
         // Without this, install would write the whole graph and then the 40 bytes after it,
         // instead of a file that ends early.
         l.graphs.erase("encoder.onnx");
       },
       "encoder.onnx cannot be read: not an ONNX graph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and damage changes its argument, so it works on a copy.
    Layout layout = c.layout;
    c.damage(layout);
    const ModelEntry entry = install(c.catalogue_id, layout);
    // The catalogue holds just this case's entry, and the transcriber is new for each case, so
    // nothing loaded earlier can answer the request.
    LocalTranscriber t(folder_.path(), {entry}, 1);
    const auto loaded = t.load({entry.id, c.language ? std::optional<std::string>(c.language) : std::nullopt});
    // Stops the whole test, not just this case, because the error read next exists only when the
    // load failed.
    ASSERT_FALSE(loaded);
    // Compares the complete message. The name is still the built-in entry's, since install changes
    // the id and not the name.
    EXPECT_EQ(loaded.error(), core::CoreError::model(fmt::format("cannot load {}: {}", entry.name, c.detail)));
  }
}

// The complete layouts pass the checks and reach the library, which fails
// on graphs that compute nothing, as it does on any damaged graph.
TEST_F(SherpaFilesTest, CompleteLayoutsReachTheLibrary) {
  // Three inputs and 5 outputs, that is one and the 4 states, make a valid uncached decoder.
  // Listing the initializer "w" among the inputs brings the declared inputs to 4, yet the check
  // must still count 3. The case above with a fourth input that is no initializer is refused.
  StubGraph listed_initializer = stub({}, 3, 5);
  listed_initializer.initializers = {"w"};
  listed_initializer.inputs.push_back({"w", {1}});
  Layout moonshine_with_initializer = moonshine(4, 4);
  moonshine_with_initializer.graphs["uncached_decode.int8.onnx"] = listed_initializer;
  Layout english_whisper = whisper();
  // With is_multilingual at 0 the language codes may be missing; the same key dropped from a
  // multilingual encoder is a load error above.
  set_key(english_whisper.graphs["encoder.onnx"], "is_multilingual", "0");
  drop_key(english_whisper.graphs["encoder.onnx"], "all_language_codes");
  Layout tdt = transducer();
  tdt.graphs["encoder.int8.onnx"].metadata.push_back({"url", "parakeet-tdt-0.6b"});
  // The url makes the joiner's token scores insufficient by themselves, so the last dimension goes
  // beyond the 4 of vocab_size and blank to 9, leaving 5 for durations.
  tdt.graphs["joiner.int8.onnx"].outputs[0].dims = {-1, 1, 9};

  // Pairs in a vector and not a map, because one catalogue id occurs with several layouts.
  const std::vector<std::pair<const char*, Layout>> layouts = {
      {"whisper-tiny-multi-int8", whisper()},
      {"whisper-tiny-en-int8", english_whisper},
      {"moonshine-tiny-en-int8", moonshine(4, 4)},
      {"moonshine-tiny-en-int8", moonshine_with_initializer},
      {"parakeet-v2-en-int8", transducer()},
      {"parakeet-v2-en-int8", tdt},
      {"nemotron-3.5-streaming-0.6b-int8", nemotron()},
      {"qwen3-asr-1.7b-int8", qwen3(kVocab, "{}")},
      // The special tokens listed with the tokenizer's added tokens.
      {"qwen3-asr-1.7b-int8",
       qwen3(R"({"a": 0, "<|audio_pad|>": 1})", R"({"added_tokens_decoder": {"2": {"content": "<asr_text>"}}})")},
  };
  for (const auto& [id, layout] : layouts) {
    SCOPED_TRACE(id);
    const ModelEntry entry = install(id, layout);
    LocalTranscriber t(folder_.path(), {entry}, 1);
    // The multilingual whisper layout lists "de", so the language check lets it through. The
    // English one has no list and must not refuse it.
    const auto loaded = t.load({entry.id, "de"});
    ASSERT_FALSE(loaded);
    // This general message, with no file named, is what shows that the load got past the checks: a
    // refusal by one of them would carry its own detail and fail the comparison below.
    const std::string detail = entry.kind == ModelKind::Nemotron ? "cannot create the Nemotron recogniser"
                                                                 : "cannot create the speech recogniser";
    EXPECT_EQ(loaded.error(), core::CoreError::model(fmt::format("cannot load {}: {}", entry.name, detail)));
  }
}

}  // namespace
}  // namespace mu::asr
