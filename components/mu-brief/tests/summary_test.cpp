/*
 * Runs summarize_transcript with scripted writers and checks who wrote the notes and which note
 * explains a fallback. The order under test is the online service, then the on-device model, then
 * quick notes taken from the transcript itself. A test first shapes the shared inputs through the
 * fixture's helpers, then calls run(), then compares the outcome with the factory calls, loads and
 * requests that the scripted parts recorded. Log records are checked as well where a failure or
 * success should leave one. The last two tests use the real model loader instead of a script.
 */
#include "mu/brief/summary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mu/asr/testing/model_folder.h"
#include "mu/brief/extractive.h"
#include "mu/brief/testing/scripted_writer.h"
#include "mu/core/testing/log_capture.h"
#include "mu/llm/local_writer.h"
#include "mu/llm/testing/tiny_llama.h"

namespace {

namespace fs = std::filesystem;
using mu::brief::MeetingNotes;
using mu::brief::NotesOutcome;
using mu::brief::SummaryInputs;
using mu::brief::SummarySource;
using mu::brief::testing::ScriptedWriter;
using mu::brief::testing::WriterRequest;
using mu::core::CoreError;
using mu::core::Result;
using mu::core::Writer;

constexpr const char* kTranscript =
    "We will send the report by friday this week.\nThe team agreed on the plan for the launch.";
const std::string kNotesAnswer = "TITLE: Plan\nSUMMARY:\n- The plan is agreed\nACTION ITEMS:\n- Send the report";
// What kNotesAnswer must parse to: the title without its label, and one entry per bullet without
// the leading "- ".
const MeetingNotes kNotes{"Plan", {"The plan is agreed"}, {"Send the report"}};

// Starts with local processing, one model in the catalogue and nothing installed, so a test that
// calls no helper but run() gets quick notes. Helpers may be called again between runs to replace
// one part of the setup.
class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest() {
    entry_.id = "writer-test";
    entry_.name = "Test writer";
    entry_.kind = mu::asr::ModelKind::Llm;
    entry_.files = {{"model.gguf", "https://example.invalid/model.gguf", std::string(64, '0'), 1000}};
    // The catalogue holds a copy, so a later change to entry_ does not reach it until it is
    // assigned again.
    catalogue_ = {entry_};
    inputs_.writing_model_id = entry_.id;
    inputs_.catalogue = catalogue_;
    inputs_.models_dir = folder_.path();
    inputs_.processors = 6;
  }

  void install() { folder_.install(entry_); }
  // Both switches are needed before the online service is asked; with inputs_.hybrid alone it is
  // not.
  void hybrid() {
    inputs_.hybrid = true;
    inputs_.online_summaries = true;
  }
  // The online writer: absent (no key), or one that answers from `answers`.
  void online(std::optional<std::vector<Result<std::string>>> answers, bool reachable = true) {
    // The answers are captured by value because the factory runs after this helper has returned.
    // Each call builds a new writer from that copy, so a second run() starts the script again.
    inputs_.make_online_writer = [this, answers]() -> std::unique_ptr<Writer> {
      // Counted before the key check, so an attempt without a key counts too.
      ++online_made_;
      if (!answers) return nullptr;
      // The writer is handed over to the code under test, so its requests go into a fixture member
      // that can still be read after the run.
      return std::make_unique<ScriptedWriter>(24000, *answers, &online_requests_);
    };
    inputs_.online_reachable = [reachable](Writer&) { return reachable; };
  }
  // The on-device writer: a load failure, or one that answers from `answers`.
  void local(Result<std::vector<Result<std::string>>> answers) {
    inputs_.load_local_writer = [this, answers](const fs::path& file,
                                                std::int32_t threads) -> Result<std::unique_ptr<Writer>> {
      // Recorded before the failure is returned, so loads_ shows each attempt, also one that
      // fails.
      loads_.emplace_back(file, threads);
      if (!answers) return std::unexpected(answers.error());
      return std::make_unique<ScriptedWriter>(5000, *answers, &local_requests_);
    };
  }
  NotesOutcome run() { return mu::brief::summarize_transcript(inputs_, kTranscript); }

  mu::asr::testing::ModelFolder folder_;
  mu::asr::ModelEntry entry_;
  std::vector<mu::asr::ModelEntry> catalogue_;
  SummaryInputs inputs_;
  int online_made_ = 0;
  std::vector<WriterRequest> online_requests_, local_requests_;
  std::vector<std::pair<fs::path, std::int32_t>> loads_;
};

TEST_F(SummaryTest, SourceTexts) {
  EXPECT_EQ(mu::brief::summary_source_text(SummarySource::Online), "online");
  EXPECT_EQ(mu::brief::summary_source_text(SummarySource::Device), "device");
  EXPECT_EQ(mu::brief::summary_source_text(SummarySource::Quick), "quick");
}

TEST_F(SummaryTest, WritingThreads) {
  // The rule is two fewer than the processors, kept between 2 and 8: 5 gives 3, 10 gives 8, and 16
  // would give 14 but stops at 8. The count is unsigned, so 0 and 1 would wrap to huge values if 2
  // were subtracted before the lower bound is applied.
  for (const auto& [processors, threads] : std::vector<std::pair<unsigned, std::int32_t>>{
           {0, 2}, {1, 2}, {3, 2}, {4, 2}, {5, 3}, {6, 4}, {10, 8}, {16, 8}, {64, 8}}) {
    EXPECT_EQ(mu::brief::writing_threads(processors), threads) << processors;
  }
}

TEST_F(SummaryTest, LocalProcessingWithAnInstalledModel) {
  install();
  online({{kNotesAnswer}});
  local({{kNotesAnswer}});
  // Gives 8 threads, unlike the fixture's 6 processors, which give 4.
  inputs_.processors = 16;
  mu::core::testing::LogCapture logs;
  EXPECT_EQ(run(), (NotesOutcome{kNotes, std::nullopt, SummarySource::Device}));
  // The online factory is set but must not even be called when processing is local.
  EXPECT_EQ(online_made_, 0);
  ASSERT_EQ(loads_.size(), 1u);
  EXPECT_EQ(loads_[0].first, folder_.path() / "writer-test" / "model.gguf");
  EXPECT_EQ(loads_[0].second, 8);
  ASSERT_EQ(local_requests_.size(), 1u);
  EXPECT_EQ(local_requests_[0].user, std::string("Transcript:\n") + kTranscript);
  const auto written = logs.find("summary written by the on-device writing model", "murmel_lib::writing");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].level, mu::core::log::Level::Info);
  EXPECT_TRUE(written[0].fields.empty());
}

TEST_F(SummaryTest, NoWritingModelGivesQuickNotes) {
  local({{kNotesAnswer}});
  // A missing model is not a failure, so the outcome carries no note.
  EXPECT_EQ(run(), (NotesOutcome{mu::brief::quick_notes(kTranscript), std::nullopt, SummarySource::Quick}));
  EXPECT_TRUE(loads_.empty());

  // An id that names no entry is the same as a model that is not installed.
  install();
  inputs_.writing_model_id = "no-such-model";
  EXPECT_EQ(run().source, SummarySource::Quick);
  EXPECT_TRUE(loads_.empty());
}

TEST_F(SummaryTest, HybridWithOnlineSummariesOffNeverAsksTheService) {
  inputs_.hybrid = true;
  online({{kNotesAnswer}});
  EXPECT_EQ(run().source, SummarySource::Quick);
  EXPECT_EQ(online_made_, 0);
}

TEST_F(SummaryTest, OnlineNotes) {
  hybrid();
  install();
  online({{kNotesAnswer}});
  local({{kNotesAnswer}});
  EXPECT_EQ(run(), (NotesOutcome{kNotes, std::nullopt, SummarySource::Online}));
  EXPECT_EQ(online_requests_.size(), 1u);
  EXPECT_TRUE(loads_.empty());
}

TEST_F(SummaryTest, NoApiKey) {
  hybrid();
  online(std::nullopt);
  // No model is installed yet, so the online reason stays beside quick notes; the second run shows
  // that it also stays when the device succeeds.
  EXPECT_EQ(run().note, "No API key is saved for the online service.");
  install();
  local({{kNotesAnswer}});
  EXPECT_EQ(run(), (NotesOutcome{kNotes, "No API key is saved for the online service.", SummarySource::Device}));
}

TEST_F(SummaryTest, UnreachableServiceAndTheDeviceWrites) {
  hybrid();
  install();
  online({{kNotesAnswer}}, false);
  local({{kNotesAnswer}});
  EXPECT_EQ(run(), (NotesOutcome{kNotes, "The online service is not reachable.", SummarySource::Device}));
  // The probe takes a Writer, so the writer is made first; an unreachable service then gets no
  // request.
  EXPECT_TRUE(online_requests_.empty());
}

TEST_F(SummaryTest, ATitleAloneIsAnEmptyAnswer) {
  hybrid();
  // "- none" counts as no action item, and a title without any point or item is not enough for
  // notes.
  online({{std::string("TITLE: Only a title\nACTION ITEMS:\n- none")}});
  const NotesOutcome outcome = run();
  EXPECT_EQ(outcome.note, "The online service gave an empty answer.");
  EXPECT_EQ(outcome.source, SummarySource::Quick);
}

TEST_F(SummaryTest, OnlineFailureIsReplacedByTheDevicesFailure) {
  hybrid();
  install();
  online({{mu::core::fail(CoreError::transcription("HTTP 500"))}});
  local(mu::core::fail(CoreError::model("writing model: cannot load the model: null result from llama cpp")));
  mu::core::testing::LogCapture logs;
  const NotesOutcome outcome = run();
  EXPECT_EQ(outcome.source, SummarySource::Quick);
  EXPECT_EQ(outcome.notes, mu::brief::quick_notes(kTranscript));
  // Only the later failure reaches the user; the online one remains in the log. The error's own
  // "writing model: " prefix is dropped and "writing model problem: " stands in its place, so the
  // words are not doubled.
  EXPECT_EQ(outcome.note,
            "The writing model failed (writing model problem: cannot load the model: null result from llama cpp).");
  const auto online_failed = logs.find("online summary failed", "murmel_lib::writing");
  ASSERT_EQ(online_failed.size(), 1u);
  EXPECT_EQ(online_failed[0].level, mu::core::log::Level::Warn);
  EXPECT_EQ(online_failed[0].field_text("error"), "transcription failed: HTTP 500");
  const auto device_failed = logs.find("on-device summary failed", "murmel_lib::writing");
  ASSERT_EQ(device_failed.size(), 1u);
  EXPECT_EQ(device_failed[0].field_text("error"),
            "writing model problem: cannot load the model: null result from llama cpp");
}

// Without an installed model there is no device attempt, so nothing replaces the online note.
TEST_F(SummaryTest, OnlineFailureStaysWhenNoModelIsInstalled) {
  hybrid();
  online({{mu::core::fail(CoreError::transcription("HTTP 500"))}});
  const NotesOutcome outcome = run();
  EXPECT_EQ(outcome.source, SummarySource::Quick);
  EXPECT_EQ(outcome.note, "The online service failed (transcription failed: HTTP 500).");
}

TEST_F(SummaryTest, DeviceEmptyAnswerOrWritingFailure) {
  hybrid();
  install();
  online({{std::string("")}});
  local({{std::string("ACTION ITEMS:\n- none")}});
  EXPECT_EQ(run(), (NotesOutcome{mu::brief::quick_notes(kTranscript), "The writing model gave an empty answer.",
                                 SummarySource::Quick}));
  // Replaces only the device's script; the online one set above still applies to this run.
  local({{mu::core::fail(CoreError::model("the text is too long for the writing model"))}});
  EXPECT_EQ(run().note, "The writing model failed (writing model problem: the text is too long for the writing model).");
}

// The real loader and the real library on a generated model.
TEST_F(SummaryTest, GeneratedModelWritesThroughTheLibrary) {
  const fs::path file = folder_.path() / entry_.id / "model.gguf";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(mu::llm::testing::write_tiny_llama(
      file, mu::llm::testing::TinyLlamaShape::repeats(mu::llm::testing::kRepeatPiece)));
  // The entry declared 1000 bytes, so it takes the generated file's real size, and the catalogue
  // is then built again from the changed entry.
  entry_.files[0].size = fs::file_size(file);
  catalogue_ = {entry_};
  inputs_.catalogue = catalogue_;
  // One decoding thread: ggml's OpenMP workers spin while they wait, which
  // crawls on a machine busy with other tests.
  inputs_.load_local_writer = [this](const fs::path& model, std::int32_t threads) -> Result<std::unique_ptr<Writer>> {
    // Records the thread count that was asked for, although the load below uses one.
    loads_.emplace_back(model, threads);
    auto writer = mu::llm::load_writing_model(model, 1);
    if (!writer) return std::unexpected(writer.error());
    return std::unique_ptr<Writer>(std::move(*writer));
  };
  const NotesOutcome outcome = run();
  EXPECT_EQ(outcome.source, SummarySource::Device);
  ASSERT_EQ(outcome.notes.summary.size(), 1u);
  // The answer has no headings, and its whole text becomes a single summary point.
  EXPECT_EQ(outcome.notes.summary[0].size(), 1000u);  // 500 tokens of "ab"
  EXPECT_FALSE(outcome.note);
  EXPECT_EQ(loads_.size(), 1u);
}

// Without an injected loader the on-device model is loaded from disk.
TEST_F(SummaryTest, DefaultLoaderReadsTheInstalledFile) {
  install();  // 1,000 zero bytes are no model
  // The real loader gives the same text that the scripted load failure above imitates.
  EXPECT_EQ(run().note,
            "The writing model failed (writing model problem: cannot load the model: null result from llama cpp).");
}

}  // namespace
