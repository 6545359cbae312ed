// The audio platform over the PulseAudio client library. Every stream and
// every watch has a connection of its own (a threaded main loop and a
// context), so one stream's failure or teardown never touches another.
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "ipc/ring_buffer.hpp"
#include "pal/audio_system.hpp"
#include "pal/virtual_devices.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::pal {
namespace {

PalError pulse_error(std::string_view what, int code) {
  return PalError::platform(fmt::format("{}: {}", what, pa_strerror(code)));
}

// One connection to the server; every call but open() and the destructor
// must hold the loop's lock (Locked).
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  PalResult<void> open(const std::string& application_name) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return std::unexpected(PalError::platform("audio server: cannot create a main loop"));
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), application_name.c_str());
    if (context_ == nullptr) return std::unexpected(PalError::platform("audio server: cannot create a context"));
    pa_context_set_state_callback(context_, &Connection::on_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(pulse_error("connect to the audio server failed", pa_context_errno(context_)));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(PalError::platform("audio server: cannot start the main loop"));
    running_ = true;
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t state;
    while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(loop_);
    }
    const int error = pa_context_errno(context_);
    pa_threaded_mainloop_unlock(loop_);
    if (state != PA_CONTEXT_READY) return std::unexpected(pulse_error("connect to the audio server failed", error));
    return {};
  }

  void close() {
    if (loop_ != nullptr && running_) {
      pa_threaded_mainloop_lock(loop_);
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
      running_ = false;
    }
    if (context_ != nullptr) pa_context_unref(context_);
    context_ = nullptr;
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  int error() const { return pa_context_errno(context_); }

  // Waits (lock held) until the operation is done.
  void wait(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

// The answer of an operation that only reports success.
struct Success {
  Connection* connection;
  bool ok = false;
};
template <class Object>
void on_success(Object*, int success, void* data) {
  auto* done = static_cast<Success*>(data);
  done->ok = success != 0;
  done->connection->signal();
}

class Locked {
 public:
  explicit Locked(Connection& connection) : loop_(connection.loop()) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Lookups, each with the lock held.
struct Query {
  Connection* connection;
  std::string text;
  bool found = false;
  pa_sample_spec layout{};
  std::string description;
  bool monitor = false;
};

// The server's default sink (output) or source (input) name; empty when none.
std::string default_name(Connection& connection, bool sink) {
  struct Names {
    Connection* connection;
    std::string sink, source;
  } names{&connection};
  connection.wait(pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* n = static_cast<Names*>(data);
        if (info != nullptr && info->default_sink_name != nullptr) n->sink = info->default_sink_name;
        if (info != nullptr && info->default_source_name != nullptr) n->source = info->default_source_name;
        n->connection->signal();
      },
      &names));
  return sink ? names.sink : names.source;
}

Query source_info(Connection& connection, const std::string& name) {
  Query query{&connection};
  auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol == 0 && info != nullptr) {
      q->found = true;
      q->layout = info->sample_spec;
      q->description = info->description != nullptr ? info->description : "";
      q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    q->connection->signal();
  };
  connection.wait(pa_context_get_source_info_by_name(connection.context(), name.c_str(), on_info, &query));
  return query;
}

std::string monitor_of(Connection& connection, const std::string& sink) {
  Query query{&connection};
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) q->text = info->monitor_source_name;
    q->connection->signal();
  };
  connection.wait(pa_context_get_sink_info_by_name(connection.context(), sink.c_str(), on_info, &query));
  return query.text;
}

// What the record and playback streams share: a connection of their own,
// the stream on it, its teardown, the wait until it is ready, starting it
// (it is created corked) and the report of a failure once it was ready.
class PulseStream {
 public:
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

 protected:
  explicit PulseStream(std::function<void(const std::string&)> on_error) : on_error_(std::move(on_error)) {}
  ~PulseStream() { release(); }

  // Ends the stream: no callback runs after this returns, and one running
  // now has finished (the loop thread holds the lock while it calls them).
  // A derived stream calls it first in its own destructor, before the
  // callbacks it holds are destroyed. Later calls do nothing.
  void release() {
    if (connection_.loop() == nullptr) return;
    {
      Locked lock(connection_);
      if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.close();
  }

  // Connects and creates the stream (lock held on success, in `lock`).
  PalResult<void> create(const std::string& application_name, const char* stream_name, const pa_sample_spec& layout,
                         std::optional<Locked>& lock) {
    if (auto opened = connection_.open(application_name); !opened) return opened;
    if (pa_sample_spec_valid(&layout) == 0) return std::unexpected(PalError::platform("unsupported stream configuration"));
    lock.emplace(connection_);
    stream_ = pa_stream_new(connection_.context(), stream_name, &layout, nullptr);
    if (stream_ == nullptr) return std::unexpected(pulse_error("create stream failed", connection_.error()));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    return {};
  }

  // After the connect call, lock held: waits until the stream is ready.
  PalResult<void> await_ready(int connected) {
    if (connected < 0) return std::unexpected(pulse_error("connect stream failed", connection_.error()));
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(stream_)) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(connection_.loop());
    }
    if (state != PA_STREAM_READY) return std::unexpected(pulse_error("connect stream failed", connection_.error()));
    ready_ = true;
    return {};
  }

  PalResult<void> uncork() {
    Locked lock(connection_);
    Success done{&connection_};
    connection_.wait(pa_stream_cork(stream_, 0, &on_success<pa_stream>, &done));
    if (!done.ok) return std::unexpected(pulse_error("start stream failed", connection_.error()));
    return {};
  }

  Connection connection_;
  pa_stream* stream_ = nullptr;

 private:
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->on_error_) {
      const int code = pa_context_errno(self->connection_.context());
      self->on_error_(code != 0 ? pa_strerror(code) : "stream ended by the audio server");
    }
    self->connection_.signal();
  }

  std::function<void(const std::string&)> on_error_;
  bool ready_ = false;
};

class PulseInputStream : public InputStream, PulseStream {
 public:
  explicit PulseInputStream(InputCallbacks callbacks) : PulseStream(callbacks.on_error), callbacks_(std::move(callbacks)) {}
  ~PulseInputStream() override { release(); }

  PalResult<void> open(const std::string& application_name, const std::string& source, const InputConfig& config,
                       const char* stream_name) {
    format_ = config.format;
    const pa_sample_spec layout{config.format == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE, config.sample_rate,
                                static_cast<uint8_t>(config.channels)};
    std::optional<Locked> lock;
    if (auto created = create(application_name, stream_name, layout, lock); !created) return created;
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    // Buffers of about 10 ms, as a sound card's own period.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &layout));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    return await_ready(pa_stream_connect_record(stream_, source.c_str(), &attr, flags));
  }

  PalResult<void> start() override { return uncork(); }

 private:
  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      if (bytes != nullptr) self->deliver(bytes, size);  // nullptr is a hole: nothing recorded there
      pa_stream_drop(stream);
    }
  }

  void deliver(const void* bytes, size_t size) {
    if (format_ == SampleFormat::I16) {
      if (callbacks_.on_i16) callbacks_.on_i16({static_cast<const int16_t*>(bytes), size / sizeof(int16_t)});
    } else if (callbacks_.on_f32) {
      callbacks_.on_f32({static_cast<const float*>(bytes), size / sizeof(float)});
    }
  }

  InputCallbacks callbacks_;
  SampleFormat format_ = SampleFormat::F32;
};

// A playback stream. The server asks for data on the connection's loop
// thread; each block is handed to the callback already holding silence.
class PulseOutputStream : public OutputStream, PulseStream {
 public:
  explicit PulseOutputStream(OutputCallbacks callbacks) : PulseStream(callbacks.on_error), callbacks_(std::move(callbacks)) {}
  ~PulseOutputStream() override { release(); }

  PalResult<void> open(const std::string& application_name, const OutputDevice& device) {
    format_ = device.config.format;
    const pa_sample_spec layout{format_ == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE,
                                device.config.sample_rate, static_cast<uint8_t>(device.config.channels)};
    frame_bytes_ = std::max<size_t>(pa_frame_size(&layout), 1);
    std::optional<Locked> lock;
    if (auto created = create(application_name, "Playback", layout, lock); !created) return created;
    pa_stream_set_write_callback(stream_, &PulseOutputStream::on_write, this);
    // About 80 ms queued at the server: a pause is heard soon, and a busy
    // moment of this process is still bridged.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(80'000, &layout));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    return await_ready(pa_stream_connect_playback(stream_, device.id.c_str(), &attr, flags, nullptr, nullptr));
  }

  PalResult<void> start() override { return uncork(); }

 private:
  static void on_write(pa_stream* stream, size_t wanted, void* data) {
    auto* self = static_cast<PulseOutputStream*>(data);
    while (wanted >= self->frame_bytes_) {
      void* block = nullptr;
      size_t size = wanted;
      if (pa_stream_begin_write(stream, &block, &size) < 0 || block == nullptr) return;
      size -= size % self->frame_bytes_;
      if (size == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      std::memset(block, 0, size);  // silence in both formats
      self->fill(block, size);
      if (pa_stream_write(stream, block, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      wanted = size < wanted ? wanted - size : 0;
    }
  }

  void fill(void* block, size_t size) {
    if (format_ == SampleFormat::I16) {
      if (callbacks_.on_i16) callbacks_.on_i16({static_cast<int16_t*>(block), size / sizeof(int16_t)});
    } else if (callbacks_.on_f32) {
      callbacks_.on_f32({static_cast<float*>(block), size / sizeof(float)});
    }
  }

  OutputCallbacks callbacks_;
  SampleFormat format_ = SampleFormat::F32;
  size_t frame_bytes_ = 1;
};

class PulseWatch : public DeviceWatch {
 public:
  explicit PulseWatch(std::function<void(const DeviceEvent&)> on_event) : on_event_(std::move(on_event)) {}
  ~PulseWatch() override { connection_.close(); }

  PalResult<void> open(const std::string& application_name) {
    if (auto opened = connection_.open(application_name); !opened) return opened;
    Locked lock(connection_);
    pa_context_set_subscribe_callback(connection_.context(), &PulseWatch::on_event, this);
    Success done{&connection_};
    connection_.wait(pa_context_subscribe(
        connection_.context(),
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        &on_success<pa_context>, &done));
    if (!done.ok) return std::unexpected(pulse_error("subscribe to device events failed", connection_.error()));
    return {};
  }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* data) {
    auto* self = static_cast<PulseWatch*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    std::optional<DeviceEvent> event;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
      event = DeviceEvent{DeviceEventKind::DefaultsChanged, 0};
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
      event = DeviceEvent{kind == PA_SUBSCRIPTION_EVENT_NEW ? DeviceEventKind::InputAdded : DeviceEventKind::InputRemoved, index};
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
      event = DeviceEvent{kind == PA_SUBSCRIPTION_EVENT_NEW ? DeviceEventKind::OutputAdded : DeviceEventKind::OutputRemoved, index};
    }
    if (event && self->on_event_) self->on_event_(*event);
  }

  Connection connection_;
  std::function<void(const DeviceEvent&)> on_event_;
};

// The server converts any format; 16-bit devices stay 16-bit.
SampleFormat format_of(const pa_sample_spec& sample) {
  return sample.format == PA_SAMPLE_S16LE ? SampleFormat::I16 : SampleFormat::F32;
}

// The sink of that name, or every sink (name null), as output devices.
std::vector<OutputDevice> sinks_of(Connection& connection, const char* name) {
  struct List {
    Connection* connection;
    std::vector<OutputDevice> devices;
  } list{&connection};
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* l = static_cast<List*>(data);
    if (eol == 0 && info != nullptr && info->name != nullptr) {
      l->devices.push_back({info->name, info->description != nullptr ? info->description : "",
                            {info->sample_spec.rate, info->sample_spec.channels, format_of(info->sample_spec)}});
    }
    l->connection->signal();
  };
  connection.wait(name != nullptr ? pa_context_get_sink_info_by_name(connection.context(), name, on_info, &list)
                                  : pa_context_get_sink_info_list(connection.context(), on_info, &list));
  return list.devices;
}

class PulseAudioSystem : public AudioSystem {
 public:
  explicit PulseAudioSystem(std::string application_name) : name_(std::move(application_name)) {}

  PalResult<std::optional<InputDevice>> default_input() override {
    Connection connection;
    if (auto opened = connection.open(name_); !opened) return std::unexpected(opened.error());
    Locked lock(connection);
    const std::string source = default_name(connection, false);
    if (source.empty()) return std::optional<InputDevice>();
    const Query info = source_info(connection, source);
    // Without a microphone the server makes an output's monitor the default
    // source; the computer's sound is not the user's voice.
    if (!info.found || info.monitor) return std::optional<InputDevice>();
    return std::optional<InputDevice>(
        InputDevice{source, info.description, {info.layout.rate, info.layout.channels, format_of(info.layout)}});
  }

  PalResult<std::optional<OutputDevice>> default_output() override {
    Connection connection;
    if (auto opened = connection.open(name_); !opened) return std::unexpected(opened.error());
    Locked lock(connection);
    const std::string sink = default_name(connection, true);
    if (sink.empty()) return std::optional<OutputDevice>();
    auto sinks = sinks_of(connection, sink.c_str());
    if (sinks.empty()) return std::optional<OutputDevice>();
    return std::optional<OutputDevice>(std::move(sinks.front()));
  }

  PalResult<std::vector<OutputDevice>> list_outputs() override {
    Connection connection;
    if (auto opened = connection.open(name_); !opened) return std::unexpected(opened.error());
    Locked lock(connection);
    return sinks_of(connection, nullptr);
  }

  PalResult<std::unique_ptr<OutputStream>> open_output(const OutputDevice& device, OutputCallbacks callbacks) override {
    if (device.config.format != SampleFormat::I16 && device.config.format != SampleFormat::F32) {
      return std::unexpected(PalError::not_supported());
    }
    auto stream = std::make_unique<PulseOutputStream>(std::move(callbacks));
    if (auto opened = stream->open(name_, device); !opened) return std::unexpected(opened.error());
    return stream;
  }

  PalResult<std::vector<InputDevice>> list_inputs() override {
    Connection connection;
    if (auto opened = connection.open(name_); !opened) return std::unexpected(opened.error());
    Locked lock(connection);
    struct List {
      Connection* connection;
      std::vector<InputDevice> devices;
    } list{&connection};
    connection.wait(pa_context_get_source_info_list(
        connection.context(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* l = static_cast<List*>(data);
          if (eol == 0 && info != nullptr && info->name != nullptr) {
            l->devices.push_back({info->name, info->description != nullptr ? info->description : "",
                                  {info->sample_spec.rate, info->sample_spec.channels, format_of(info->sample_spec)},
                                  info->monitor_of_sink != PA_INVALID_INDEX});
          }
          l->connection->signal();
        },
        &list));
    return list.devices;
  }

  PalResult<bool> default_input_muted() override {
    Connection connection;
    if (auto opened = connection.open(name_); !opened) return std::unexpected(opened.error());
    Locked lock(connection);
    const std::string source = default_name(connection, false);
    if (source.empty()) return false;
    struct Muted {
      Connection* connection;
      bool muted = false;
    } muted{&connection};
    connection.wait(pa_context_get_source_info_by_name(
        connection.context(), source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* m = static_cast<Muted*>(data);
          if (eol == 0 && info != nullptr) m->muted = info->mute != 0 || pa_cvolume_max(&info->volume) == PA_VOLUME_MUTED;
          m->connection->signal();
        },
        &muted));
    return muted.muted;
  }

  PalResult<std::unique_ptr<InputStream>> open_input(const InputDevice& device, InputCallbacks callbacks) override {
    if (device.config.format != SampleFormat::I16 && device.config.format != SampleFormat::F32) {
      return std::unexpected(PalError::not_supported());
    }
    auto stream = std::make_unique<PulseInputStream>(std::move(callbacks));
    if (auto opened = stream->open(name_, device.id, device.config, "Meeting microphone"); !opened) {
      return std::unexpected(opened.error());
    }
    return stream;
  }

  PalResult<std::unique_ptr<InputStream>> open_output_monitor(InputCallbacks callbacks,
                                                              uint32_t sample_rate = 16'000) override {
    std::string monitor;
    {
      Connection connection;
      if (auto opened = connection.open(name_); !opened) return std::unexpected(opened.error());
      Locked lock(connection);
      const std::string sink = default_name(connection, true);
      if (!sink.empty()) monitor = monitor_of(connection, sink);
    }
    if (monitor.empty()) return std::unexpected(PalError::device_not_found("default output"));
    auto stream = std::make_unique<PulseInputStream>(std::move(callbacks));
    if (auto opened = stream->open(name_, monitor, {sample_rate, 1, SampleFormat::I16}, "Meeting system audio"); !opened) {
      return std::unexpected(opened.error());
    }
    return stream;
  }

  PalResult<std::unique_ptr<DeviceWatch>> watch_devices(std::function<void(const DeviceEvent&)> on_event) override {
    auto watch = std::make_unique<PulseWatch>(std::move(on_event));
    if (auto opened = watch->open(name_); !opened) return std::unexpected(opened.error());
    return watch;
  }

  PalResult<bool> other_process_recording() override {
    Connection connection;
    if (auto opened = connection.open(name_); !opened) return std::unexpected(opened.error());
    Locked lock(connection);
    struct Scan {
      Connection* connection;
      std::set<uint32_t> monitors;
      bool found = false;
    } scan{&connection};
    connection.wait(pa_context_get_source_info_list(
        connection.context(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* s = static_cast<Scan*>(data);
          if (eol == 0 && info != nullptr && info->monitor_of_sink != PA_INVALID_INDEX) s->monitors.insert(info->index);
          s->connection->signal();
        },
        &scan));
    connection.wait(pa_context_get_source_output_info_list(
        connection.context(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
          auto* s = static_cast<Scan*>(data);
          if (eol == 0 && info != nullptr && info->corked == 0 && !s->monitors.contains(info->source)) {
            const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            if (pid != nullptr && std::atol(pid) != static_cast<long>(::getpid())) s->found = true;
          }
          s->connection->signal();
        },
        &scan));
    return scan.found;
  }

 private:
  std::string name_;
};

// Loads a module into the server; answers its index.
PalResult<uint32_t> load_module(Connection& connection, const char* name, const std::string& args) {
  struct Loaded {
    Connection* connection;
    uint32_t index = PA_INVALID_INDEX;
  } loaded{&connection};
  connection.wait(pa_context_load_module(
      connection.context(), name, args.c_str(),
      [](pa_context*, uint32_t index, void* data) {
        auto* l = static_cast<Loaded*>(data);
        l->index = index;
        l->connection->signal();
      },
      &loaded));
  if (loaded.index == PA_INVALID_INDEX) return std::unexpected(pulse_error(fmt::format("load {} failed", name), connection.error()));
  return loaded.index;
}

void unload_module(Connection& connection, uint32_t index) {
  Success done{&connection};
  connection.wait(pa_context_unload_module(connection.context(), index, &on_success<pa_context>, &done));
}

// The pipe source and the null sink, with the two pumps between them and
// the rings: a thread moving microphone-ring frames into the pipe, and a
// record stream on the sink's monitor framing what is played into the
// speaker ring.
class PulseVirtualDevices : public VirtualDevices {
 public:
  PulseVirtualDevices(VirtualDevicePaths paths, std::string name) : paths_(std::move(paths)), name_(std::move(name)) {}
  ~PulseVirtualDevices() override { stop(); }

  PalResult<void> start() override {
    if (running_) return {};
    if (paths_.fifo.find_first_of("\\\"'") != std::string::npos) {
      return std::unexpected(PalError::platform("virtual devices: unusable pipe path " + paths_.fifo));
    }
    auto mic_ring = ipc::RingBuffer::open_persistent(paths_.mic_ring);
    if (!mic_ring) return std::unexpected(PalError::platform("virtual devices: " + mic_ring.error()));
    auto speaker_ring = ipc::RingBuffer::open_persistent(paths_.speaker_ring);
    if (!speaker_ring) return std::unexpected(PalError::platform("virtual devices: " + speaker_ring.error()));
    if (auto opened = control_.open(name_); !opened) return opened;
    {
      Locked lock(control_);
      auto source = load_module(control_, "module-pipe-source",
                                fmt::format("source_name={} file=\"{}\" format=float32le rate={} channels=1 "
                                            "source_properties=device.description=Quil-Virtual-Microphone",
                                            kVirtualMicSource, paths_.fifo, ipc::kRingRate));
      if (!source) return std::unexpected(source.error());
      modules_.push_back(*source);
      auto sink = load_module(control_, "module-null-sink",
                              fmt::format("sink_name={} format=float32le rate={} channels=1 "
                                          "sink_properties=device.description=Quil-Virtual-Speaker",
                                          kVirtualSpeakerSink, ipc::kRingRate));
      if (!sink) {
        unload_all();
        return std::unexpected(sink.error());
      }
      modules_.push_back(*sink);
    }
    // What is played to the virtual speaker, framed into the speaker ring.
    auto framer = std::make_shared<ipc::RingFramer>(std::move(*speaker_ring));
    InputCallbacks callbacks;
    callbacks.on_f32 = [framer](std::span<const float> samples) { framer->push(samples.data(), samples.size()); };
    auto monitor = std::make_unique<PulseInputStream>(std::move(callbacks));
    const std::string monitor_name = fmt::format("{}.monitor", kVirtualSpeakerSink);
    PalResult<void> opened = monitor->open(name_, monitor_name, {ipc::kRingRate, 1, SampleFormat::F32}, "Virtual speaker");
    if (opened) opened = monitor->start();
    if (!opened) {
      Locked lock(control_);
      unload_all();
      return opened;
    }
    monitor_ = std::move(monitor);
    stopping_ = false;
    pump_ = std::thread([this, ring = std::move(*mic_ring)] { pump(ring); });
    running_ = true;
    return {};
  }

  void stop() override {
    if (!running_) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    pump_.join();
    monitor_.reset();
    {
      Locked lock(control_);
      unload_all();
    }
    control_.close();
    running_ = false;
  }

 private:
  void unload_all() {
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) unload_module(control_, *it);
    modules_.clear();
  }

  // Frames from the microphone ring into the server's pipe, as they come;
  // a frame the pipe has no room for is dropped rather than waited for.
  void pump(std::shared_ptr<ipc::RingBuffer> ring) {
    util::name_this_thread("quil-vmic-pipe");
    int fd = -1;
    ipc::RingFrame frame;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (fd < 0) fd = ::open(paths_.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      bool moved = false;
      lock.unlock();
      while (ring->read(frame)) {
        moved = true;
        if (fd >= 0 && ::write(fd, frame.samples.data(), sizeof frame.samples) < 0 && errno != EAGAIN) {
          ::close(fd);
          fd = -1;
        }
      }
      lock.lock();
      if (!moved) wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; });
    }
    if (fd >= 0) ::close(fd);
  }

  VirtualDevicePaths paths_;
  std::string name_;
  Connection control_;
  std::vector<uint32_t> modules_;
  std::unique_ptr<PulseInputStream> monitor_;
  std::thread pump_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::F32: return "F32";
    case SampleFormat::U8: return "U8";
    case SampleFormat::I32: return "I32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::Unknown: break;
  }
  return "Unknown";
}

std::unique_ptr<AudioSystem> make_pulse_audio_system(std::string application_name) {
  return std::make_unique<PulseAudioSystem>(std::move(application_name));
}

std::unique_ptr<VirtualDevices> make_pulse_virtual_devices(VirtualDevicePaths paths, std::string application_name) {
  return std::make_unique<PulseVirtualDevices>(std::move(paths), std::move(application_name));
}

}  // namespace quil::pal
