// Meeting commands: recording, the stored meetings, notes and Markdown export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <set>
#include <thread>

#include "families.h"
#include "mu/brief/markdown.h"
#include "mu/brief/notes.h"
#include "mu/brief/summary.h"
#include "mu/cloud/cloud_service.h"
#include "mu/cloud/online.h"
#include "mu/core/unicode.h"

namespace murmel::commands {

namespace {

using mu::core::error_text;
using mu::store::MeetingDetail;
using mu::store::MeetingStatus;

// One summary at a time for the whole program.
std::atomic<bool> summary_in_progress{false};

// The files export_meeting wrote in this run: the only ones reveal_path shows.
Locked<std::set<std::string>> exported_files;

// Clears the flag on every way out of summarize_meeting, early returns and exceptions included.
// Create one only after winning the flag, since its destructor clears it whoever holds it.
struct FlagRelease {
  ~FlagRelease() { summary_in_progress.store(false); }
};

std::string system_error(int error) { return std::strerror(error); }

// Letters and digits of any script stay. '/' is not on the list, so a title cannot add a path
// component to the export name.
bool keeps(char32_t c) {
  return mu::core::is_alphabetic(c) || mu::core::is_numeric(c) || c == U' ' || c == U'-' || c == U'_' || c == U'.';
}

// Whole characters of `text` that fit in `bytes`.
std::string cut_bytes(std::string_view text, std::size_t bytes) {
  // `pos` runs ahead one character at a time and `end` remembers the last boundary that fitted.
  // For "aé" and 2 bytes, `a` ends at 1 and `é` at 3, so the result is "a" and no character is
  // split.
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < text.size()) {
    mu::core::decode_utf8(text, pos);
    if (pos > bytes) break;
    end = pos;
  }
  return std::string(text.substr(0, end));
}

// Opens `path` only when nothing, not even a dangling link, is there.
int create_exclusive(const std::string& path) {
  // O_EXCL makes an existing name fail with EEXIST, which write_export takes as the sign to try
  // the next number. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// One write may take only part of the text, so the loop drops what was written and continues with
// the rest; a call interrupted by a signal is repeated.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Errors can surface only when the data is flushed to disk, so the export does not count as
  // written until this succeeds.
  if (::fsync(fd) != 0) return std::unexpected(system_error(errno));
  return {};
}

std::string join_segment_texts(const std::vector<mu::store::MeetingSegment>& segments) {
  std::string transcript;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) transcript += '\n';
    transcript += segments[i].text;
  }
  return transcript;
}

// Gathers what the summariser needs from one copy of the settings, so a change made meanwhile
// cannot mix old and new values of them.
mu::brief::SummaryInputs summary_inputs(AppState& state, const CommandContext& context) {
  const mu::core::Settings settings = state.settings.get();
  mu::brief::SummaryInputs inputs;
  inputs.hybrid = settings.processing == mu::core::Processing::Hybrid;
  inputs.online_summaries = settings.cloud.summaries;
  inputs.writing_model_id = settings.writing_model_id;
  inputs.catalogue = state.catalogue;
  inputs.models_dir = state.models_dir;
  // The standard library may return 0 here when the number is unknown.
  inputs.processors = std::thread::hardware_concurrency();
  inputs.load_local_writer = context.load_writer;
  // Captures by value because the function object outlives this function's local settings. It
  // returns null when no online client can be made.
  inputs.make_online_writer = [key = state.api_key.get(), cloud = settings.cloud,
                               store = state.store]() -> std::unique_ptr<mu::core::Writer> {
    auto client =
        mu::cloud::make_online_client(key, cloud, std::make_shared<mu::cloud::StoreReceiptSink>(store));
    if (!client) return nullptr;
    return std::make_unique<mu::cloud::CloudClient>(std::move(*client));
  };
  // The cast is unchecked: the writer passed in must be one that make_online_writer built, which
  // is a CloudClient.
  inputs.online_reachable = [](mu::core::Writer& writer) {
    return static_cast<mu::cloud::CloudClient&>(writer).is_reachable();
  };
  return inputs;
}

Read<std::int64_t> read_id(Call& call) { return call.args.integer("id"); }

}  // namespace

// Maps the title to allowed characters, trims spaces and then dots, and cuts the rest to length.
// "../Q1: plan" becomes "..-Q1- plan" and, without its leading dots, "-Q1- plan".
std::string export_file_stem(std::string_view title, std::int64_t id) {
  std::string mapped;
  // decode_utf8 moves `pos` past the character it reads, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < title.size();) {
    const char32_t c = mu::core::decode_utf8(title, pos);
    if (keeps(c)) {
      mu::core::append_utf8(mapped, c);
    } else {
      mapped += '-';
    }
  }
  std::string_view rest = mapped;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // Reached for an empty title or one such as "...": with id 7 the name is "Meeting 7".
  if (rest.empty()) return "Meeting " + std::to_string(id);
  std::size_t pos = 0;
  // Counts characters first and bytes second. Eighty four-byte characters take 320 bytes, over the
  // limit of 255 - 10 = 245, so cut_bytes keeps 61 of them, 244 bytes.
  for (std::size_t n = 0; n < kStemCharacters && pos < rest.size(); ++n) mu::core::decode_utf8(rest, pos);
  return cut_bytes(rest.substr(0, pos), kStemBytes);
}

std::expected<MeetingDetail, std::string> load_meeting_with_segments(AppState& state, std::int64_t id) {
  auto meeting = state.store->get_meeting(id);
  if (!meeting) return std::unexpected(error_text(meeting.error()));
  auto segments = state.store->meeting_segments(id);
  if (!segments) return std::unexpected(error_text(segments.error()));
  return MeetingDetail{std::move(*meeting), std::move(*segments)};
}

std::expected<std::string, std::string> write_export(const std::filesystem::path& folder, const std::string& stem,
                                                     std::string_view text) {
  std::string path;
  int fd = -1;
  for (int n = 1; n <= kMaxExportNumber; ++n) {
    // The plain name is attempt 1, so numbering starts at 2: with "Plan.md" taken, the next try is
    // "Plan (2).md".
    path = (folder / (n == 1 ? stem + ".md" : stem + " (" + std::to_string(n) + ").md")).string();
    fd = create_exclusive(path);
    if (fd >= 0) break;
    // Saved at once, because building the message below may change errno.
    const int error = errno;
    // Only a taken name is worth another number; any other error ends the export. At the last
    // number a taken name is an error too, so past the loop `fd` is always open.
    if (error != EEXIST || n == kMaxExportNumber) return std::unexpected("cannot write " + path + ": " + system_error(error));
  }
  auto written = write_all(fd, text);
  ::close(fd);
  // A file that could not be written in full is removed, so no partial export is left under a name
  // that looks finished.
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected("cannot write " + path + ": " + written.error());
  }
  return path;
}

Outcome meeting_start(Call& call) {
  auto title = call.args.text("title");
  if (!title) return std::unexpected(title.error());
  auto id = call.state->engine.start_meeting(*title);
  if (!id) return std::unexpected(error_text(id.error()));
  return Json(*id);
}

Outcome meeting_stop(Call& call) {
  if (auto stopped = call.state->engine.stop_meeting(); !stopped) return std::unexpected(error_text(stopped.error()));
  return Json(nullptr);
}

Outcome list_meetings(Call& call) { return reply_with(call.state->store->list_meetings()); }

TextOutcome get_meeting(Call& call) {
  auto id = read_id(call);
  if (!id) return std::unexpected(id.error());
  auto detail = load_meeting_with_segments(*call.state, *id);
  if (!detail) return std::unexpected(detail.error());
  return json_text(*detail);
}

// A blank title is passed to the store as it is; summarize_meeting treats a blank title as free to
// fill.
Outcome rename_meeting(Call& call) {
  auto id = read_id(call);
  if (!id) return std::unexpected(id.error());
  auto title = call.args.text("title");
  if (!title) return std::unexpected(title.error());
  return reply_with(call.state->store->rename_meeting(*id, *title));
}

Outcome rename_speaker(Call& call) {
  auto id = read_id(call);
  if (!id) return std::unexpected(id.error());
  auto from = call.args.text("from");
  if (!from) return std::unexpected(from.error());
  auto to = call.args.text("to");
  if (!to) return std::unexpected(to.error());
  // Only the new name is checked; `from` goes to the store as received.
  if (is_blank(*to)) return std::unexpected("a speaker needs a name");
  return reply_with(call.state->store->rename_speaker(*id, *from, *to));
}

Outcome delete_meeting(Call& call) {
  auto id = read_id(call);
  if (!id) return std::unexpected(id.error());
  // Read first for its status, since a meeting still being recorded must not be deleted. An error
  // from this lookup ends the command before any deletion.
  auto meeting = call.state->store->get_meeting(*id);
  if (!meeting) return std::unexpected(error_text(meeting.error()));
  if (meeting->status == MeetingStatus::Recording) return std::unexpected("stop the meeting before deleting it");
  return reply_with(call.state->store->delete_meeting(*id));
}

// Runs on the blocking pool (the table's asynchronous path).
Outcome summarize_meeting(Call& call) {
  auto id = read_id(call);
  if (!id) return std::unexpected(id.error());
  // exchange tests and claims the flag in one step, so two pool threads cannot both get past it. A
  // separate load and store would leave a gap between them.
  if (summary_in_progress.exchange(true)) return std::unexpected("another summary is still being written");
  // Must stay below the exchange: a refused call that already held this object would clear the
  // flag of the summary still running.
  const FlagRelease release;
  AppState& state = *call.state;
  auto meeting = state.store->get_meeting(*id);
  if (!meeting) return std::unexpected(error_text(meeting.error()));
  if (meeting->status == MeetingStatus::Recording) return std::unexpected("stop the meeting before summarising it");
  auto segments = state.store->meeting_segments(*id);
  if (!segments) return std::unexpected(error_text(segments.error()));
  // Stops before any writer is set up when there is nothing to summarise.
  if (segments->empty()) return std::unexpected("there is no transcript to summarise");

  const mu::brief::NotesOutcome outcome =
      mu::brief::summarize_transcript(summary_inputs(state, call.context), join_segment_texts(*segments));
  const std::string summary = mu::brief::bullet_lines(outcome.notes.summary);
  // The notes are stored before the title is touched, so they remain even if the rename below
  // fails.
  if (auto stored = state.store->set_meeting_notes(*id, summary, outcome.notes.action_items); !stored) {
    return std::unexpected(error_text(stored.error()));
  }
  // The title as it is now: one typed while the notes were written stays.
  if (outcome.notes.title) {
    // Read again because `meeting` dates from before the summary was written. If this read fails
    // the title is simply left alone.
    auto current = state.store->get_meeting(*id);
    if (current && is_blank(current->title)) {
      if (auto renamed = state.store->rename_meeting(*id, *outcome.notes.title); !renamed) {
        return std::unexpected(error_text(renamed.error()));
      }
    }
  }
  // Loaded afresh so that the reply carries the new notes and title, not the copies read at the
  // start.
  auto detail = load_meeting_with_segments(state, *id);
  if (!detail) return std::unexpected(detail.error());
  Json result;
  result["detail"] = to_json(*detail);
  result["source"] = mu::brief::summary_source_text(outcome.source);
  result["note"] = outcome.note ? Json(*outcome.note) : Json(nullptr);
  return result;
}

namespace {

// The "id" and "when" arguments of the Markdown commands: the meeting as
// stored so far (its status is not looked at) and its Markdown.
struct MarkdownRequest {
  std::int64_t id = 0;
  MeetingDetail detail;
  std::string markdown;
};

// Shared by the text and export commands, so both produce the same Markdown for the same
// arguments. `when` is passed to the Markdown writer as received.
std::expected<MarkdownRequest, std::string> read_markdown_request(Call& call) {
  auto id = read_id(call);
  if (!id) return std::unexpected(id.error());
  auto when = call.args.text("when");
  if (!when) return std::unexpected(when.error());
  auto detail = load_meeting_with_segments(*call.state, *id);
  if (!detail) return std::unexpected(detail.error());
  // Has to be built before `detail` is moved into the result on the next line.
  std::string markdown = mu::brief::meeting_markdown(detail->meeting, detail->segments, *when);
  return MarkdownRequest{*id, std::move(*detail), std::move(markdown)};
}

}  // namespace

Outcome meeting_markdown_text(Call& call) {
  auto request = read_markdown_request(call);
  if (!request) return std::unexpected(request.error());
  return Json(request->markdown);
}

Outcome export_meeting(Call& call) {
  auto request = read_markdown_request(call);
  if (!request) return std::unexpected(request.error());

  // A folder provider in the context takes precedence; the system's is used only when there is
  // none.
  auto documents = call.context.documents ? call.context.documents : system_documents_folder();
  auto folder = documents->locate();
  if (!folder) return std::unexpected("cannot find the Documents folder: " + folder.error());
  const std::filesystem::path export_folder = *folder / "Murmel";
  std::error_code ec;
  // An existing folder is not an error here, so repeated exports pass.
  std::filesystem::create_directories(export_folder, ec);
  if (ec) return std::unexpected("cannot create " + export_folder.string() + ": " + ec.message());

  auto path = write_export(export_folder, export_file_stem(request->detail.meeting.title, request->id), request->markdown);
  if (!path) return std::unexpected(path.error());
  // Recorded only after a complete write, and as the exact string sent back, because reveal_path
  // looks up that same spelling.
  exported_files.with([&](std::set<std::string>& files) { files.insert(*path); });
  return Json(*path);
}

// Shows the folder of a file this run exported; never hands the file itself
// to the desktop, whose handler for it could run it.
Outcome reveal_path(Call& call) {
  auto path = call.args.text("path");
  if (!path) return std::unexpected(path.error());
  // An exact string match against a set kept in memory: another spelling of the same path, or a
  // file exported before a restart, is refused.
  const bool ours = exported_files.with([&](const std::set<std::string>& files) { return files.contains(*path); });
  if (!ours) return std::unexpected("only exported meeting files can be shown");
  struct stat info{};
  // lstat does not follow a link, so this asks only whether something still has that name.
  if (::lstat(path->c_str(), &info) != 0) return std::unexpected("that file no longer exists");
  auto launcher = call.context.launcher ? call.context.launcher : system_launcher();
  const std::string folder = std::filesystem::path(*path).parent_path().string();
  if (auto opened = launcher->open_uri(file_uri(folder)); !opened) {
    return std::unexpected("cannot open the file manager: " + opened.error());
  }
  return Json(nullptr);
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned matters: a negative char would be invalid for isalnum and would give a wrong index
  // into kHex after the shift.
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace murmel::commands
