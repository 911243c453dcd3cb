#pragma once
// The engine's ports: the only way the dictation worker reaches devices,
// models, the focused application and storage. Every operation is called on
// the worker thread, one call at a time, so an implementation must work from a
// thread other than the one that built it. Nothing is thrown across a port.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/clock.h"
#include "mu/core/error.h"
#include "mu/core/types.h"

namespace mu::core {

using Samples = std::vector<float>;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Starts a new recording, discarding one still running. none: the default
  // microphone; "loopback:<id>": what an output device plays ("loopback:" alone:
  // the default output).
  virtual Result<void> start(std::optional<std::string> device) = 0;
  // Ends the recording; the samples not yet taken by drain.
  virtual Result<Samples> stop() = 0;
  // The current input level in [0, 1]; never fails, never blocks for long.
  virtual float level() = 0;
  // The running recording from index `from` (counted from its start) to its end.
  virtual Result<Samples> snapshot(std::uint64_t from) = 0;
  // Every sample since the previous drain or start; consecutive drains join seamlessly.
  virtual Result<Samples> drain() = 0;
};

class SpeechSegmenter {
 public:
  virtual ~SpeechSegmenter() = default;
  // Ascending, non-overlapping spans within the input; empty without speech.
  virtual std::vector<SpeechSpan> find_speech(std::span<const float> samples) = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Recognises one phrase, loading the requested model first when needed.
  virtual Result<Transcript> transcribe(std::span<const float> samples, const ModelRequest& request) = 0;
  // Loads the requested model ahead of use.
  virtual Result<void> load(const ModelRequest& request) = 0;
  // Releases the model after `idle_secs` without use; cheap when there is
  // nothing to do. Returns how long until the loaded model falls due for
  // release, or nothing when no release is pending (none loaded, or 0 secs).
  virtual std::optional<Duration> unload_idle(std::uint64_t idle_secs) = 0;
};

class TextCleaner {
 public:
  virtual ~TextCleaner() = default;
  virtual std::string clean(std::string_view text, const CleanRequest& request) = 0;
};

class TextInserter {
 public:
  virtual ~TextInserter() = default;
  // Told as soon as a text is on its way (the recording has ended), so that
  // what insert will need can be looked up meanwhile. Does not block; insert
  // may not follow.
  virtual void prepare() {}
  // Puts the text into the focused application; may block for several hundred ms.
  virtual Result<InsertOutcome> insert(std::string_view text) = 0;
};

class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // Failures are the sink's to log; they are never reported back.
  virtual void record_dictation(HistoryRecord record) = 0;
};

class MeetingSink {
 public:
  virtual ~MeetingSink() = default;
  // A new meeting marked as recording.
  virtual Result<std::int64_t> open_meeting(std::string_view title) = 0;
  // start_ms: from the start of the meeting's recording. Failures are the sink's to log.
  virtual void append_segment(std::int64_t meeting_id, std::uint64_t start_ms, std::optional<std::string> speaker,
                              std::string text) = 0;
  virtual void close_meeting(std::int64_t meeting_id, std::uint64_t duration_ms) = 0;
};

class SpeakerLabeller {
 public:
  virtual ~SpeakerLabeller() = default;
  // Forgets every voice heard so far.
  virtual void reset() = 0;
  // The speaker's index in order of first appearance, or none.
  virtual std::optional<std::uint32_t> label(std::span<const float> samples) = 0;
};

// A text-writing model: the online chat service or the on-device model.
// Owned by its user; one caller at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  // The answer to a system text and a user text, at most max_tokens tokens long.
  virtual Result<std::string> generate(std::string_view system, std::string_view user, std::size_t max_tokens) = 0;
  // The largest number of transcript bytes one request may carry.
  virtual std::size_t max_input_bytes() const = 0;
};

// The nine ports handed to the worker, in slot order. The first five are
// required; the others may be absent.
struct EnginePorts {
  std::unique_ptr<AudioSource> microphone;
  std::unique_ptr<SpeechSegmenter> segmenter;
  std::unique_ptr<Transcriber> transcriber;
  std::shared_ptr<TextCleaner> cleaner;  // shared with the application state
  std::unique_ptr<TextInserter> inserter;
  std::unique_ptr<HistorySink> history;
  std::unique_ptr<MeetingSink> meetings;
  std::unique_ptr<AudioSource> computer_audio;
  std::unique_ptr<SpeakerLabeller> labeller;
};

}  // namespace mu::core
