// The capture facility over the Linux sound server's client library (libpulse):
// PulseAudio itself, or PipeWire's Pulse server.
//
// Capture endpoints are the server's sources without the monitors; render
// endpoints are its sinks, and loopback records a sink's monitor source.
// Endpoint ids are the server's source and sink names. Every server request
// waits at most kServerLimit, so a server that stops answering cannot hold the
// audio thread for ever.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <mutex>

#include "mu/audio/capture_facility.h"

namespace mu::audio {
namespace {

constexpr pa_usec_t kServerLimit = 5 * PA_USEC_PER_SEC;
// The facility's default buffer size: what one read callback delivers.
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
// Sources and sinks are numbered separately in 32 bits, so one of each can share an index. Bit 32
// keeps their keys apart: source 3 has key 3, sink 3 has key 4294967299.
constexpr std::uint64_t kRenderKey = std::uint64_t{1} << 32;

// Holds the loop's lock for one scope. Callbacks run on the loop thread with this lock held, so
// state shared with them needs no other guard. The loop thread itself must not create one:
// libpulse forbids taking the lock there.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The 0 means that the signalling thread does not block until a waiter has accepted the signal;
// waiters test their condition again on waking instead.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// One client connection: a threaded main loop (the thread "mu-pulse", on
// which every callback runs) and its context.
class Connection {
 public:
  static std::expected<std::shared_ptr<Connection>, std::string> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // With the loop locked.
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // Call with the loop locked, right after a failure. A wait that ran into the limit may leave the
  // context's error at PA_OK, which is why that case has its own text.
  std::string error_text() const {
    const int error = pa_context_errno(context_);
    return error == PA_OK ? "the sound server did not answer" : pa_strerror(error);
  }

  // With the loop locked: waits until done(), the context fails or the limit passes.
  template <class Done>
  bool wait(Done done) {
    // The alarm lives in this stack frame, so the timer pointing to it must be freed before the
    // function returns. The lock held at that moment keeps the timer's callback from running in
    // between.
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rung = false;
    } alarm{loop_};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + kServerLimit,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* a = static_cast<Alarm*>(userdata);
          a->rung = true;
          signal_loop(a->loop);
        },
        &alarm);
    // Waiting gives up the lock while asleep, which is what lets callbacks run and change what
    // done() reads. Any signal on this loop ends the sleep, even one meant for another request, so
    // the conditions are tested again each time.
    while (!done() && !alarm.rung && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // Asks once more instead of reporting why the loop ended, so an answer that came in together
    // with the alarm still counts.
    return done();
  }

  // With the loop locked: runs an operation to its end (or the limit) and
  // returns whether done() holds afterwards.
  template <class Done>
  bool run(pa_operation* op, Done done) {
    // A null operation means the library did not accept the request, so there is nothing to wait
    // for or release.
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); }, loop_);
    // An operation can end without calling its result callback, for example when the connection
    // drops. Watching its state as well ends the wait at once, and done() stays false.
    wait([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // A cancelled operation calls none of its callbacks, whose state lives on the caller's stack.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done();
  }

 private:
  Connection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // True once the loop thread exists; from then on teardown has to lock the loop and stop the
  // thread.
  bool running_ = false;
};

std::expected<std::shared_ptr<Connection>, std::string> Connection::open() {
  // Owned from the start, so that the early returns below run the destructor, which copes with a
  // half-built object.
  std::shared_ptr<Connection> c(new Connection);
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return std::unexpected("cannot create the sound server's main loop");
  pa_threaded_mainloop_set_name(c->loop_, "mu-pulse");

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Murmel");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "murmel");
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Murmel", props);
  pa_proplist_free(props);
  if (!c->context_) return std::unexpected("cannot create a sound server context");
  // Set before the thread starts, so no lock is needed here and no state change is missed.
  pa_context_set_state_callback(
      c->context_, [](pa_context*, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); },
      c->loop_);

  if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected("cannot start the sound server's main loop");
  c->running_ = true;

  // Declared after c, so on failure it is released before c's destructor runs. That destructor
  // takes the lock itself and then stops the thread, which must happen unlocked.
  LoopLock lock(c->loop_);
  // Never start a server of our own: without one there is simply no device.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      !c->wait([&] { return c->ready(); })) {
    return std::unexpected("cannot connect to the sound server: " + c->error_text());
  }
  return c;
}

// The order matters. The context goes first, under the lock and with its callback removed so that
// disconnecting no longer calls it. The lock is then given up, because stopping joins the loop
// thread, which needs the lock to finish. The loop is freed last. A loop that never started has no
// thread, so it is neither locked nor stopped.
Connection::~Connection() {
  if (context_) {
    if (running_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (running_) pa_threaded_mainloop_unlock(loop_);
  }
  if (running_) pa_threaded_mainloop_stop(loop_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// What the facility keeps of a source or sink.
struct DeviceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  bool is_monitor = false;
  std::string monitor_source;  // sinks only
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Collects the answers to one device request. The end marker sets finished on failure as well as
// on success, so the waiting side stops at once, and failed tells the two apart.
struct InfoQuery {
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo> items;
  bool finished = false;
  bool failed = false;

  void end(int eol) {
    finished = true;
    failed = eol < 0;
    signal_loop(loop);
  }
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<InfoQuery*>(userdata);
  // eol is 0 for an item, positive after the last one and negative on an error; info may be read
  // only in the first case.
  if (eol != 0) return q->end(eol);
  // The strings are copied because libpulse keeps info valid only during the callback.
  q->items.push_back({info->index, info->name ? info->name : "", info->description ? info->description : "",
                      info->monitor_of_sink != PA_INVALID_INDEX, {}, info->sample_spec, info->channel_map});
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* q = static_cast<InfoQuery*>(userdata);
  if (eol != 0) return q->end(eol);
  q->items.push_back({info->index, info->name ? info->name : "", info->description ? info->description : "", false,
                      info->monitor_source_name ? info->monitor_source_name : "", info->sample_spec,
                      info->channel_map});
}

// With the loop locked. `start` issues the request with the query as userdata.
template <class Start>
std::expected<std::vector<DeviceInfo>, std::string> query_devices(Connection& c, Start start) {
  InfoQuery q{c.loop()};
  // q lives in this stack frame. run() returns only once the operation has ended or been
  // cancelled, so no late callback can write to it. Items received before a failure are dropped.
  if (!c.run(start(&q), [&] { return q.finished; }) || q.failed) return std::unexpected(c.error_text());
  return std::move(q.items);
}

std::expected<std::vector<DeviceInfo>, std::string> list_sources(Connection& c) {
  return query_devices(c, [&](InfoQuery* q) { return pa_context_get_source_info_list(c.context(), on_source_info, q); });
}
std::expected<std::vector<DeviceInfo>, std::string> list_sinks(Connection& c) {
  return query_devices(c, [&](InfoQuery* q) { return pa_context_get_sink_info_list(c.context(), on_sink_info, q); });
}
// Reuses the list callbacks, since a lookup by name also delivers its item and then the end
// marker. An unknown name comes back as a failed query.
std::expected<DeviceInfo, std::string> device_by_name(Connection& c, Direction direction, const std::string& name) {
  auto found = query_devices(c, [&](InfoQuery* q) {
    return direction == Direction::Capture
               ? pa_context_get_source_info_by_name(c.context(), name.c_str(), on_source_info, q)
               : pa_context_get_sink_info_by_name(c.context(), name.c_str(), on_sink_info, q);
  });
  if (!found) return std::unexpected(found.error());
  // Keeps front() from being called on an empty list if a query ends without an item.
  if (found->empty()) return std::unexpected(pa_strerror(PA_ERR_NOENTITY));
  return std::move(found->front());
}

struct Defaults {
  std::string source;
  std::string sink;
};

// On a failed request on_info gets a null info, so finished turns true while defaults stays empty,
// and the caller sees nullopt just as after a timeout. A missing default name becomes an empty
// string, which default_endpoint checks for.
std::optional<Defaults> server_defaults(Connection& c) {
  struct Query {
    pa_threaded_mainloop* loop;
    std::optional<Defaults> defaults;
    bool finished = false;
  } q{c.loop()};
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<Query*>(userdata);
    if (info) {
      query->defaults = Defaults{info->default_source_name ? info->default_source_name : "",
                                 info->default_sink_name ? info->default_sink_name : ""};
    }
    query->finished = true;
    signal_loop(query->loop);
  };
  if (!c.run(pa_context_get_server_info(c.context(), on_info, &q), [&] { return q.finished; })) return std::nullopt;
  return q.defaults;
}

Endpoint endpoint_of(const DeviceInfo& info, Direction direction) {
  Endpoint e;
  e.key = info.index | (direction == Direction::Render ? kRenderKey : 0);
  e.direction = direction;
  // The name serves as the id because default_config and open_input look the device up by name
  // later.
  e.id = info.name;
  if (!info.description.empty()) e.name = info.description;
  return e;
}

// The server converts any of its formats to what a stream asks for; the
// configuration names the accepted format that carries the device's samples
// without loss (24-bit samples travel in 32 bits, A-law and mu-law decode to 16).
StreamConfig config_of(const pa_sample_spec& spec) {
  StreamConfig config;
  config.sample_rate = spec.rate;
  config.channels = spec.channels;
  // Byte order is dropped here, since pulse_format asks for the machine's own and the server
  // converts. A 48000 Hz stereo S24LE device becomes 48000, 2 and I32, which is then requested as
  // S32NE.
  switch (spec.format) {
    case PA_SAMPLE_U8: config.format = SampleFormat::U8; break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: config.format = SampleFormat::F32; break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: config.format = SampleFormat::I32; break;
    default: config.format = SampleFormat::I16; break;
  }
  return config;
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  // The NE formats deliver samples in the machine's byte order, so the data callback need not swap
  // bytes. open_input turns nullopt into an error before it contacts the server.
  switch (format) {
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// One recording on a shared connection. connect() must succeed before play() is called; after
// that, data and errors arrive on the loop thread. Holding the connection keeps that thread alive
// as long as the stream, even when the facility has moved on to a newer connection.
class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, DataCallback on_data, ErrorCallback on_error)
      : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // Clearing both callbacks under the lock means that none can run on a dead object. Because it
  // locks the loop, the stream must not be destroyed from its own callbacks. The lock ends with
  // this body, before connection_ is released, which may destroy the Connection and stop its
  // thread.
  ~PulseStream() override {
    LoopLock lock(connection_->loop());
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  std::expected<void, std::string> play() override {
    LoopLock lock(connection_->loop());
    struct Query {
      pa_threaded_mainloop* loop;
      bool finished = false;
      bool success = false;
    } q{connection_->loop()};
    auto on_done = [](pa_stream*, int success, void* userdata) {
      auto* query = static_cast<Query*>(userdata);
      query->finished = true;
      query->success = success != 0;
      signal_loop(query->loop);
    };
    // Uncorking is what starts the flow of audio. The request can also finish with success 0, so a
    // completed operation alone is not enough.
    if (!connection_->run(pa_stream_cork(stream_, 0, on_done, &q), [&] { return q.finished; }) || !q.success) {
      return std::unexpected(connection_->error_text());
    }
    return {};
  }

  // With the loop locked: creates and connects the record stream, corked.
  std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& spec,
                                           const pa_channel_map& map) {
    pa_context* context = connection_->context();
    stream_ = pa_stream_new(context, "Murmel recording", &spec, &map);
    if (!stream_) return std::unexpected(connection_->error_text());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);

    pa_buffer_attr attr;
    // The largest value leaves a field to the server's choice; tlength, prebuf and minreq matter
    // only for playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // For 48000 Hz, two channels and 32-bit samples, 20 ms are 960 frames of 8 bytes, so 7680
    // bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    // A stream whose device goes away fails instead of moving to another device.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return std::unexpected(connection_->error_text());
    }
    // Also ends when the stream fails, so a refused stream does not use up the whole limit. A true
    // result therefore does not yet mean READY, and the state is checked again below.
    const bool ready = connection_->wait([&] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(connection_->error_text());
    // Up to here a failure is returned to the caller; from here on_state reports it through
    // on_error_. The lock is held, so no state callback can run between the check and this line.
    opened_ = true;
    return {};
  }

 private:
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    // Several fragments may be queued when the callback runs, so it reads until peek reports no
    // more bytes.
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // No data with a length is a hole in the stream: nothing to hand on.
      if (data) self->on_data_(std::span(static_cast<const std::byte*>(data), bytes));
      // Each fragment, holes included, must be dropped, or the next peek returns the same one. The
      // bytes given to on_data_ are invalid from here on, so the receiver has to copy what it
      // wants to keep.
      pa_stream_drop(stream);
    }
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if (self->opened_ && !self->reported_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->reported_ = true;
      const int error = pa_context_errno(self->connection_->context());
      self->on_error_(error == PA_OK ? "the sound server closed the stream" : pa_strerror(error));
    }
    // Wakes connect(), which waits on another thread for this state change.
    signal_loop(self->connection_->loop());
  }

  std::shared_ptr<Connection> connection_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool opened_ = false;    // reached READY; later failures go to on_error_
  bool reported_ = false;  // on_error_ runs once
};

// Methods that talk to the server call connection() first and lock its loop afterwards.
// connection() takes mutex_ and then a loop lock, so calling it with the loop already locked would
// reverse that order and could deadlock.
class PulseFacility final : public CaptureFacility {
 public:
  std::string host_name() const override { return "pulse"; }

  std::optional<Endpoint> default_capture() override { return default_endpoint(Direction::Capture); }
  std::optional<Endpoint> default_render() override { return default_endpoint(Direction::Render); }

  std::expected<std::vector<Endpoint>, std::string> endpoints() override {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    LoopLock lock((*c)->loop());
    auto sources = list_sources(**c);
    if (!sources) return std::unexpected(sources.error());
    auto sinks = list_sinks(**c);
    if (!sinks) return std::unexpected(sinks.error());
    std::vector<Endpoint> all;
    for (const auto& source : *sources) {
      // Monitors are left out because their audio is offered through the sink they belong to.
      if (!source.is_monitor) all.push_back(endpoint_of(source, Direction::Capture));
    }
    for (const auto& sink : *sinks) all.push_back(endpoint_of(sink, Direction::Render));
    return all;
  }

  std::expected<StreamConfig, std::string> default_input_config(const Endpoint& endpoint) override {
    return default_config(endpoint, Direction::Capture, "the device does not support input");
  }
  std::expected<StreamConfig, std::string> default_output_config(const Endpoint& endpoint) override {
    return default_config(endpoint, Direction::Render, "the device does not support output");
  }

  std::expected<std::unique_ptr<InputStream>, std::string> open_input(const Endpoint& endpoint,
                                                                      const StreamConfig& config, DataCallback on_data,
                                                                      ErrorCallback on_error) override {
    if (!endpoint.id) return std::unexpected(pa_strerror(PA_ERR_NOENTITY));
    const auto format = pulse_format(config.format);
    if (!format) return std::unexpected("the sound server has no " + std::string(lower_name(config.format)) + " format");
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // The channel count is tested before narrowing as well: 258 would arrive in spec as 2 and look
    // valid.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return std::unexpected(pa_strerror(PA_ERR_INVALID));
    }

    auto c = connection();
    if (!c) return std::unexpected(c.error());
    auto stream = std::make_unique<PulseStream>(*c, std::move(on_data), std::move(on_error));
    std::expected<void, std::string> connected;
    {
      LoopLock lock((*c)->loop());
      // Asks the server again, because endpoint_of keeps neither the channel map nor the monitor's
      // name. A device that has gone away since the listing fails here.
      auto device = device_by_name(**c, endpoint.direction, *endpoint.id);
      if (!device) return std::unexpected(device.error());
      const std::string source = endpoint.direction == Direction::Capture ? device->name : device->monitor_source;
      pa_channel_map map = device->map;
      // The map and the spec must agree on the channel count. A stereo device opened with one
      // channel, for example, gets a default map for one channel instead of its own.
      if (map.channels != spec.channels) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
      connected = stream->connect(source, spec, map);
    }
    // Destroyed, if need be, outside the loop lock.
    if (!connected) return std::unexpected(connected.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  // Takes two requests: the server info gives only the default's name, and the lookup by that name
  // gives the rest. Errors from either become nullopt, the same as having no default.
  std::optional<Endpoint> default_endpoint(Direction direction) {
    auto c = connection();
    if (!c) return std::nullopt;
    LoopLock lock((*c)->loop());
    auto defaults = server_defaults(**c);
    if (!defaults) return std::nullopt;
    const std::string& name = direction == Direction::Capture ? defaults->source : defaults->sink;
    if (name.empty()) return std::nullopt;
    auto device = device_by_name(**c, direction, name);
    // A monitor as the default source means there is no microphone.
    if (!device || device->is_monitor) return std::nullopt;
    return endpoint_of(*device, direction);
  }

  // Only `direction` endpoints have a configuration of this kind.
  std::expected<StreamConfig, std::string> default_config(const Endpoint& endpoint, Direction direction,
                                                          const char* unsupported) {
    // Checked before connecting, so a wrong direction is reported even when no server is running.
    if (endpoint.direction != direction || !endpoint.id) return std::unexpected(unsupported);
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    LoopLock lock((*c)->loop());
    auto device = device_by_name(**c, direction, *endpoint.id);
    if (!device) return std::unexpected(device.error());
    return config_of(device->spec);
  }

  // The live connection, opened anew when there is none or the server went away.
  std::expected<std::shared_ptr<Connection>, std::string> connection() {
    // Held during open() too, so threads arriving together share one new connection; the later
    // ones may wait until the attempt succeeds or gives up.
    std::lock_guard guard(mutex_);
    if (connection_) {
      // This scope must end before connection_ is replaced below: dropping the last reference to
      // the old connection runs its destructor, which stops the loop thread and needs the lock
      // free.
      LoopLock lock(connection_->loop());
      if (connection_->ready()) return connection_;
    }
    auto fresh = Connection::open();
    if (!fresh) return std::unexpected(fresh.error());
    // Streams still on the old connection hold their own reference, so it goes away only after
    // them.
    connection_ = *fresh;
    return connection_;
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

// Contacts no server yet; the first request that needs one opens the connection.
std::shared_ptr<CaptureFacility> system_capture_facility() { return std::make_shared<PulseFacility>(); }

}  // namespace mu::audio
