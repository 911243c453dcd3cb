// Invokes the program's command table with fuzzed input over a real state (a
// store in a temporary folder, the shell's fakes). Input: the window label,
// a newline, the command name, a newline, the argument text.
//
// Each command's arguments are also read here, in the body's order, through
// the dispatcher's own ArgReader. When one fails, the command is invoked and
// must give exactly that error and change nothing. When all read, the body
// runs: what it acts on is the state's fakes, a Documents folder inside the
// state's, threads that are refused and a writing model that fails to load.
// Only a summary that could be written online (a key held, hybrid processing,
// online summaries on) is not run, as it would reach the network.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "families.h"
#include "mu/core/settings.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/core/unicode.h"
#include "murmel/bootstrap.h"
#include "murmel/commands/commands.h"
#include "murmel/commands/dispatch.h"
#include "murmel/commands/testing/fake_launcher.h"
#include "murmel/lib.h"
#include "murmel/testing/fake_desktop.h"
#include "murmel/testing/fake_platform.h"

namespace {

using namespace murmel;
using namespace murmel::commands;

// Names the ArgReader call that reads a value; read_key has a case for each, so a new kind needs
// one there too.
enum class Kind { Text, Integer, Boolean, OptionalText, OptionalUnsigned, Settings, DictionaryEntry, Snippet };

struct Key {
  std::string_view name;
  Kind kind;
};

// The order of `keys` is part of the check: first_failure stops at the first key that fails, and
// the command has to answer with that same text. For update_note with `{}` the expected error
// names `id`, not `title`.
struct Row {
  std::string_view command;
  bool repeatable;  // changes nothing: reads and searches
  std::vector<Key> keys;
};

// A static local, so the pointers that World::row gives out stay valid for the whole run. A
// command in the program's table without a row here aborts the fuzzer when World is built.
const std::vector<Row>& rows() {
  using enum Kind;
  static const std::vector<Row> table = {
      {"get_settings", true, {}},
      {"save_settings", false, {{"settings", Settings}}},
      {"list_input_devices", true, {}},
      {"list_languages", true, {}},
      {"list_models", true, {}},
      {"download_model_cmd", false, {{"modelId", Text}}},
      {"cancel_download", false, {{"modelId", Text}}},
      {"remove_model", false, {{"modelId", Text}}},
      {"app_info", true, {}},
      {"permission_status", true, {}},
      {"open_permission_settings", false, {{"pane", Text}}},
      {"retry_hotkey", false, {}},
      {"shortcut_problems", true, {}},
      {"shortcut_capture", false, {{"active", Boolean}}},
      {"open_web", false, {{"page", Text}}},
      {"get_dictionary", true, {}},
      {"upsert_dictionary", false, {{"entry", DictionaryEntry}}},
      {"remove_dictionary", false, {{"heard", Text}}},
      {"get_snippets", true, {}},
      {"upsert_snippet", false, {{"snippet", Snippet}}},
      {"remove_snippet", false, {{"trigger", Text}}},
      {"get_history", true, {{"query", OptionalText}, {"limit", OptionalUnsigned}}},
      {"delete_history", false, {{"id", Integer}}},
      {"clear_history", false, {}},
      {"list_notes", true, {{"query", OptionalText}}},
      {"create_note", false, {{"title", OptionalText}, {"body", OptionalText}}},
      {"update_note", false, {{"id", Integer}, {"title", Text}, {"body", Text}}},
      {"delete_note", false, {{"id", Integer}}},
      {"note_versions", true, {{"id", Integer}}},
      {"restore_note_version", false, {{"versionId", Integer}}},
      {"meeting_start", false, {{"title", Text}}},
      {"meeting_stop", false, {}},
      {"list_meetings", true, {}},
      {"get_meeting", true, {{"id", Integer}}},
      {"rename_meeting", false, {{"id", Integer}, {"title", Text}}},
      {"rename_speaker", false, {{"id", Integer}, {"from", Text}, {"to", Text}}},
      {"delete_meeting", false, {{"id", Integer}}},
      {"summarize_meeting", false, {{"id", Integer}}},
      {"meeting_markdown_text", true, {{"id", Integer}, {"when", Text}}},
      {"export_meeting", false, {{"id", Integer}, {"when", Text}}},
      {"reveal_path", false, {{"path", Text}}},
      {"cloud_status", true, {}},
      {"set_cloud_key", false, {{"key", Text}}},
      {"clear_cloud_key", false, {}},
      {"test_cloud_connection", false, {}},
      {"list_receipts", true, {{"limit", OptionalUnsigned}}},
      {"clear_receipts", false, {}},
      {"wipe_all_data", false, {}},
      {"recorder_resize", false, {{"expanded", Boolean}}},
      {"meeting_prompt_start", false, {{"app", Text}}},
      {"meeting_prompt_dismiss", false, {}},
  };
  return table;
}

// The fuzzer records an abort as a crash, together with the input. The views need not end in a
// zero byte, hence the explicit lengths.
[[noreturn]] void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Keeps only the outcome of a read, in reverse: an empty optional means it succeeded, a text is
// the error.
template <class T>
std::optional<std::string> failure(const Read<T>& read) {
  if (read) return std::nullopt;
  return read.error();
}

std::optional<std::string> read_key(ArgReader& args, const Key& key) {
  switch (key.kind) {
    case Kind::Text: return failure(args.text(key.name));
    case Kind::Integer: return failure(args.integer(key.name));
    case Kind::Boolean: return failure(args.boolean(key.name));
    case Kind::OptionalText: return failure(args.optional_text(key.name));
    case Kind::OptionalUnsigned: return failure(args.optional_unsigned(key.name));
    case Kind::Settings:
      return failure(args.record(key.name, [](const nlohmann::json& v) { return mu::core::Settings::deserialize(v); }));
    case Kind::DictionaryEntry: return failure(args.record(key.name, read_dictionary_entry));
    case Kind::Snippet: return failure(args.record(key.name, read_snippet));
  }
  return std::nullopt;
}

// The first argument that fails to read, as the body reads them.
std::optional<std::string> first_failure(const Row& row, std::string_view text) {
  // The text is parsed only when a key is read, so a command without keys accepts any text:
  // `clear_history` with `{` counts as readable here.
  ArgReader args(row.command, text);
  for (const Key& key : row.keys) {
    if (auto failed = read_key(args, key)) return failed;
  }
  return std::nullopt;
}

// `payload` is JSON text when `ok` is set and the error text otherwise; check_answer holds it to
// that.
struct Answer {
  bool ok = false;
  std::string payload;
};

// The exports' folder, inside the state's.
class FolderIn final : public DocumentsFolder {
 public:
  explicit FolderIn(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<std::filesystem::path, std::string> locate() override { return folder_; }

 private:
  std::filesystem::path folder_;
};

// The application, its state and the fakes, shared by all inputs of a process: what one input
// stores, the next ones find. Members are initialised in order of declaration and some
// initialisers use earlier ones (`paths_` needs `dir_`, `app_` needs `facilities_`), so their
// order matters.
class World {
 public:
  World() {
    context_->launcher = launcher_;
    context_->documents = std::make_shared<FolderIn>(dir_.path() / "Documents");
    // A model download would reach the network.
    context_->spawn_thread = [](std::string, std::function<void()>) -> std::expected<std::jthread, std::string> {
      return std::unexpected(std::string("no threads here"));
    };
    context_->load_writer = [](const std::filesystem::path&,
                               std::int32_t) -> mu::core::Result<std::unique_ptr<mu::core::Writer>> {
      return mu::core::fail(mu::core::CoreError::model("no writing model here"));
    };
    // The platform fakes and the command context share one fake facility; a context without one
    // would list the machine's own devices.
    fakes_->facility = murmel::testing::fake_audio_facility();
    context_->capture = fakes_->facility;
    auto built = bootstrap(paths_, murmel::testing::fake_platform(fakes_));
    if (!built) broken("no state", built.error().display());
    state_ = *built;
    if (!app_->manage(state_)) broken("no state", "the state was not taken");
    seed();
    // LLVMFuzzerTestOneInput takes a name without a row for an unknown command, so a gap in rows()
    // has to stop the run here.
    for (const Command& c : command_table()) {
      if (!row(c.name)) broken("a command without its argument row", c.name);
    }
  }

  const std::filesystem::path& folder() const { return dir_.path(); }

  // Asked anew for each summary, as earlier inputs may have changed the key or the settings. All
  // three conditions must hold; with one of them missing the summary is let through.
  bool summary_could_go_online() const {
    const mu::core::Settings settings = state_->settings.get();
    return state_->api_key.get().has_value() && settings.processing == mu::core::Processing::Hybrid &&
           settings.cloud.summaries;
  }

  // A stopped meeting is ended by the dictation worker after the reply; wait
  // for that, or the next input's snapshot would see it end.
  void await_meetings_ended() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto meetings = state_->store->list_meetings();
      if (!meetings) broken("no meetings to read", mu::core::error_text(meetings.error()));
      // True at once for an empty list, so nothing is waited for without meetings.
      if (std::ranges::none_of(*meetings,
                               [](const auto& m) { return m.status == mu::store::MeetingStatus::Recording; }))
        return;
      if (std::chrono::steady_clock::now() > deadline) broken("a stopped meeting did not end", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // After wipe_all_data: the next inputs find rows again.
  void reseed() { seed(); }

  // Null means that the name is not a command; the constructor has made sure that no command lacks
  // a row.
  const Row* row(std::string_view command) const {
    for (const Row& r : rows()) {
      if (r.command == command) return &r;
    }
    return nullptr;
  }

  // Settled once, at once or from the blocking pool; none when not a command.
  std::optional<Answer> invoke(const Invocation& invocation) {
    // Shared with the callback, which may run on another thread, so the promise lives as long as
    // the callback does. A second call of it would throw from set_value.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
    if (!handle_invoke(*app_, context_, invocation, reply)) {
      if (reply.settled()) broken("an unknown command was answered", invocation.command);
      return std::nullopt;
    }
    // Turns a reply that is lost into a reported failure instead of a run that hangs.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      broken("no reply", invocation.command);
    }
    return future.get();
  }

  // What a command could change, as text.
  std::string snapshot() {
    // Read errors go into the text as well, so a store that becomes unreadable also counts as a
    // change.
    AppState& s = *state_;
    auto text = [](const Outcome& o) { return o ? o->dump() : "error: " + o.error(); };
    std::string all;
    all += text(reply_with(s.store->list_dictionary()));
    all += text(reply_with(s.store->list_snippets()));
    auto history = s.store->search_history(std::nullopt, kMaxListLimit);
    all += history ? json_text(*history) : "error: " + mu::core::error_text(history.error());
    all += text(reply_with(s.store->list_notes(std::nullopt)));
    all += text(reply_with(s.store->list_meetings()));
    all += text(reply_with(s.store->list_receipts(kMaxListLimit)));
    all += s.settings.with([](const mu::core::Settings& x) { return mu::core::serialize_settings(x); });
    // Counts are enough to show a newly launched address or emitted event. The space keeps them
    // apart: 1 and 12 give `1 12`, 11 and 2 give `11 2`.
    all += std::to_string(launcher_->opened().size()) + " " + std::to_string(facilities_.desktop->emitted().size());
    return all;
  }

 private:
  // Two of each row: the seeds delete the second and read the first.
  void seed() {
    auto& store = *state_->store;
    for (int copy = 0; copy < 2; ++copy) {
      auto note = store.create_note("Groceries", "milk, eggs");
      auto meeting = store.start_meeting("Weekly sync");
      // The chain relies on short-circuiting: `note->id` and `*meeting` are read only after their
      // results were tested. The meeting is also finished here, as wipe_all_data refuses and
      // await_meetings_ended waits while one is recording.
      const bool seeded = note && store.update_note(note->id, "Groceries", "milk, eggs, bread") &&
                          store.add_history({"hello world", "moonshine-base-en-int8", 1200}) && meeting &&
                          store.add_segment(*meeting, 0, "Ana", "Let us begin.") &&
                          store.add_segment(*meeting, 1500, std::nullopt, "Agreed.") &&
                          store.finish_meeting(*meeting, 3000);
      if (!seeded) broken("no seed rows", "");
    }
    if (!store.upsert_dictionary({"murmle", "Murmel"}) || !store.upsert_snippet({"sig", "Kind regards"})) {
      broken("no seed rows", "");
    }
  }

  mu::core::testing::TempDir dir_{"mu-invoke-fuzz"};
  AppPaths paths_ = app_paths(dir_.path());
  std::shared_ptr<murmel::testing::FakePlatformState> fakes_ = std::make_shared<murmel::testing::FakePlatformState>();
  murmel::testing::FakeFacilities facilities_;
  std::shared_ptr<App> app_ = facilities_.app();
  std::shared_ptr<commands::testing::RecordingLauncher> launcher_ =
      std::make_shared<commands::testing::RecordingLauncher>();
  std::shared_ptr<CommandContext> context_ = std::make_shared<CommandContext>(default_context());
  std::shared_ptr<AppState> state_;
};

void check_answer(const Answer& a, std::string_view command) {
  if (a.ok) {
    if (!nlohmann::json::accept(a.payload)) broken("a reply that is not JSON", a.payload);
    return;
  }
  if (a.payload.empty() || !mu::core::is_valid_utf8(a.payload)) broken("a broken error text", command);
}

}  // namespace

// Splits the input, then expects one of four outcomes: an unknown name is not handled, a window
// without permission is refused, unreadable arguments give the predicted error, and otherwise the
// body runs and its answer is checked. The first two are settled before the arguments are read, so
// malformed text must not alter their answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and never torn down, as threads of the state run until the
  // fuzzer ends the process; only its folder is removed then.
  static World* world = [] {
    // A second static, because atexit takes a plain function pointer and the lambda given to it
    // cannot capture.
    static World* built = new World();
    std::atexit([] {
      // The overload with an error code reports a failed removal without throwing; an exception
      // that leaves an exit handler would end in std::terminate.
      std::error_code ignored;
      std::filesystem::remove_all(built->folder(), ignored);
    });
    return built;
  }();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Takes the text up to the next newline and moves `input` past it. Without a newline the rest is
  // taken and `input` becomes empty; that case is separate because npos + 1 wraps to 0 and would
  // keep the whole input.
  auto line = [&input]() {
    const auto end = input.find('\n');
    std::string_view part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return part;
  };
  // Labels come from the program's own windows, not from a page.
  const std::string_view label = line();
  // `overlay` has no bit in window_mask, so every command must be refused there. Any other label
  // becomes `main`.
  const std::string window(label == "recorder" || label == "prompt" || label == "overlay" ? label : "main");
  const std::string command(line());
  const Invocation invocation{window, command, std::string(input)};

  const Row* row = world->row(command);
  if (!row) {
    if (world->invoke(invocation)) broken("an unknown command ran", command);
    return 0;
  }
  const Command* entry = nullptr;
  for (const Command& c : command_table()) {
    if (c.name == command) entry = &c;
  }
  // The refusal is compared word for word, so a change of its wording in the dispatcher has to be
  // made here too.
  if (!(entry->windows & window_mask(window))) {
    const auto a = world->invoke(invocation);
    if (!a || a->ok || a->payload != "the " + window + " window cannot use " + command) {
      broken("a window that may not use the command was answered otherwise", command);
    }
    return 0;
  }

  if (auto failed = first_failure(*row, invocation.args)) {
    // A snapshot reads many lists, so it is taken only for commands that may change something; for
    // the others the empty text is never compared.
    const std::string before = row->repeatable ? std::string() : world->snapshot();
    const auto a = world->invoke(invocation);
    if (!a || a->ok || a->payload != *failed) {
      broken("arguments that failed to read were answered otherwise",
             command + "\nexpected: " + *failed + "\ngot: " + (a ? a->payload : "nothing"));
    }
    check_answer(*a, command);
    if (!row->repeatable && world->snapshot() != before) broken("a body ran on arguments that failed to read", command);
    return 0;
  }
  // Asked after the argument check, so that unreadable arguments of this command are still tried
  // while a key is held.
  if (command == "summarize_meeting" && world->summary_could_go_online()) return 0;
  const auto a = world->invoke(invocation);
  if (!a) broken("a command was not handled", command);
  check_answer(*a, command);
  // ArgReader::fail begins its errors this way, so the prefix here points to a body that reads a
  // key its row lacks, or reads one as another kind.
  if (!a->ok && a->payload.starts_with("invalid args `")) {
    broken("the body refused arguments its readers accepted", command + "\n" + a->payload);
  }
  if (command == "meeting_stop" && a->ok) world->await_meetings_ended();
  if (command == "wipe_all_data" && a->ok) world->reseed();
  return 0;
}
