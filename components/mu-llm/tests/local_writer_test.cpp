// LocalWriter on generated models through the real llama library.
#include "mu/llm/local_writer.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/llm/testing/tiny_llama.h"

namespace {

namespace fs = std::filesystem;
using mu::core::testing::LogCapture;
using mu::core::testing::TempDir;
using mu::llm::LocalWriter;
using mu::llm::load_writing_model;
using mu::llm::testing::TinyLlamaShape;

// The budget test measures its prompt length with this text, so its arithmetic follows any change
// made here.
constexpr const char* kSystem = "You write short notes.";

class LocalWriterTest : public ::testing::Test {
 protected:
  // A test that needs an earlier file to stay as it is passes another name, because the default is
  // the same on each call.
  fs::path model(const TinyLlamaShape& shape, const std::string& name = "model.gguf") {
    const fs::path path = dir_.path() / name;
    auto written = mu::llm::testing::write_tiny_llama(path, shape);
    // GoogleTest's ASSERT macros need a function that returns void, so the helpers record a
    // failure with EXPECT and still return a value.
    EXPECT_TRUE(written) << written.error().message;
    return path;
  }
  // One decoding thread unless a test is about threads: ggml's OpenMP workers
  // spin while they wait, which crawls on a machine busy with other tests.
  std::unique_ptr<LocalWriter> load(const TinyLlamaShape& shape, std::int32_t threads = 1) {
    auto writer = load_writing_model(model(shape), threads);
    EXPECT_TRUE(writer) << writer.error().message;
    // Null after a failed load, so callers check the pointer before they use it.
    return writer ? std::move(*writer) : nullptr;
  }
  // The prompt's token count, as the writer reports it.
  static std::size_t prompt_tokens(LocalWriter& writer, const std::string& user) {
    // The capture lives for this one call. A limit of 0 has the prompt read without an answer
    // being written, and 0 comes back unless exactly one record was logged.
    LogCapture logs;
    auto answer = writer.generate(kSystem, user, 0);
    EXPECT_TRUE(answer) << answer.error().message;
    const auto records = logs.find("prompt read", "mu_llm::llama");
    if (records.size() != 1) return 0;
    return std::stoul(records[0].field_text("tokens").value_or("0"));
  }

  TempDir dir_{"mu-llm-test"};
};

TEST_F(LocalWriterTest, LoadsTheEmbeddedTemplateOrChatml) {
  // Capturing has to begin before the load, since the load writes the record that is checked. The
  // search then runs before the second load, so one record is expected.
  LogCapture logs;
  auto with = load(TinyLlamaShape{});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->chat_template(), mu::llm::testing::kChatmlTemplate);
  EXPECT_EQ(with->max_input_bytes(), 5000u);
  const auto loaded = logs.find("writing model loaded", "mu_llm::llama");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].level, mu::core::log::Level::Info);
  EXPECT_TRUE(loaded[0].field_text("ms").has_value());

  TinyLlamaShape bare;
  // Without a template in the file the writer reports the name "chatml" instead of a template
  // text.
  bare.chat_template.reset();
  auto without = load(bare);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->chat_template(), "chatml");
  // Both format the same way, so they count the same prompt.
  EXPECT_EQ(prompt_tokens(*without, "hello"), prompt_tokens(*with, "hello"));
}

TEST_F(LocalWriterTest, ThreadCountIsAtLeastOne) {
  const fs::path path = model(TinyLlamaShape::ends_at_once());
  // Pairs of the count given and the count kept: 0 and -4 both become 1, while 3 stays 3. The
  // short answer shows that the kept count also works for decoding.
  for (const auto& [given, kept] : std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 1}, {-4, 1}, {1, 1}, {3, 3}}) {
    auto writer = load_writing_model(path, given);
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ((*writer)->threads(), kept) << given;
    auto answer = (*writer)->generate(kSystem, "hi", 4);
    EXPECT_TRUE(answer) << given;
  }
}

TEST_F(LocalWriterTest, LoadFailuresNameTheirCause) {
  const fs::path good = model(TinyLlamaShape{});
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is loaded. Binary mode keeps the bytes unchanged.
  auto write = [&](const std::string& name, std::string content) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  };
  // A GGUF file starts with its magic bytes, so changing the first one spoils the format while the
  // size stays right.
  std::string wrong_magic = bytes;
  wrong_magic[0] = 'X';
  const std::string no_model = "writing model: cannot load the model: null result from llama cpp";
  // The cut files run from empty to one byte short, and a folder fails like a missing file. The
  // last two paths are refused for their names: the byte FF appears in the message as the
  // replacement character, and the explicit length 9 keeps the NUL, at position 3, inside the
  // string.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir_.path() / "absent.gguf", no_model},
      {write("empty.gguf", ""), no_model},
      {write("header.gguf", bytes.substr(0, 24)), no_model},
      {write("half.gguf", bytes.substr(0, bytes.size() / 2)), no_model},
      {write("short.gguf", bytes.substr(0, bytes.size() - 1)), no_model},
      {write("magic.gguf", wrong_magic), no_model},
      {dir_.path(), no_model},
      {fs::path(std::string("bad-\xFF.gguf")), "writing model: cannot load the model: failed to convert path bad-\xEF\xBF\xBD.gguf to str"},
      {fs::path(std::string("nul\0.gguf", 9)),
       "writing model: cannot load the model: null byte in string nul byte found in provided data at position: 3"},
  };
  for (const auto& [path, message] : cases) {
    auto writer = load_writing_model(path, 1);
    ASSERT_FALSE(writer) << path;
    EXPECT_EQ(writer.error(), mu::core::CoreError::model(message)) << path;
  }
}

// A user reads the writing model's own prefix, never the speech model's; the
// error keeps its kind.
TEST(WritingErrorText, NamesTheWritingModel) {
  auto failed = load_writing_model("absent.gguf", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, mu::core::CoreError::Kind::Model);
  using mu::core::CoreError;
  // The first error already starts with "writing model: ", which must give way to the user's
  // prefix rather than stand beside it. The second has no prefix and gains one. Errors of other
  // kinds get no mention of the writing model.
  const std::vector<std::pair<CoreError, std::string>> cases = {
      {failed.error(), "writing model problem: cannot load the model: null result from llama cpp"},
      {CoreError::model("the text is too long for the writing model"),
       "writing model problem: the text is too long for the writing model"},
      {CoreError::transcription("HTTP 500"), "transcription failed: HTTP 500"},
      {CoreError::stopped(), "dictation engine is not running"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(mu::llm::writing_error_text(error), text) << error.debug();
}

TEST_F(LocalWriterTest, ModelWithoutVocabularyFailsTheLoad) {
  TinyLlamaShape shape;
  shape.vocabulary = false;
  auto writer = load_writing_model(model(shape), 1);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(),
            mu::core::CoreError::model("writing model: cannot load the model: model must have vocabulary"));
}

// Two different ways to an empty answer: the model ends at once despite a limit of 500, or it
// would go on but the limit is 0. Both count as success and both still log a record.
TEST_F(LocalWriterTest, EndTokenFirstOrNoTokensGiveAnEmptyAnswer) {
  auto ends = load(TinyLlamaShape::ends_at_once());
  auto never = load(TinyLlamaShape::never_ends());
  ASSERT_TRUE(ends && never);
  LogCapture logs;
  EXPECT_EQ(ends->generate(kSystem, "Transcript:\nhello", 500).value(), "");
  EXPECT_EQ(never->generate(kSystem, "Transcript:\nhello", 0).value(), "");
  const auto written = logs.find("answer written", "mu_llm::llama");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].field_text("bytes"), "0");
  EXPECT_EQ(written[0].level, mu::core::log::Level::Debug);
}

TEST_F(LocalWriterTest, StopsAfterExactlyMaxTokens) {
  auto writer = load(TinyLlamaShape::repeats(mu::llm::testing::kRepeatPiece));
  ASSERT_TRUE(writer);
  // The limit counts tokens, not bytes. The piece is "ab", so 7 tokens must give 14 bytes; a limit
  // of 1 shows up a loop that is off by one.
  for (std::size_t n : {1u, 7u, 40u}) {
    std::string expected;
    for (std::size_t i = 0; i < n; ++i) expected += mu::llm::testing::kRepeatPiece;
    EXPECT_EQ(writer->generate(kSystem, "hello", n).value(), expected) << n;
  }
}

TEST_F(LocalWriterTest, SameInputGivesTheSameAnswer) {
  auto writer = load(TinyLlamaShape::never_ends());
  ASSERT_TRUE(writer);
  // A model that never ends fills all 40 tokens, which gives a difference room to show. The second
  // call uses the same writer, so nothing from the first answer may carry over into it.
  const std::string first = writer->generate(kSystem, "the meeting note", 40).value();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(writer->generate(kSystem, "the meeting note", 40).value(), first);
  // A fresh writer on the same file starts from the same seed too.
  auto again = load_writing_model(dir_.path() / "model.gguf", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->generate(kSystem, "the meeting note", 40).value(), first);
}

TEST_F(LocalWriterTest, PiecesJoinBeforeTheAnswerIsRepaired) {
  // Each piece is the last byte of one euro sign and the first two of the next.
  auto writer = load(TinyLlamaShape::repeats(mu::llm::testing::kSplitEuroPiece));
  ASSERT_TRUE(writer);
  // A euro sign is E2 82 AC, so each piece is AC E2 82. Four pieces joined read AC, three whole
  // signs, then E2 82; only the stray first byte and the unfinished end become replacement
  // characters. Repairing each piece by itself would leave no euro sign at all.
  EXPECT_EQ(writer->generate(kSystem, "hello", 4).value(),
            "\xEF\xBF\xBD\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xEF\xBF\xBD");
}

TEST_F(LocalWriterTest, TokenBudgetIsTheContextLessOne) {
  auto writer = load(TinyLlamaShape::ends_at_once());
  ASSERT_TRUE(writer);
  // The tokens that the template and the system text take with an empty user text.
  const std::size_t base = prompt_tokens(*writer, "");
  // Also catches the 0 that prompt_tokens returns when it finds no single record, before base is
  // used in the subtraction below.
  ASSERT_GT(base, 10u);
  // Each "x" is one byte token.
  ASSERT_EQ(prompt_tokens(*writer, std::string(100, 'x')), base + 100);
  // Prompt and answer limit together may reach 4095: 3595 + 500 fits, while one more "x" or a
  // limit of 501 makes 4096 and is refused.
  const std::string user(3595 - base, 'x');
  ASSERT_EQ(prompt_tokens(*writer, user), 3595u);
  EXPECT_TRUE(writer->generate(kSystem, user, 500));
  const auto over = writer->generate(kSystem, user + "x", 500);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), mu::core::CoreError::model("the text is too long for the writing model"));
  EXPECT_FALSE(writer->generate(kSystem, user, 501));
  // The largest limit must not wrap the sum: 3595 plus this value would come out as 3594 and seem
  // to fit.
  EXPECT_FALSE(writer->generate(kSystem, user, static_cast<std::size_t>(-1)));
  EXPECT_TRUE(writer->generate(kSystem, user, 0));
}

TEST_F(LocalWriterTest, LongPromptIsReadInChunks) {
  auto writer = load(TinyLlamaShape::repeats(mu::llm::testing::kRepeatPiece));
  ASSERT_TRUE(writer);
  LogCapture logs;
  EXPECT_EQ(writer->generate(kSystem, std::string(1300, 'x'), 3).value(), "ababab");
  const auto read = logs.find("prompt read", "mu_llm::llama");
  // One record covers the whole prompt, however many chunks it was read in.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_GT(std::stoul(read[0].field_text("tokens").value()), 1300u);
}

// NUL positions count from the start of the message's own text, 3 and 0 here. Invalid UTF-8 is
// only found in the finished prompt: the 19 bytes before the system text put "a" at index 19 and
// FF at 20.
TEST_F(LocalWriterTest, BadMessagesAndTemplatesFail) {
  auto writer = load(TinyLlamaShape::ends_at_once());
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->generate(kSystem, std::string("abc\0d", 5), 10).error(),
            mu::core::CoreError::model("writing model: bad message: nul byte found in provided data at position: 3"));
  EXPECT_EQ(writer->generate(std::string("\0", 1), "x", 10).error(),
            mu::core::CoreError::model("writing model: bad message: nul byte found in provided data at position: 0"));
  // The system text starts after "<|im_start|>system\n".
  EXPECT_EQ(writer->generate("a\xFF", "x", 10).error(),
            mu::core::CoreError::model(
                "writing model: cannot build the prompt: invalid utf-8 sequence of 1 bytes from index 20"));
  // The writer stays usable after a failure.
  EXPECT_TRUE(writer->generate(kSystem, "x", 10));

  TinyLlamaShape unknown = TinyLlamaShape::ends_at_once();
  unknown.chat_template = "no template the library knows";
  // Another file name leaves the first writer's model alone while that writer is still open. The
  // load accepts the unknown template; only building a prompt with it fails.
  auto odd = load_writing_model(model(unknown, "odd.gguf"), 1);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->generate(kSystem, "x", 10).error(),
            mu::core::CoreError::model("writing model: cannot build the prompt: ffi error -1"));
}

// The data pointer is the vector registered with ggml_log_set, which has to outlive the
// registration.
void keep_record(ggml_log_level, const char* text, void* data) {
  static_cast<std::vector<std::string>*>(data)->push_back(text);
}

TEST_F(LocalWriterTest, OnlyTheLibrarysOwnRecordsAreSilenced) {
  std::vector<std::string> records;
  // Registered before the load, so that a writer replacing the process-wide callback would be
  // noticed.
  ggml_log_set(&keep_record, &records);
  ::testing::internal::CaptureStderr();
  auto writer = load(TinyLlamaShape::ends_at_once());
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->generate(kSystem, "hello", 5));
  const std::string printed = ::testing::internal::GetCapturedStderr();

  ggml_log_callback callback = nullptr;
  void* data = nullptr;
  ggml_log_get(&callback, &data);
  // Loading and generating must leave both the callback and its data as the host program set them.
  EXPECT_EQ(callback, &keep_record);
  EXPECT_EQ(data, &records);
  EXPECT_EQ(printed.find("llama_"), std::string::npos) << printed;
  // The library's records must not reach the host's callback either, not just stay off stderr.
  for (const std::string& r : records) EXPECT_EQ(r.find("llama_model_loader"), std::string::npos) << r;
  // The vector is local to this test, so the default logger returns before the vector is
  // destroyed.
  ggml_log_set(nullptr, nullptr);
}

}  // namespace
