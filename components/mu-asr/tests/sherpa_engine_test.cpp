// sherpa-onnx for real: the declarations in c_api.h against the shipped
// library, the failure paths, and a tiny generated transducer decoded
// through the recogniser.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sherpa_onnx/c_api.h>

#include "mu/asr/local_transcriber.h"
#include "mu/asr/testing/model_folder.h"
#include "mu/asr/testing/tiny_models.h"
#include "mu/core/testing/skip.h"
#include "mu/core/unicode.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;

// The recogniser prints the configuration it read when debug is set. Each
// text field holds its own name and each number a distinct value, and the
// memory right after the struct points to "PAST-THE-END": a field in the
// wrong place, or one the library reads beyond our declaration, shows up in
// the print-out.
template <class Config>
struct Probe {
  // Raw storage with the alignment of the struct and 256 extra bytes behind it, room for 32
  // pointers of 8 bytes.
  alignas(Config) unsigned char bytes[sizeof(Config) + 256];
  Probe() {
    // Static, so the text outlives the constructor and the copied pointers stay valid while the
    // library reads them.
    static const char* const past = "PAST-THE-END";
    // Fills the tail with copies of the pointer itself, not of its characters, starting right at
    // the end of the struct and stopping when a whole pointer no longer fits.
    for (std::size_t i = sizeof(Config); i + sizeof past <= sizeof bytes; i += sizeof past) {
      std::memcpy(bytes + i, &past, sizeof past);
    }
    // Clears just the struct and leaves the tail alone. Fields that a test does not set are then
    // null or zero instead of stray memory.
    std::memset(bytes, 0, sizeof(Config));
  }
  // Gives a reference into the buffer. The library must be handed this address, since a copy of
  // the struct would not have the marked tail behind it.
  Config& config() { return *reinterpret_cast<Config*>(bytes); }
};

// Expects a variable called c in scope. NAME(model_config.tokens) sets c.model_config.tokens to
// the text "model_config.tokens", so the print-out tells which field the library took it from.
#define NAME(field) c.field = #field

// Fills fields spread over the whole struct, lets the library print what it read, and looks for
// each value beside the library's own name for it. The creation itself is meant to fail.
TEST(SherpaLayout, OfflineRecognizerConfigMatchesTheLibrary) {
  Probe<SherpaOnnxOfflineRecognizerConfig> probe;
  auto& c = probe.config();
  // Each is one more than the usual 16000 and 80, so a value that the library fills in by default
  // cannot pass for ours.
  c.feat_config = {16001, 81};
  NAME(model_config.transducer.encoder);
  // Not each field needs a value: if something between two probed fields had the wrong width, the
  // later one would be read from the wrong place.
  NAME(model_config.transducer.joiner);
  NAME(model_config.paraformer.model);
  NAME(model_config.nemo_ctc.model);
  NAME(model_config.whisper.encoder);
  NAME(model_config.whisper.language);
  NAME(model_config.whisper.task);
  c.model_config.whisper.tail_paddings = 11;
  NAME(model_config.tdnn.model);
  NAME(model_config.tokens);
  c.model_config.num_threads = 3;
  c.model_config.debug = 1;
  NAME(model_config.provider);
  NAME(model_config.model_type);
  NAME(model_config.bpe_vocab);
  NAME(model_config.telespeech_ctc);
  NAME(model_config.sense_voice.language);
  NAME(model_config.moonshine.preprocessor);
  NAME(model_config.moonshine.cached_decoder);
  NAME(model_config.moonshine.merged_decoder);
  NAME(model_config.fire_red_asr.decoder);
  NAME(model_config.dolphin.model);
  NAME(model_config.zipformer_ctc.model);
  NAME(model_config.canary.tgt_lang);
  NAME(model_config.wenet_ctc.model);
  NAME(model_config.omnilingual.model);
  NAME(model_config.medasr.model);
  NAME(model_config.funasr_nano.user_prompt);
  // Differs from the 43 given to the other seed below, so that each "seed=" in the print-out can
  // belong to one struct only.
  c.model_config.funasr_nano.seed = 99;
  NAME(model_config.funasr_nano.hotwords);
  NAME(model_config.fire_red_asr_ctc.model);
  NAME(model_config.qwen3_asr.conv_frontend);
  NAME(model_config.qwen3_asr.tokenizer);
  c.model_config.qwen3_asr.max_total_len = 513;
  c.model_config.qwen3_asr.max_new_tokens = 129;
  c.model_config.qwen3_asr.seed = 43;
  NAME(model_config.qwen3_asr.hotwords);
  NAME(model_config.cohere_transcribe.language);
  NAME(lm_config.model);
  NAME(decoding_method);
  c.max_active_paths = 5;
  NAME(rule_fars);
  NAME(hr.rule_fsts);
  NAME(ctc_fst_decoder_config.graph);
  c.ctc_fst_decoder_config.max_active = 4444;

  ::testing::internal::CaptureStderr();
  // Runs while stderr is captured, and the capture is ended before any check, so that the checks
  // work on a complete text and later output goes to the terminal again.
  const SherpaOnnxOfflineRecognizer* r = SherpaOnnxCreateOfflineRecognizer(&c);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The model paths are field names and not files, so no recogniser can come out of this.
  EXPECT_EQ(r, nullptr);  // no such files
  if (r) SherpaOnnxDestroyOfflineRecognizer(r);

  // The marker in the print-out would mean that the library's struct is longer than the one
  // declared here.
  EXPECT_EQ(printed.find("PAST-THE-END"), std::string::npos) << printed;
  // Pieces that span several fields also fix which values stand next to each other. Those for a
  // single field carry its label, so a value under the wrong label is not found.
  for (const char* expected : {
           "sampling_rate=16001, feature_dim=81",
           "encoder_filename=\"model_config.transducer.encoder\"",
           "joiner_filename=\"model_config.transducer.joiner\"",
           "OfflineParaformerModelConfig(model=\"model_config.paraformer.model\")",
           "OfflineNemoEncDecCtcModelConfig(model=\"model_config.nemo_ctc.model\")",
           "encoder=\"model_config.whisper.encoder\"",
           "language=\"model_config.whisper.language\", task=\"model_config.whisper.task\", tail_paddings=11",
           "OfflineTdnnModelConfig(model=\"model_config.tdnn.model\")",
           "language=\"model_config.sense_voice.language\"",
           "preprocessor=\"model_config.moonshine.preprocessor\"",
           "cached_decoder=\"model_config.moonshine.cached_decoder\"",
           "merged_decoder=\"model_config.moonshine.merged_decoder\"",
           "decoder=\"model_config.fire_red_asr.decoder\"",
           "OfflineDolphinModelConfig(model=\"model_config.dolphin.model\")",
           "OfflineZipformerCtcModelConfig(model=\"model_config.zipformer_ctc.model\")",
           "tgt_lang=\"model_config.canary.tgt_lang\"",
           "OfflineWenetCtcModelConfig(model=\"model_config.wenet_ctc.model\")",
           "OfflineOmnilingualAsrCtcModelConfig(model=\"model_config.omnilingual.model\")",
           "OfflineMedAsrCtcModelConfig(model=\"model_config.medasr.model\")",
           "user_prompt=\"model_config.funasr_nano.user_prompt\"",
           "seed=99",
           "hotwords=\"model_config.funasr_nano.hotwords\"",
           "OfflineFireRedAsrCtcModelConfig(model=\"model_config.fire_red_asr_ctc.model\")",
           "conv_frontend=\"model_config.qwen3_asr.conv_frontend\"",
           "tokenizer=\"model_config.qwen3_asr.tokenizer\"",
           "hotwords=\"model_config.qwen3_asr.hotwords\", max_total_len=513, max_new_tokens=129",
           "seed=43",
           "language=\"model_config.cohere_transcribe.language\"",
           "telespeech_ctc=\"model_config.telespeech_ctc\"",
           "tokens=\"model_config.tokens\", num_threads=3, debug=True, provider=\"model_config.provider\", "
           "model_type=\"model_config.model_type\"",
           "bpe_vocab=\"model_config.bpe_vocab\"",
           "OfflineLMConfig(model=\"lm_config.model\"",
           "graph=\"ctc_fst_decoder_config.graph\", max_active=4444",
           "decoding_method=\"decoding_method\", max_active_paths=5",
           "rule_fars=\"rule_fars\"",
           "rule_fsts=\"hr.rule_fsts\"",
       }) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected << "\n" << printed;
  }
}

// The same probe for the streaming recogniser, whose configuration is a separate struct with its
// own order of fields.
TEST(SherpaLayout, OnlineRecognizerConfigMatchesTheLibrary) {
  Probe<SherpaOnnxOnlineRecognizerConfig> probe;
  auto& c = probe.config();
  c.feat_config = {16001, 81};
  NAME(model_config.transducer.encoder);
  NAME(model_config.transducer.joiner);
  NAME(model_config.paraformer.decoder);
  NAME(model_config.zipformer2_ctc.model);
  NAME(model_config.tokens);
  c.model_config.num_threads = 3;
  NAME(model_config.provider);
  c.model_config.debug = 1;
  NAME(model_config.model_type);
  NAME(model_config.bpe_vocab);
  NAME(model_config.nemo_ctc.model);
  NAME(model_config.t_one_ctc.model);
  NAME(decoding_method);
  c.max_active_paths = 5;
  c.enable_endpoint = 1;
  // The fractions here and below are sums of powers of two, such as 1.625 = 1 + 1/2 + 1/8. A float
  // holds them exactly and they print without rounding digits.
  c.rule1_min_trailing_silence = 1.5f;
  c.rule3_min_utterance_length = 12.5f;
  c.hotwords_score = 1.625f;
  NAME(ctc_fst_decoder_config.graph);
  // Another number than the 4444 of the offline test, so the two print-outs cannot be mistaken for
  // each other.
  c.ctc_fst_decoder_config.max_active = 3333;
  NAME(rule_fars);
  c.blank_penalty = 0.0625f;
  NAME(hr.rule_fsts);

  ::testing::internal::CaptureStderr();
  const SherpaOnnxOnlineRecognizer* r = SherpaOnnxCreateOnlineRecognizer(&c);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, nullptr);
  if (r) SherpaOnnxDestroyOnlineRecognizer(r);

  EXPECT_EQ(printed.find("PAST-THE-END"), std::string::npos) << printed;
  for (const char* expected : {
           "sampling_rate=16001, feature_dim=81",
           "encoder=\"model_config.transducer.encoder\"",
           "joiner=\"model_config.transducer.joiner\"",
           "decoder=\"model_config.paraformer.decoder\"",
           "OnlineZipformer2CtcModelConfig(model=\"model_config.zipformer2_ctc.model\")",
           "OnlineNeMoCtcModelConfig(model=\"model_config.nemo_ctc.model\")",
           "OnlineToneCtcModelConfig(model=\"model_config.t_one_ctc.model\")",
           "provider=\"model_config.provider\"",
           "tokens=\"model_config.tokens\", num_threads=3",
           "debug=True, model_type=\"model_config.model_type\"",
           "bpe_vocab=\"model_config.bpe_vocab\"",
           "min_trailing_silence=1.5",
           "min_utterance_length=12.5",
           "graph=\"ctc_fst_decoder_config.graph\", max_active=3333",
           "enable_endpoint=True, max_active_paths=5, hotwords_score=1.625",
           "decoding_method=\"decoding_method\", blank_penalty=0.0625",
           "rule_fars=\"rule_fars\"",
           "rule_fsts=\"hr.rule_fsts\"",
       }) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected << "\n" << printed;
  }
}

// Compares the characters, not the pointers. The layout tests speak for the library they run with,
// and this ties that library to the version given by the build.
TEST(SherpaLayout, LibraryIsThePinnedRelease) { EXPECT_STREQ(SherpaOnnxGetVersionStr(), MU_SHERPA_ONNX_VERSION); }

// Entries of every sherpa-onnx kind with the catalogue's file names.
std::vector<ModelEntry> sherpa_entries() {
  // Holds copies, so a test can change its entries without touching the catalogue. Their order is
  // that of the catalogue, not that of the condition below.
  std::vector<ModelEntry> out;
  for (const ModelEntry& e : builtin_manifest()) {
    // An id that the catalogue does not have adds nothing and raises no error, so a renamed model
    // must be renamed here too to stay covered.
    if (e.id == "whisper-tiny-multi-int8" || e.id == "moonshine-tiny-en-int8" || e.id == "parakeet-v2-en-int8" ||
        e.id == "qwen3-asr-1.7b-int8" || e.id == "nemotron-3.5-streaming-0.6b-int8") {
      out.push_back(e);
    }
  }
  return out;
}

// Whether a load failure's detail starts with the name of one of the entry's files.
bool names_a_file(const ModelEntry& e, std::string_view detail) {
  for (const ModelFile& f : e.files) {
    // The space after the name makes it match as a whole: a file "a.txt" is not found in a detail
    // that starts with "a.txt.bak".
    if (detail.starts_with(f.name + " ")) return true;
  }
  return false;
}

TEST(SherpaEngine, MissingFilesAreALoadFailure) {
  testing::ModelFolder folder;
  auto loader = engine_loader();
  for (const ModelEntry& e : sherpa_entries()) {
    // Calls the loader directly with a folder that was never created. Going through
    // LocalTranscriber would put its integrity check in front.
    auto result = loader->load({&e, folder.path() / e.id, "", 1});
    ASSERT_FALSE(result) << e.id;
    // Two wordings are accepted, as the failure may come from reading a file or from a check that
    // starts with the file's name.
    EXPECT_TRUE(result.error().starts_with("cannot read ") || names_a_file(e, result.error())) << result.error();
  }
}

// Files of the right names, sizes and digests holding noise: the load fails
// naming a file, before onnxruntime or the library's own readers see them.
TEST(SherpaEngine, CorruptFilesAreALoadFailure) {
  testing::ModelFolder folder;
  std::vector<ModelEntry> entries = sherpa_entries();
  // The fixed seed makes the noise the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (ModelEntry& e : entries) {
    for (ModelFile& f : e.files) {
      std::string bytes(4096, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      // Text files get two short lines instead of noise, so they can be read as text but do not
      // fit the model.
      if (f.name.ends_with(".txt") || f.name.ends_with(".json")) bytes = "a 0\nb 1\n";
      const fs::path path = folder.path() / e.id / f.name;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
    }
    // Takes the sizes and digests from the bytes just written, so it must follow the inner loop.
    // With the catalogue's digests the load would already stop at the integrity check and never
    // reach the checks meant here.
    e = testing::describe_files(std::move(e), folder.path());
  }
  LocalTranscriber t(folder.path(), entries, 1);
  for (const ModelEntry& e : entries) {
    const auto loaded = t.load({e.id, "de"});
    ASSERT_FALSE(loaded) << e.id;
    const std::string prefix = "cannot load " + e.name + ": ";
    // Has to be an ASSERT: the substr below throws when the message is shorter than the prefix.
    ASSERT_TRUE(loaded.error().message.starts_with(prefix)) << loaded.error().message;
    EXPECT_TRUE(names_a_file(e, std::string_view(loaded.error().message).substr(prefix.size())))
        << loaded.error().message;
  }
}

TEST(SherpaEngine, KnowsWhisperAndNemotronLanguages) {
  auto loader = engine_loader();
  // Kept in a variable because the two references below point into it.
  const auto catalogue = builtin_manifest();
  const ModelEntry& whisper = *find_model(catalogue, "whisper-small-multi-int8");
  const ModelEntry& nemotron = *find_model(catalogue, "nemotron-3.5-streaming-0.6b-int8");
  for (const char* code : {"en", "de", "haw", "jw", "su"}) EXPECT_TRUE(loader->knows_language(whisper, code)) << code;
  // Codes are matched exactly, so "EN" is unknown although "en" is known. Neither "auto" nor the
  // empty text counts as a language.
  for (const char* code : {"yue", "xx", "auto", "EN", ""}) EXPECT_FALSE(loader->knows_language(whisper, code)) << code;
  EXPECT_TRUE(loader->knows_language(nemotron, "ja"));
  // Whisper knows "haw", as checked above, so the answer depends on the model and not on one
  // common list.
  EXPECT_FALSE(loader->knows_language(nemotron, "haw"));
}

// The generated 80-feature transducer, written once per run.
struct TinyTransducer {
  TinyTransducer() {
    // A failure is stored in problem instead of being asserted, as this runs while a static is
    // initialised. The entry then stays empty, so a user must look at problem first.
    if (auto made = testing::make_tiny_model("transducer", folder.path() / "tiny-transducer"); !made) {
      problem = made.error();
      return;
    }
    // Borrows the description of a real transducer entry for the generated files, under the id
    // that is also the name of their folder.
    entry = testing::generated_entry(*find_model(builtin_manifest(), "parakeet-v2-en-int8"), "tiny-transducer",
                                     folder.path());
  }

  // Lives as long as the entry does, since the entry's files lie in this folder.
  testing::ModelFolder folder;
  ModelEntry entry;
  std::string problem;  // why there is no model
};

const TinyTransducer& tiny_transducer() {
  // Built on the first call and shared by later ones, so the model is generated at most once and
  // not at all when no test asks for it.
  static const TinyTransducer made;
  return made;
}

// One second of a tone: the text is the random weights' nonsense.
std::vector<float> tone() {
  std::vector<float> s(16000);
  // A step of 0.07 radians per sample at 16000 samples a second is about 178 Hz, with a peak of
  // 0.3 of full scale.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  return s;
}

TEST(SherpaEngine, GeneratedTransducerIsLoadedAndDecoded) {
  const TinyTransducer& model = tiny_transducer();
  if (!model.problem.empty()) MU_SKIP_UNLESS_CI(model.problem);
  const ModelEntry& entry = model.entry;
  LocalTranscriber t(model.folder.path(), {entry}, 1);

  // Asks for German although the entry is described as an English model. The request must not
  // fail, and the checks below show that it has no effect.
  const auto said = t.transcribe(tone(), {entry.id, "de"});
  ASSERT_TRUE(said) << said.error().message;
  EXPECT_FALSE(said->text.empty());
  EXPECT_TRUE(core::is_valid_utf8(said->text));
  // Only the pieces of tokens.txt, never the blank.
  EXPECT_EQ(said->text.find_first_not_of("murelowakiste "), std::string::npos) << said->text;
  EXPECT_EQ(t.loaded()->language, "");
  // Compares the whole results: the same sound without a language must give the same outcome,
  // which also shows that decoding again with the loaded model is repeatable.
  EXPECT_EQ(t.transcribe(tone(), {entry.id, std::nullopt}), said);
}

}  // namespace
}  // namespace mu::asr
