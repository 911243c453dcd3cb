#pragma once
// Who writes a meeting's notes: the online service when the user chose hybrid
// processing and allowed online summaries, otherwise (or when that gives
// nothing) the on-device writing model when it is installed, and the
// extractive notes in every other case. Log target "murmel_lib::writing".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mu/asr/manifest.h"
#include "mu/brief/notes.h"
#include "mu/core/error.h"
#include "mu/core/ports.h"

namespace mu::brief {

// The order is part of the contract.
enum class SummarySource : std::uint8_t { Online, Device, Quick };

// "online", "device", "quick": what the user interface receives.
std::string_view summary_source_text(SummarySource source);

struct NotesOutcome {
  MeetingNotes notes;
  // One sentence on why a writer tried earlier gave nothing; absent when
  // nothing needs explaining.
  std::optional<std::string> note;
  SummarySource source = SummarySource::Quick;

  bool operator==(const NotesOutcome&) const = default;
};

// Everything summarize_transcript reads, copied by the caller from the
// application state (the settings under their lock) before the call.
struct SummaryInputs {
  bool hybrid = false;            // processing is hybrid
  bool online_summaries = false;  // the settings' cloud.summaries
  std::string writing_model_id;
  std::span<const asr::ModelEntry> catalogue;  // must outlive the call
  std::filesystem::path models_dir;
  // The online writer, or null when no API key is stored.
  std::function<std::unique_ptr<core::Writer>()> make_online_writer;
  // Whether the service of a writer that make_online_writer made answers.
  std::function<bool(core::Writer&)> online_reachable;
  // Loads the on-device writer; llm::load_writing_model when empty.
  std::function<core::Result<std::unique_ptr<core::Writer>>(const std::filesystem::path& model_file,
                                                            std::int32_t threads)>
      load_local_writer;
  // The logical processors the system reports (0: it reported none).
  unsigned processors = 0;
};

// The on-device model's thread count: processors (4 when 0) less 2, within
// [2, 8].
std::int32_t writing_threads(unsigned processors);

// Always gives notes, whatever the writers do; blocks for as long as they
// take. Each writer is made for this call and released before it returns.
NotesOutcome summarize_transcript(const SummaryInputs& inputs, std::string_view transcript);

}  // namespace mu::brief
