/*
 * Drives the meeting commands with JSON argument strings, through call when the answer is wanted
 * at once and through submit and wait when a test must act while a summary runs. The fixture
 * points the Documents folder into a temporary directory and puts meetings straight into the
 * store, so exports, renames, deletions and summaries start from known rows. The summary tests
 * replace the writing model with one held at a gate: the test waits until the writer has been
 * entered, changes something, then lets the answer go. Two free-standing tests cover export file
 * names and the lookup of the real Documents folder.
 */
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "command_fixture.h"
#include "families.h"
#include "mu/asr/manifest.h"

namespace murmel::commands {
namespace {

using testing::Answer;
using testing::error;
using testing::ok;

// Gives a preset path or a preset error, so exports land in the test's directory and a failed
// lookup can be forced.
class FixedDocuments final : public DocumentsFolder {
 public:
  explicit FixedDocuments(std::expected<std::filesystem::path, std::string> answer) : answer_(std::move(answer)) {}
  std::expected<std::filesystem::path, std::string> locate() override { return answer_; }

 private:
  std::expected<std::filesystem::path, std::string> answer_;
};

// Reads in binary mode so that comparisons are byte for byte. A file that can't be opened reads as
// an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class MeetingsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    context->documents = std::make_shared<FixedDocuments>(docs);
    manage();
  }
  // Goes past the engine and writes to the store directly. Segments start at 1000, 2000 and so on,
  // because the time is advanced before each one is added. With done false the meeting is left in
  // the recording state, which several commands refuse.
  std::int64_t meeting(std::string title, bool done = true, std::vector<std::string> texts = {"Hello there."}) {
    auto id = state->store->start_meeting(title);
    EXPECT_TRUE(id);
    std::uint64_t at = 0;
    for (const auto& t : texts) EXPECT_TRUE(state->store->add_segment(*id, at += 1000, "Speaker 1", t));
    if (done) {
      EXPECT_TRUE(state->store->finish_meeting(*id, 65000));
    }
    return *id;
  }
  // The extra members are pasted in as raw JSON and must bring their own leading comma: id 7 with
  // ,"when":"x" gives {"id":7,"when":"x"}. Nothing is escaped.
  std::string id_args(std::int64_t id, std::string more = "") {
    return "{\"id\":" + std::to_string(id) + more + "}";
  }
  // These initialisers run in declaration order: docs is built from the base fixture's directory
  // and folder from docs, so folder has to stay below docs.
  std::filesystem::path docs = dir.path() / "Documents";
  std::filesystem::path folder = docs / "Murmel";
};

TEST(ExportStem, FollowsTheNamingRule) {
  struct Case {
    std::string title;
    std::string stem;
  };
  // The cases also fix the order of the steps. Blanks are trimmed before dots and not again
  // afterwards, so ". plan" keeps its space. The cut to 80 characters comes after trimming, so 79
  // letters plus " tail" end in a space. A title with nothing left after trimming falls back to
  // the meeting's id.
  const std::vector<Case> cases = {
      {"Q3: plan/review", "Q3- plan-review"},
      {"  ..Weekly sync..  ", "Weekly sync"},
      {"***", "---"},
      {"R\u00e9union d'\u00e9quipe", "R\u00e9union d-\u00e9quipe"},
      {"\u4f1a\u8bae \u0432\u0441\u0442\u0440\u0435\u0447\u0430", "\u4f1a\u8bae \u0432\u0441\u0442\u0440\u0435\u0447\u0430"},
      {"a\tb\x01" "c", "a-b-c"},
      {"", "Meeting 12"},
      {"   ", "Meeting 12"},
      {"...", "Meeting 12"},
      {". plan", " plan"},
      {std::string(79, 'a') + " tail", std::string(79, 'a') + " "},
      {std::string(100, 'b'), std::string(80, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(export_file_stem(c.title, 12), c.stem) << c.title;

  // 80 letters of four bytes: cut at a character boundary so "(1000)" fits.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\U0001D400";
  const std::string stem = export_file_stem(wide, 1);
  EXPECT_LE(stem.size() + std::string(" (1000).md").size(), 255u);
  EXPECT_EQ(stem.size() % 4, 0u);
  // The 80 letters take 320 bytes. A file name may have 255, and " (1000).md" needs 10 of them,
  // which leaves 245. The largest multiple of four within that is 244, or 61 letters.
  EXPECT_EQ(stem.size(), 244u);
}

TEST_F(MeetingsTest, ExportNumbersAroundTakenNamesAndNeverFollowsLinks) {
  const auto id = meeting("Notes");
  const std::string args = id_args(id, ",\"when\":\"Monday\"");
  auto first = call("export_meeting", args);
  ASSERT_TRUE(first.ok) << first;
  EXPECT_EQ(first, ok(Json((folder / "Notes.md").string()).dump()));
  // Both commands get the same "when" text, so the file must equal the Markdown reply exactly.
  EXPECT_EQ(read_file(folder / "Notes.md"), Json::parse(call("meeting_markdown_text", args).payload).get<std::string>());

  // Planted ahead of the count: the second export still gets (2), and the third has to step over
  // (3) to reach (4) instead of overwriting it.
  std::ofstream(folder / "Notes (3).md") << "kept";
  EXPECT_EQ(call("export_meeting", args), ok(Json((folder / "Notes (2).md").string()).dump()));
  EXPECT_EQ(call("export_meeting", args), ok(Json((folder / "Notes (4).md").string()).dump()));
  EXPECT_EQ(read_file(folder / "Notes (3).md"), "kept");

  // A link at the next name, dangling or not, is a taken name.
  const auto target = dir.path() / "outside.txt";
  std::ofstream(target) << "outside";
  // Writing through the first link would change outside.txt, and through the second would create
  // the missing file. A plain existence test follows links and would report the dangling one as
  // free.
  std::filesystem::create_symlink(target, folder / "Notes (5).md");
  std::filesystem::create_symlink(dir.path() / "missing", folder / "Notes (6).md");
  EXPECT_EQ(call("export_meeting", args), ok(Json((folder / "Notes (7).md").string()).dump()));
  EXPECT_EQ(read_file(target), "outside");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(MeetingsTest, ExportRefusesWhenEveryNameIsTaken) {
  // The empty title makes the export use "Meeting" and the id as its stem.
  const auto id = meeting("");
  std::filesystem::create_directories(folder);
  const std::string stem = "Meeting " + std::to_string(id);
  std::ofstream(folder / (stem + ".md")) << "x";
  // Together with the unnumbered file this takes 1000 names, up to the last number the export
  // tries. The error names that last file, whose content must survive.
  for (int n = 2; n <= 1000; ++n) std::ofstream(folder / (stem + " (" + std::to_string(n) + ").md")) << "x";
  EXPECT_EQ(call("export_meeting", id_args(id, ",\"when\":\"x\"")),
            error("cannot write " + (folder / (stem + " (1000).md")).string() + ": File exists"));
  EXPECT_EQ(read_file(folder / (stem + " (1000).md")), "x");
}

TEST_F(MeetingsTest, ExportFolderFailures) {
  const auto id = meeting("T");
  const std::string args = id_args(id, ",\"when\":\"x\"");
  // Swapped after the commands were registered, which works because the folder is looked up
  // through the context at the time of the call.
  context->documents = std::make_shared<FixedDocuments>(std::unexpected("unknown path"));
  EXPECT_EQ(call("export_meeting", args), error("cannot find the Documents folder: unknown path"));
  std::ofstream(dir.path() / "plain") << "file";
  // The Documents path is now a regular file, so the Murmel folder can't be made beneath it. Only
  // the start of the message is compared, leaving the system's reason open.
  context->documents = std::make_shared<FixedDocuments>(dir.path() / "plain");
  auto refused = call("export_meeting", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.payload.starts_with("cannot create " + (dir.path() / "plain" / "Murmel").string() + ": "))
      << refused;
}

TEST_F(MeetingsTest, RevealShowsOnlyExportedFilesThroughTheirFolder) {
  const auto id = meeting("Show me");
  auto exported = call("export_meeting", id_args(id, ",\"when\":\"x\""));
  ASSERT_TRUE(exported.ok) << exported;
  const std::string path = Json::parse(exported.payload);
  const std::string args = Json{{"path", path}}.dump();

  EXPECT_EQ(call("reveal_path", args), ok("null"));
  // What is handed to the launcher is the folder's URI, not that of the file itself.
  EXPECT_EQ(launcher->opened().back(), file_uri(folder.string()));
  EXPECT_EQ(file_uri("/a b/%.md"), "file:///a%20b/%25.md");

  EXPECT_EQ(call("reveal_path", Json{{"path", "/bin/sh"}}.dump()), error("only exported meeting files can be shown"));
  launcher->fail_with("no file manager");
  EXPECT_EQ(call("reveal_path", args), error("cannot open the file manager: no file manager"));
  // The same path was accepted a moment ago, so having been exported isn't enough: the file must
  // still be there when it is to be shown.
  std::filesystem::remove(path);
  EXPECT_EQ(call("reveal_path", args), error("that file no longer exists"));
}

TEST_F(MeetingsTest, RefusalsAndPlainEdits) {
  const auto live = meeting("Live", false);
  const auto done = meeting("Done", true, {"One.", "Two."});
  EXPECT_EQ(call("delete_meeting", id_args(live)), error("stop the meeting before deleting it"));
  EXPECT_EQ(call("summarize_meeting", id_args(live)), error("stop the meeting before summarising it"));
  EXPECT_EQ(call("delete_meeting", "{\"id\":999}"), error("storage problem: meeting 999 does not exist"));
  EXPECT_EQ(call("rename_speaker", id_args(done, ",\"from\":\"Speaker 1\",\"to\":\"   \"")),
            error("a speaker needs a name"));
  // Renaming a speaker no segment has is a success that changes nothing. The full reply below
  // would show it if "Ann" or "nobody" had slipped in at this point.
  EXPECT_EQ(call("rename_speaker", id_args(done, ",\"from\":\"nobody\",\"to\":\"Ann\"")), ok("null"));
  EXPECT_EQ(call("rename_speaker", id_args(done, ",\"from\":\"Speaker 1\",\"to\":\" Ann \"")), ok("null"));
  // A blank title is accepted and stored as an empty string, unlike a blank speaker name, which is
  // refused above.
  EXPECT_EQ(call("rename_meeting", id_args(done, ",\"title\":\"  \"")), ok("null"));
  // Compared as text rather than as parsed JSON, so the order of the keys is checked too. The
  // start time depends on the clock and is therefore read back from the store.
  EXPECT_EQ(call("get_meeting", id_args(done)),
            ok(R"({"meeting":{"id":)" + std::to_string(done) + R"(,"title":"","started_at":)" +
               std::to_string(state->store->get_meeting(done)->started_at) +
               R"(,"duration_ms":65000,"status":"done","summary":null,"action_items":[],"segments":2},)"
               R"("segments":[{"start_ms":1000,"speaker":"Ann","text":"One."},)"
               R"({"start_ms":2000,"speaker":"Ann","text":"Two."}]})"));
  // A recording meeting still gives what is stored so far.
  auto markdown = call("meeting_markdown_text", id_args(live, ",\"when\":\"now\""));
  EXPECT_TRUE(markdown.ok && markdown.payload.find("Hello there.") != std::string::npos) << markdown;
  EXPECT_EQ(call("delete_meeting", id_args(done)), ok("null"));
  auto listed = Json::parse(call("list_meetings").payload);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "recording");
}

TEST_F(MeetingsTest, SummaryWritesQuickNotesAndFreesTheFlag) {
  const std::vector<std::string> texts = {
      "The budget review covers the launch budget for next quarter.",
      "We will send the budget numbers to finance by Friday.",
      "The launch date depends on the budget approval this month.",
      "Everyone agreed that the launch plan needs more testing time."};
  const auto untitled = meeting("", true, texts);
  const auto titled = meeting("Own title", true, texts);
  const auto empty = meeting("Empty", true, {});

  // These two calls fail before the one that must succeed, so a refusal that kept the summary flag
  // set would make the next call fail as well.
  EXPECT_EQ(call("summarize_meeting", id_args(empty)), error("there is no transcript to summarise"));
  EXPECT_EQ(call("summarize_meeting", "{\"id\":999}"), error("storage problem: meeting 999 does not exist"));
  auto result = call("summarize_meeting", id_args(untitled));
  ASSERT_TRUE(result.ok) << result;
  const Json summary = Json::parse(result.payload);
  // This fixture puts no model files in place, so the notes come from the quick path instead of a
  // writing model.
  EXPECT_EQ(summary["source"], "quick");
  EXPECT_TRUE(summary["note"].is_null());
  const Json& m = summary["detail"]["meeting"];
  EXPECT_FALSE(m["title"].get<std::string>().empty()) << "the notes' title is taken";
  EXPECT_TRUE(m["summary"].get<std::string>().starts_with("- "));
  EXPECT_FALSE(m["action_items"].empty());

  auto own = Json::parse(call("summarize_meeting", id_args(titled)).payload);
  EXPECT_EQ(own["detail"]["meeting"]["title"], "Own title");
}

// A writing model whose first answer waits until the test lets it go.
struct WriterGate {
  // Guards the three fields below, which the test's thread and the thread running the summary both
  // use.
  std::mutex mutex;
  std::condition_variable changed;
  // Counts calls to generate, including those that go on to throw.
  int entered = 0;
  // Stays true once set, so after one release later answers come without waiting.
  bool open = false;
  std::optional<std::string> crash;  // thrown from the next answer

  // Waits for at least n calls, so a call made before the wait began counts too. After 20 seconds
  // it returns false, and the test fails instead of hanging.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Each load of the model makes a new writer, but all of them share one gate, so the count and the
// open state carry over between summaries.
class GatedWriter final : public mu::core::Writer {
 public:
  explicit GatedWriter(std::shared_ptr<WriterGate> gate) : gate_(std::move(gate)) {}
  // Reports its arrival before doing anything else, then throws if told to, then waits for the
  // gate. The wait gives up the mutex while it sleeps; otherwise release could not take it to open
  // the gate.
  mu::core::Result<std::string> generate(std::string_view, std::string_view, std::size_t) override {
    std::unique_lock lock(gate_->mutex);
    ++gate_->entered;
    gate_->changed.notify_all();
    if (gate_->crash) throw std::runtime_error(*gate_->crash);
    // A test that failed before letting it go still ends.
    if (!gate_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate_->open; })) {
      return std::unexpected(mu::core::CoreError::model("the test never let the answer go"));
    }
    // The summary keeps its "- " in the stored meeting, while the action item is stored without
    // it, as the tests below expect.
    return std::string("TITLE: Plan\nSUMMARY:\n- The plan is agreed\nACTION ITEMS:\n- Send the report");
  }
  std::size_t max_input_bytes() const override { return 100000; }

 private:
  std::shared_ptr<WriterGate> gate_;
};

class SummaryTest : public MeetingsTest {
 protected:
  // The base set-up has to come first, since the catalogue and settings read here belong to the
  // state it prepares.
  void SetUp() override {
    MeetingsTest::SetUp();
    // The chosen writing model counts as installed; the gate stands in for it.
    const auto* entry = mu::asr::find_model(state->catalogue, state->settings.get().writing_model_id);
    ASSERT_NE(entry, nullptr);
    for (const auto& f : entry->files) {
      const auto file = mu::asr::model_dir(state->models_dir, entry->id) / f.name;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary).close();
      // Gives each empty file the size the catalogue lists without writing any content. That is
      // enough for the model to count as installed.
      std::filesystem::resize_file(file, f.size);
    }
    // The lambda holds its own shared pointer to the gate, so the gate lives as long as any writer
    // or loader that still uses it.
    context->load_writer = [gate = gate](const std::filesystem::path&, std::int32_t)
        -> mu::core::Result<std::unique_ptr<mu::core::Writer>> { return std::make_unique<GatedWriter>(gate); };
  }
  Json meeting_json(std::int64_t id) { return Json::parse(call("get_meeting", id_args(id)).payload)["meeting"]; }

  std::shared_ptr<WriterGate> gate = std::make_shared<WriterGate>();
  const std::vector<std::string> texts = {"We will send the report by Friday.", "The plan is agreed."};
};

TEST_F(SummaryTest, OneAtATimeAndATitleTypedMeanwhileIsKept) {
  const auto first = meeting("", true, texts);
  const auto second = meeting("", true, texts);
  // Only submitted, not awaited: the writer blocks at the gate, and a waiting call here would hold
  // up the test that has to open it.
  auto running = submit("summarize_meeting", id_args(first));
  ASSERT_TRUE(gate->wait_entered(1));

  EXPECT_EQ(call("summarize_meeting", id_args(second)), error("another summary is still being written"));
  // The rename lands after the summary has begun and before its notes are stored. The title "Plan"
  // may only fill a title that is still empty at that later moment.
  EXPECT_EQ(call("rename_meeting", id_args(first, ",\"title\":\"Typed meanwhile\"")), ok("null"));
  gate->release();
  const Answer done = wait(running);
  ASSERT_TRUE(done.ok) << done;
  const Json result = Json::parse(done.payload);
  EXPECT_EQ(result["source"], "device");
  EXPECT_EQ(result["detail"]["meeting"]["title"], "Typed meanwhile");
  EXPECT_EQ(result["detail"]["meeting"]["summary"], "- The plan is agreed");
  EXPECT_EQ(result["detail"], Json::parse(call("get_meeting", id_args(first)).payload));

  // The flag is free again; an untitled meeting takes the notes' title.
  const Answer next = call("summarize_meeting", id_args(second));
  // Needs no second release, as the gate is still open from the first summary.
  ASSERT_TRUE(next.ok) << next;
  EXPECT_EQ(meeting_json(second)["title"], "Plan");
  EXPECT_EQ(meeting_json(second)["action_items"], Json::array({"Send the report"}));
}

TEST_F(SummaryTest, AMeetingDeletedMeanwhileGetsNothingAndFailuresFreeTheFlag) {
  const auto doomed = meeting("Doomed", true, texts);
  const auto other = meeting("Other", true, texts);
  auto running = submit("summarize_meeting", id_args(doomed));
  ASSERT_TRUE(gate->wait_entered(1));
  // Allowed although its summary is running; only a meeting that is still recording is refused.
  // The notes then have no row to go to, and the summary must end in an error without bringing the
  // meeting back.
  EXPECT_EQ(call("delete_meeting", id_args(doomed)), ok("null"));
  gate->release();
  EXPECT_EQ(wait(running), error("storage problem: meeting " + std::to_string(doomed) + " does not exist"));
  auto listed = Json::parse(call("list_meetings").payload);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], other);
  EXPECT_FALSE(state->store->get_meeting(doomed));

  // A writer that throws ends the task; the next summary still runs.
  {
    // The lock is needed because generate reads this field on another thread.
    std::lock_guard lock(gate->mutex);
    gate->crash = "the model fell over";
  }
  EXPECT_EQ(call("summarize_meeting", id_args(other)), error("summary stopped unexpectedly: the model fell over"));
  {
    std::lock_guard lock(gate->mutex);
    // Without the reset the next summary would throw the same error again.
    gate->crash.reset();
  }
  const Answer after = call("summarize_meeting", id_args(other));
  ASSERT_TRUE(after.ok) << after;
  EXPECT_EQ(meeting_json(other)["summary"], "- The plan is agreed");
  EXPECT_EQ(meeting_json(other)["title"], "Other");
}

TEST_F(MeetingsTest, StartAndStopGoThroughTheEngine) {
  auto started = call("meeting_start", R"({"title":"Stand-up"})");
  ASSERT_TRUE(started.ok) << started;
  const auto id = std::stoll(started.payload);
  // Refused because the first meeting is still recording.
  EXPECT_EQ(call("meeting_start", R"({"title":"Second"})").ok, false);
  EXPECT_EQ(call("meeting_stop", "{}", "recorder"), ok("null"));
  // The stop command's reply doesn't promise that the row is already finished, so the status is
  // polled.
  EXPECT_TRUE(testing::eventually([&] {
    auto m = state->store->get_meeting(id);
    return m && m->status == mu::store::MeetingStatus::Done;
  }));
  // Stopping with no meeting running is a success, not an error.
  EXPECT_EQ(call("meeting_stop"), ok("null"));
}

TEST(DocumentsResolver, ReadsTheUserDirsEntry) {
  mu::core::testing::TempDir dir{"mu-docs"};
  std::filesystem::create_directories(dir.path() / "config");
  std::ofstream(dir.path() / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  // Both variables must be set before this lookup. The $HOME in the entry is replaced by the
  // test's directory, and Papers was not created, so the lookup doesn't depend on the folder being
  // there.
  auto found = system_documents_folder()->locate();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "Papers");
}

}  // namespace
}  // namespace murmel::commands
