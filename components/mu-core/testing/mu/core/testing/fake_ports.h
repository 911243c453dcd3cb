/*
 * Answers the engine's port calls from data that a test sets beforehand, and keeps call arguments
 * for the test to read afterwards. A port object holds only a shared pointer to its State, so the
 * State stays reachable after the port has been moved into the worker. FakePorts owns one State
 * per port and make() wraps them in port objects. Scripts and hooks run while the State's mutex is
 * held, so they may touch its fields directly but must not lock it again; the transcriber's
 * on_load is the exception. A test that reads fields while another thread may call the port has to
 * take the mutex itself.
 */
#pragma once
// Scriptable fakes of the engine's nine ports. Each fake keeps its state in a
// shared State object, so a test can hand the fake to the worker and still
// script and inspect it. Every State is locked, since the worker calls from its
// own thread.

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mu/core/ports.h"

namespace mu::core::testing {

// A recording that grows when the test feeds it.
class FakeAudioSource final : public AudioSource {
 public:
  // Drained samples stay in `recording` until the next start or successful stop, so snapshot
  // positions keep counting from the start while `drained` marks how far drain has read. `drained`
  // must not exceed the size of `recording`, because stop and drain build their ranges from it.
  struct State {
    std::mutex mutex;
    bool running = false;
    // Failed starts are listed too.
    std::vector<std::optional<std::string>> starts;  // the device of every start
    int stops = 0;
    Samples recording;         // everything since start
    std::size_t drained = 0;   // samples already taken by drain
    float level = 0.0f;
    // These are copied, not used up: once set, the matching call keeps failing until the test
    // resets the field.
    std::optional<CoreError> fail_start, fail_stop, fail_snapshot, fail_drain;
    // Called at every start; lets a test pre-load the new recording.
    std::function<void(State&)> on_start;

    // Samples fed while the source is not running are dropped. It takes the lock, so on_start must
    // fill `recording` directly and not through feed.
    void feed(std::span<const float> samples) {
      std::lock_guard lock(mutex);
      if (running) recording.insert(recording.end(), samples.begin(), samples.end());
    }
    // Takes no lock itself, since feed does and the mutex is not recursive.
    void feed_silence(std::size_t count) { feed(Samples(count, 0.0f)); }
    bool is_running() {
      std::lock_guard lock(mutex);
      return running;
    }
  };

  explicit FakeAudioSource(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  // The device is noted before the failure check. A failing start leaves `running` and the
  // previous recording as they were.
  Result<void> start(std::optional<std::string> device) override {
    std::lock_guard lock(state_->mutex);
    state_->starts.push_back(device);
    if (state_->fail_start) return fail(*state_->fail_start);
    state_->running = true;
    state_->recording.clear();
    state_->drained = 0;
    // Runs after the clearing above, so samples that the hook puts in survive as the beginning of
    // the new recording.
    if (state_->on_start) state_->on_start(*state_);
    return {};
  }
  // Returns only what drain has not yet taken: with 1200 samples fed and 800 drained, the result
  // holds the last 400. Without any drain it is the whole recording.
  Result<Samples> stop() override {
    std::lock_guard lock(state_->mutex);
    ++state_->stops;
    // Cleared before the failure check, so the source counts as stopped even when stop reports an
    // error; in that case the recording is kept.
    state_->running = false;
    if (state_->fail_stop) return fail(*state_->fail_stop);
    Samples rest(state_->recording.begin() + static_cast<std::ptrdiff_t>(state_->drained), state_->recording.end());
    state_->recording.clear();
    state_->drained = 0;
    return rest;
  }
  float level() override {
    std::lock_guard lock(state_->mutex);
    return state_->level;
  }
  // `from` counts from the start of the recording, whatever has been drained, and `drained` does
  // not move. With 1000 samples recorded, snapshot(800) gives the last 200 and snapshot(1000)
  // gives none.
  Result<Samples> snapshot(std::uint64_t from) override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_snapshot) return fail(*state_->fail_snapshot);
    // Without this check a position past the end would form an invalid iterator range.
    if (from >= state_->recording.size()) return Samples{};
    return Samples(state_->recording.begin() + static_cast<std::ptrdiff_t>(from), state_->recording.end());
  }
  // Moves the read mark to the end, so successive drains never overlap: 800 samples fed and
  // drained, then 400 more, make the second drain return just those 400. It works on a stopped
  // source as well.
  Result<Samples> drain() override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_drain) return fail(*state_->fail_drain);
    Samples out(state_->recording.begin() + static_cast<std::ptrdiff_t>(state_->drained), state_->recording.end());
    state_->drained = state_->recording.size();
    return out;
  }

 private:
  std::shared_ptr<State> state_;
};

// Default: one span over the samples whose magnitude exceeds `threshold`,
// from the first such sample to the last.
class FakeSegmenter final : public SpeechSegmenter {
 public:
  struct State {
    std::mutex mutex;
    float threshold = 0.01f;
    std::function<std::vector<SpeechSpan>(std::span<const float>)> script;
    // Only lengths are kept, as the span handed to find_speech does not own its samples.
    std::vector<std::size_t> calls;  // input length of every call
  };

  explicit FakeSegmenter(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  // A script replaces the threshold search entirely. By default quiet stretches between loud
  // samples stay inside the one span: {0, 0.5, 0, 0.5, 0} gives first = 1, last = 3 and the span
  // {1, 4}.
  std::vector<SpeechSpan> find_speech(std::span<const float> samples) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(samples.size());
    if (state_->script) return state_->script(samples);
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The comparison is strict, so a sample exactly at the threshold counts as silence; abs
      // makes negative swings count.
      if (std::abs(samples[i]) > state_->threshold) {
        if (!first) first = i;
        last = i;
      }
    }
    if (!first) return {};
    // `last` is set whenever `first` is, so it can be read here. The added one makes the end
    // exclusive.
    return {SpeechSpan{*first, *last + 1}};
  }

 private:
  std::shared_ptr<State> state_;
};

// Queued answers go first, which lets a test fail or vary single calls and leave the rest to the
// script or the default text.
class FakeTranscriber final : public Transcriber {
 public:
  struct Call {
    std::size_t samples;
    ModelRequest request;
  };
  struct State {
    std::mutex mutex;
    // Answers in order; once used up, `script` or the default "text" answers.
    std::deque<Result<Transcript>> answers;
    std::function<Result<Transcript>(std::span<const float>, const ModelRequest&)> script;
    std::vector<Call> calls;
    std::vector<ModelRequest> loads;
    std::vector<std::uint64_t> unload_calls;
    // Empty unless the test sets it; the same answer is given at every call.
    std::optional<Duration> unload_due;  // what unload_idle answers
    std::optional<CoreError> fail_load;
    // Set by a successful load and by any transcribe, and cleared by nothing in this class,
    // unload_idle included.
    bool loaded = false;
    // Runs inside load, outside the lock, e.g. to hold the worker busy.
    std::function<void()> on_load;
  };

  explicit FakeTranscriber(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  // The call is recorded and `loaded` set before an answer is chosen, so calls that return an
  // error show up as well.
  Result<Transcript> transcribe(std::span<const float> samples, const ModelRequest& request) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back({samples.size(), request});
    state_->loaded = true;
    if (!state_->answers.empty()) {
      auto answer = std::move(state_->answers.front());
      state_->answers.pop_front();
      return answer;
    }
    if (state_->script) return state_->script(samples, request);
    return Transcript{"text", std::nullopt};
  }
  // The hook is copied under the lock and run without it, so a test can inspect or script the
  // State while load is held up. The request is recorded and fail_load read only after the hook
  // returns, so a hook may still decide the outcome of the same call.
  Result<void> load(const ModelRequest& request) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->on_load;
    }
    if (hook) hook();
    std::lock_guard lock(state_->mutex);
    state_->loads.push_back(request);
    if (state_->fail_load) return fail(*state_->fail_load);
    state_->loaded = true;
    return {};
  }
  // Records the limit it was asked about and returns the scripted answer; it neither measures idle
  // time nor unloads anything.
  std::optional<Duration> unload_idle(std::uint64_t idle_secs) override {
    std::lock_guard lock(state_->mutex);
    state_->unload_calls.push_back(idle_secs);
    return state_->unload_due;
  }

 private:
  std::shared_ptr<State> state_;
};

// Default: the text unchanged.
class FakeCleaner final : public TextCleaner {
 public:
  struct State {
    std::mutex mutex;
    std::function<std::string(std::string_view, const CleanRequest&)> script;
    // Holds an owned copy of each text, because the string_view passed to clean may not outlive
    // the call.
    std::vector<std::pair<std::string, CleanRequest>> calls;
  };

  explicit FakeCleaner(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  std::string clean(std::string_view text, const CleanRequest& request) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.emplace_back(std::string(text), request);
    return state_->script ? state_->script(text, request) : std::string(text);
  }

 private:
  std::shared_ptr<State> state_;
};

class RecordingInserter final : public TextInserter {
 public:
  struct State {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::size_t prepared = 0;  // prepare calls
    // Returned by every insert until the test changes it; it can hold an error to simulate a
    // failed insertion.
    Result<InsertOutcome> outcome = InsertOutcome::pasted();
    std::function<void()> on_insert;  // runs inside insert, e.g. to move a fake clock
  };

  explicit RecordingInserter(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  void prepare() override {
    std::lock_guard lock(state_->mutex);
    ++state_->prepared;
  }

  // The text is kept even when the outcome is an error. `outcome` is read after the hook, so
  // on_insert can change the result of the running call.
  Result<InsertOutcome> insert(std::string_view text) override {
    std::lock_guard lock(state_->mutex);
    state_->texts.emplace_back(text);
    if (state_->on_insert) state_->on_insert();
    return state_->outcome;
  }

 private:
  std::shared_ptr<State> state_;
};

class RecordingHistorySink final : public HistorySink {
 public:
  struct State {
    std::mutex mutex;
    std::vector<HistoryRecord> records;
  };

  explicit RecordingHistorySink(std::shared_ptr<State> state = std::make_shared<State>())
      : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  void record_dictation(HistoryRecord record) override {
    std::lock_guard lock(state_->mutex);
    state_->records.push_back(std::move(record));
  }

 private:
  std::shared_ptr<State> state_;
};

class RecordingMeetingSink final : public MeetingSink {
 public:
  struct Segment {
    std::int64_t meeting_id;
    std::uint64_t start_ms;
    std::optional<std::string> speaker;
    std::string text;
    // Lets a test compare whole segments, or vectors of them, in one expectation.
    bool operator==(const Segment&) const = default;
  };
  struct State {
    std::mutex mutex;
    // Ids run 1, 2, 3 over successful opens; a failed open uses up no id and leaves no title in
    // `opened`.
    std::int64_t next_id = 1;
    std::vector<std::string> opened;  // titles
    std::vector<Segment> segments;
    std::vector<std::pair<std::int64_t, std::uint64_t>> closed;  // id, duration_ms
    std::optional<CoreError> fail_open;
  };

  explicit RecordingMeetingSink(std::shared_ptr<State> state = std::make_shared<State>())
      : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  Result<std::int64_t> open_meeting(std::string_view title) override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_open) return fail(*state_->fail_open);
    state_->opened.emplace_back(title);
    return state_->next_id++;
  }
  // The id is not checked against open meetings, so a segment sent after close or under a wrong id
  // is still recorded for the test to notice.
  void append_segment(std::int64_t meeting_id, std::uint64_t start_ms, std::optional<std::string> speaker,
                      std::string text) override {
    std::lock_guard lock(state_->mutex);
    state_->segments.push_back({meeting_id, start_ms, std::move(speaker), std::move(text)});
  }
  // Closing the same id twice leaves two entries, which makes a repeated close visible.
  void close_meeting(std::int64_t meeting_id, std::uint64_t duration_ms) override {
    std::lock_guard lock(state_->mutex);
    state_->closed.emplace_back(meeting_id, duration_ms);
  }

 private:
  std::shared_ptr<State> state_;
};

// Default: answers from `labels` in order, then none.
class FakeSpeakerLabeller final : public SpeakerLabeller {
 public:
  struct State {
    std::mutex mutex;
    int resets = 0;
    // An entry may itself be empty, which answers "no label" for that call and still uses up the
    // entry.
    std::deque<std::optional<std::uint32_t>> labels;
    std::function<std::optional<std::uint32_t>(std::span<const float>)> script;
    std::vector<std::size_t> calls;
  };

  explicit FakeSpeakerLabeller(std::shared_ptr<State> state = std::make_shared<State>())
      : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  // Only counts; queued labels are kept across resets.
  void reset() override {
    std::lock_guard lock(state_->mutex);
    ++state_->resets;
  }
  // With `labels` {0, none, 1}, the first three calls answer 0, none and 1, and the fourth goes to
  // the script, or answers none without one.
  std::optional<std::uint32_t> label(std::span<const float> samples) override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(samples.size());
    if (!state_->labels.empty()) {
      auto l = state_->labels.front();
      state_->labels.pop_front();
      return l;
    }
    return state_->script ? state_->script(samples) : std::nullopt;
  }

 private:
  std::shared_ptr<State> state_;
};

// All nine fakes with handles on their state.
struct FakePorts {
  // Created together with FakePorts, so a test can script a fake before make() is called.
  std::shared_ptr<FakeAudioSource::State> microphone = std::make_shared<FakeAudioSource::State>();
  std::shared_ptr<FakeSegmenter::State> segmenter = std::make_shared<FakeSegmenter::State>();
  std::shared_ptr<FakeTranscriber::State> transcriber = std::make_shared<FakeTranscriber::State>();
  std::shared_ptr<FakeCleaner::State> cleaner = std::make_shared<FakeCleaner::State>();
  std::shared_ptr<RecordingInserter::State> inserter = std::make_shared<RecordingInserter::State>();
  std::shared_ptr<RecordingHistorySink::State> history = std::make_shared<RecordingHistorySink::State>();
  std::shared_ptr<RecordingMeetingSink::State> meetings = std::make_shared<RecordingMeetingSink::State>();
  // Separate from the microphone's state: feeding, failing or stopping one source leaves the other
  // alone.
  std::shared_ptr<FakeAudioSource::State> computer_audio = std::make_shared<FakeAudioSource::State>();
  std::shared_ptr<FakeSpeakerLabeller::State> labeller = std::make_shared<FakeSpeakerLabeller::State>();

  // Fresh port objects over the shared states; `optional_ports` false leaves the last four out.
  EnginePorts make(bool optional_ports = true) const {
    // A second call gives new port objects over the same states, so recordings and scripts carry
    // over between them.
    EnginePorts p;
    p.microphone = std::make_unique<FakeAudioSource>(microphone);
    p.segmenter = std::make_unique<FakeSegmenter>(segmenter);
    p.transcriber = std::make_unique<FakeTranscriber>(transcriber);
    p.cleaner = std::make_shared<FakeCleaner>(cleaner);
    p.inserter = std::make_unique<RecordingInserter>(inserter);
    // The states exist even when their ports are left out; they just receive no calls through
    // these ports.
    if (optional_ports) {
      p.history = std::make_unique<RecordingHistorySink>(history);
      p.meetings = std::make_unique<RecordingMeetingSink>(meetings);
      p.computer_audio = std::make_unique<FakeAudioSource>(computer_audio);
      p.labeller = std::make_unique<FakeSpeakerLabeller>(labeller);
    }
    return p;
  }
};

}  // namespace mu::core::testing
