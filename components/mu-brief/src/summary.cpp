/*
 * Produces notes for a transcript by trying three sources in order: the online writer, the
 * on-device model, and the quick notes, which need no writer. A source is passed over when it is
 * switched off, not ready, fails, or returns neither summary points nor action items. The outcome
 * names the source used and carries a sentence on why an earlier one gave nothing. Callers can
 * supply their own functions for creating and loading writers.
 */
#include "mu/brief/summary.h"

#include <algorithm>

#include <fmt/format.h>

#include "mu/brief/extractive.h"
#include "mu/core/log.h"
#include "mu/llm/local_writer.h"

namespace mu::brief {

namespace {

constexpr std::string_view kTarget = "murmel_lib::writing";

// A title alone does not count, so such an answer falls through to the next source.
bool has_content(const MeetingNotes& notes) { return !notes.summary.empty() || !notes.action_items.empty(); }

std::string display_text(const core::CoreError& error) { return error.display(); }

// Why a writer (`who`) gave no notes; a failure, as `shown`, is also logged.
std::string no_notes_sentence(const core::Result<MeetingNotes>& notes, std::string_view who,
                              std::string_view failure_message,
                              std::string (*shown)(const core::CoreError&) = display_text) {
  // Callers come here only after has_content failed or the call did, so a success at this point
  // means empty notes.
  if (notes) return fmt::format("The {} gave an empty answer.", who);
  const std::string error = shown(notes.error());
  core::log::warn(kTarget, failure_message, {{"error", error}});
  return fmt::format("The {} failed ({}).", who, error);
}

core::Result<std::unique_ptr<core::Writer>> load_local(const SummaryInputs& inputs, const std::filesystem::path& file,
                                                       std::int32_t threads) {
  if (inputs.load_local_writer) return inputs.load_local_writer(file, threads);
  auto writer = llm::load_writing_model(file, threads);
  if (!writer) return std::unexpected(writer.error());
  return std::unique_ptr<core::Writer>(std::move(*writer));
}

}  // namespace

std::string_view summary_source_text(SummarySource source) {
  switch (source) {
    case SummarySource::Online:
      return "online";
    case SummarySource::Device:
      return "device";
    case SummarySource::Quick:
      break;
  }
  return "quick";
}

// Leaves two processors free within a range of 2 to 8 threads: 8 gives 6, 16 gives 8, and 1 gives
// 2. An unknown count of 0 is taken as 4 and gives 2.
std::int32_t writing_threads(unsigned processors) {
  const unsigned reported = processors == 0 ? 4 : processors;
  const unsigned spare = reported > 2 ? reported - 2 : 0;
  return static_cast<std::int32_t>(std::clamp(spare, 2u, 8u));
}

NotesOutcome summarize_transcript(const SummaryInputs& inputs, std::string_view transcript) {
  std::optional<std::string> note;

  if (inputs.hybrid && inputs.online_summaries) {
    // Without a factory there is no client, which is reported in the same way as a missing key.
    std::unique_ptr<core::Writer> client = inputs.make_online_writer ? inputs.make_online_writer() : nullptr;
    if (!client) {
      note = "No API key is saved for the online service.";
    } else if (!inputs.online_reachable || !inputs.online_reachable(*client)) {
      note = "The online service is not reachable.";
    } else {
      auto notes = write_meeting_notes(*client, transcript);
      if (notes && has_content(*notes)) return {std::move(*notes), std::nullopt, SummarySource::Online};
      note = no_notes_sentence(notes, "online service", "online summary failed");
    }
  }

  const asr::ModelEntry* entry = asr::find_model(inputs.catalogue, inputs.writing_model_id);
  if (entry && asr::install_state(inputs.models_dir, *entry) == asr::InstallState::Ready) {
    const std::filesystem::path file = asr::model_dir(inputs.models_dir, entry->id) / "model.gguf";
    core::Result<MeetingNotes> notes = [&]() -> core::Result<MeetingNotes> {
      auto writer = load_local(inputs, file, writing_threads(inputs.processors));
      if (!writer) return std::unexpected(writer.error());
      return write_meeting_notes(**writer, transcript);  // the writer goes with this scope
    }();
    if (notes && has_content(*notes)) {
      core::log::info(kTarget, "summary written by the on-device writing model");
      // The note still holds the reason the online attempt gave nothing, if there was one.
      return {std::move(*notes), std::move(note), SummarySource::Device};
    }
    // This replaces an online reason, so the quick notes carry only the latest failure. When no
    // model is ready, the online reason stays.
    note = no_notes_sentence(notes, "writing model", "on-device summary failed", llm::writing_error_text);
  }

  return {quick_notes(transcript), std::move(note), SummarySource::Quick};
}

}  // namespace mu::brief
