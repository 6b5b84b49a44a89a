#include "backends/pulse/pulse_sound.h"

#include <pulse/pulseaudio.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/common/frame_pool.h"
#include "backends/pulse/sound_clock.h"
#include "posix/monotonic_clock.h"
#include "sync/mutex.h"

namespace tamsel::pulse {
namespace {

constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
// Blocks handed over hold this much (21 ms). A server sends its sound in
// pieces of its own size, often a millisecond or two each; handing each
// over alone woke the writer hundreds of times a second for nothing, and
// cost more than the AAC encoding.
constexpr int64_t kBlockFrames = 1024;
constexpr int kPoolBlocks = 64;
// A piece whose time lies further than this from the end of the block
// being filled starts a new block: the clock made a step, or sound was lost.
constexpr int64_t kContiguousNs = 1'000'000;
// How long the start waits for the sound to flow.
constexpr std::chrono::milliseconds kStartWait{3000};

int64_t nowNs() {
  const MediaTime now = monotonicNow();
  return now.timescale == 1000000000 ? now.value
                                     : static_cast<int64_t>(now.seconds() * 1e9);
}

// A main loop on a thread of its own and a context connected through it;
// opened again after a lost server. Its lock is the capability: libpulse
// runs every callback on the loop's thread with it held.
class CAPABILITY("pulse main loop") Connection {
 public:
  Connection() = default;
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] std::optional<Error> open() {
    if (auto failed = connect()) {
      close();
      return failed;
    }
    return std::nullopt;
  }

  // Stops the loop's thread and lets the context go.
  void close() {
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    context_ = nullptr;
    started_ = false;
  }

  // A closed connection has no loop thread to exclude: nothing is locked.
  void lock() ACQUIRE() {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  void unlock() RELEASE() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  // In a callback, which the loop's thread runs with the lock held.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  bool isOpen() const { return context_ != nullptr; }
  pa_context* context() const { return context_; }
  bool good() const REQUIRES(this) { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
  // Until `op` is done; its callback calls wake().
  void wait(pa_operation* op) REQUIRES(this) {
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }
  void wake() const { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  [[nodiscard]] std::optional<Error> connect() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return Error{"cannot make a PulseAudio main loop"};
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tamsel_capture");
    if (context_ == nullptr) return Error{"cannot make a PulseAudio context"};
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // Never start a server of our own: with none running, --audio fails.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Error{pa_strerror(pa_context_errno(context_))};
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return Error{"cannot start the PulseAudio main loop"};
    started_ = true;
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t state;
    while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
      pa_threaded_mainloop_wait(loop_);
    }
    const int error = pa_context_errno(context_);
    pa_threaded_mainloop_unlock(loop_);
    if (state != PA_CONTEXT_READY) return Error{pa_strerror(error)};
    return std::nullopt;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

using LoopLock = ScopedLock<Connection>;

Result<std::vector<AudioDevice>> listOn(Connection& c) {
  struct Listing {
    Connection* connection;
    std::vector<AudioDevice> devices;
  } listing{&c, {}};
  LoopLock lock(c);
  c.wait(pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* l = static_cast<Listing*>(data);
        if (eol != 0 || info == nullptr) {
          l->connection->wake();
          return;
        }
        l->devices.push_back(AudioDevice{info->name, info->monitor_of_sink != PA_INVALID_INDEX,
                                         info->description ? info->description : ""});
      },
      &listing));
  return listing.devices;
}

// One device of a capture: its stream, the clock of its blocks, the blocks.
// A capture reaches it only through its devices_, under the loop's lock.
struct Device {
  Device(std::string name, std::string label, StreamOutputType type, bool follows, int source)
      : name(std::move(name)), label(std::move(label)), type(type), follows(follows), source(source) {}

  const std::string name;  // what the server is asked for; empty: the default input
  const std::string label;
  const StreamOutputType type;
  // The default output or input, which follows the server's choice.
  const bool follows;
  const int source;
  pa_stream* stream = nullptr;
  SoundClock clock;
  FramePool<std::shared_ptr<SoundBlock>> pool;
  // The block being filled, not yet handed over, and the time of its first
  // sample.
  std::shared_ptr<SoundBlock> filling;
  int64_t fillingNs = 0;
  // When the first sound of the stream played.
  std::optional<int64_t> firstNs;
  // The stream ended; the supervisor connects it again.
  std::atomic<bool> lost{false};
  std::atomic<bool> told{false};
  std::string why;
  // The server's name of the device the stream reads now.
  std::string from;
  // Where we asked the server to move the stream, until it answers.
  std::string moving;
};

class PulseCapture final : public SoundCapture {
 public:
  PulseCapture(const StreamConfiguration& config, std::function<void(std::string_view)> diagnostic)
      : diagnostic_(std::move(diagnostic)) {
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Reader>> readers;
    auto add = [&](std::string name, std::string label, StreamOutputType type, bool follows) {
      const int source = static_cast<int>(devices.size());
      auto d = std::make_unique<Device>(std::move(name), std::move(label), type, follows, source);
      for (int i = 0; i < kPoolBlocks; ++i) d->pool.add(newBlock(d->source));
      devices.push_back(std::move(d));
      readers.push_back(std::make_unique<Reader>(Reader{this, static_cast<size_t>(source)}));
    };
    if (config.capturesAudio) add(kDefaultMonitor, "the default output", StreamOutputType::Audio, true);
    if (config.captureMicrophone) {
      add(config.microphoneCaptureDeviceID,
          config.microphoneCaptureDeviceID.empty() ? "the default input" : config.microphoneCaptureDeviceID,
          StreamOutputType::Microphone, config.microphoneCaptureDeviceID.empty());
    }
    for (const std::string& name : config.audioDeviceIDs) {
      const bool monitor = name.size() > 8 && name.compare(name.size() - 8, 8, ".monitor") == 0;
      add(name, name, monitor ? StreamOutputType::Audio : StreamOutputType::Microphone, false);
    }
    devices_ = std::move(devices);
    readers_ = std::move(readers);
  }

  ~PulseCapture() override { stop(); }

  [[nodiscard]] std::optional<Error> start(SoundDelivery deliver) override {
    control_.assertHere();
    if (auto failed = connection_.open()) return failed;
    {
      LoopLock lock(connection_);
      deliver_ = std::move(deliver);
      resolveDefaults();
      for (auto& d : devices_) {
        if (auto error = connect(*d)) return error;
      }
      watchDefaults();
    }
    awaitStreams();
    MutexLock lock(mu_);
    if (!stopped_) supervisor_ = std::thread([this] { supervise(); });
    return std::nullopt;
  }

  void stop() override {
    std::thread supervisor;
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      supervisor = std::move(supervisor_);
    }
    wake_.signalAll();
    if (supervisor.joinable()) supervisor.join();
    control_.assertHere();
    closeConnection();
  }

 private:
  [[nodiscard]] std::optional<Error> connect(Device& d) REQUIRES(connection_) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kSoundRate),
                        static_cast<uint8_t>(kSoundChannels)};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    d.stream = pa_stream_new(connection_.context(), "tamsel_capture", &spec, &map);
    if (d.stream == nullptr) return Error{pa_strerror(pa_context_errno(connection_.context()))};
    d.lost.store(false);
    d.firstNs.reset();
    d.clock.reset();
    Reader* reader = readers_[static_cast<size_t>(d.source)].get();
    pa_stream_set_read_callback(
        d.stream, [](pa_stream* s, size_t, void* data) { static_cast<PulseCapture::Reader*>(data)->read(s); },
        reader);
    pa_stream_set_state_callback(
        d.stream, [](pa_stream* s, void* data) { static_cast<PulseCapture::Reader*>(data)->state(s); },
        reader);
    pa_stream_set_latency_update_callback(
        d.stream, [](pa_stream* s, void* data) { static_cast<PulseCapture::Reader*>(data)->read(s); },
        reader);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    // 10 ms a wake-up. 40 ms saved little CPU, and pipewire-pulse's timing
    // report then put the sound 10 to 50 ms early.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
    // A device named by the user is that device or none: the server must not
    // move its stream elsewhere when it goes away. The defaults follow
    // whatever device the server moves them to.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | (d.follows ? 0 : PA_STREAM_DONT_MOVE));
    pa_stream_set_moved_callback(
        d.stream, [](pa_stream* s, void* data) { static_cast<PulseCapture::Reader*>(data)->moved(s); },
        reader);
    const std::string& name = d.name == kDefaultMonitor && !defaultMonitor_.empty() ? defaultMonitor_ : d.name;
    if (pa_stream_connect_record(d.stream, name.empty() ? nullptr : name.c_str(), &attr, flags) < 0) {
      const std::string error = pa_strerror(pa_context_errno(connection_.context()));
      pa_stream_unref(d.stream);
      d.stream = nullptr;
      return Error{"cannot capture " + d.label + ": " + error};
    }
    return std::nullopt;
  }

  // A device connected again by the supervisor: one that cannot be yet is
  // lost still, and tried again at the next check (its loss was told).
  void reconnect(Device& d) REQUIRES(connection_) {
    if (auto failed = connect(d)) {
      d.why = failed->description;
      d.lost.store(true);
    }
  }

  // Until the sound of every stream plays (or failed, or its device is
  // suspended), at most kStartWait: the picture starts after this, so the
  // movie's first frame has the sound that plays with it; see
  // bench/README.md, "Sound capture: the start and the timing of blocks".
  void awaitStreams() EXCLUDES(connection_) {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    for (;;) {
      bool waiting = false;
      {
        LoopLock lock(connection_);
        for (auto& d : devices_) {
          if (d->stream == nullptr) continue;
          const pa_stream_state_t st = pa_stream_get_state(d->stream);
          if (st == PA_STREAM_UNCONNECTED || st == PA_STREAM_CREATING) {
            waiting = true;
          } else if (st == PA_STREAM_READY && pa_stream_is_suspended(d->stream) != 1) {
            waiting = waiting || !d->firstNs || *d->firstNs > nowNs();
          }
        }
      }
      if (!waiting || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The default output's monitor by its name. pipewire-pulse (0.3.65) links
  // a stream that asks for @DEFAULT_MONITOR@ to the default input instead,
  // the microphone on most desktops; with no default output the literal is
  // asked for, and the server decides.
  void resolveDefaults() REQUIRES(connection_) {
    defaultMonitor_.clear();
    connection_.wait(pa_context_get_server_info(
        connection_.context(),
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* capture = static_cast<PulseCapture*>(self);
          capture->connection_.assertHeld();
          if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != 0) {
            capture->defaultMonitor_ = std::string(info->default_sink_name) + ".monitor";
          }
          capture->connection_.wake();
        },
        this));
  }

  // The callbacks' view of one device.
  struct Reader {
    PulseCapture* capture;
    size_t device;
    void read(pa_stream* s) {
      capture->connection_.assertHeld();
      capture->read(*capture->devices_[device], s);
    }
    void state(pa_stream* s) {
      capture->connection_.assertHeld();
      capture->state(*capture->devices_[device], s);
    }
    void moved(pa_stream* s) {
      capture->connection_.assertHeld();
      capture->moved(*capture->devices_[device], s);
    }
    void moveDone(bool success) {
      capture->connection_.assertHeld();
      capture->moveDone(*capture->devices_[device], success);
    }
  };

  // A server often sends its sound in pieces of a millisecond or two, each a
  // call here; every call into libpulse costs a system call of its own (it
  // checks for a fork), so a wake-up asks for the server's timing once: the
  // pieces it finds follow each other, each placed after the one before.
  void read(Device& d, pa_stream* s) REQUIRES(connection_) {
    bool timed = false;
    int64_t atNs = 0;
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data == nullptr) {
        // A hole: the server lost sound here. What follows is placed by its
        // own time.
        handOver(d);
        d.clock.reset();
        timed = false;
      } else {
        // Without timing yet (the first report, or the first after a move)
        // the piece cannot be placed: it waits in the stream, at the read
        // index, until the report comes (latency update, below).
        if (!timed) {
          const std::optional<int64_t> measured = readTime(s);
          if (!measured) return;
          atNs = *measured;
          timed = true;
        }
        const auto frames = static_cast<int64_t>(bytes / (sizeof(float) * kSoundChannels));
        hand(d, static_cast<const float*>(data), frames, atNs);
        atNs += frames * 1000000000 / kSoundRate;
      }
      pa_stream_drop(s);
    }
  }

  // When the sample at the stream's read index was played or heard, on the
  // monotonic clock: counted back from the last timing report's own time by
  // the source's latency and what is queued behind the server's write
  // index, not from now; see bench/README.md, "Sound capture: the start and
  // the timing of blocks".
  static std::optional<int64_t> readTime(pa_stream* s) {
    const pa_timing_info* info = pa_stream_get_timing_info(s);
    if (info == nullptr || info->read_index_corrupt || info->write_index_corrupt) return std::nullopt;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
    const int64_t frameBytes = static_cast<int64_t>(pa_frame_size(spec));
    const int64_t queuedNs = (info->write_index - info->read_index) / frameBytes * 1000000000 / spec->rate;
    const int64_t reportedRealNs = static_cast<int64_t>(pa_timeval_load(&info->timestamp)) * 1000;
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t ageNs = int64_t{real.tv_sec} * 1000000000 + real.tv_nsec - reportedRealNs;
    const int64_t latencyNs = static_cast<int64_t>(info->source_usec) * 1000 -
                              static_cast<int64_t>(info->sink_usec) * 1000 + queuedNs;
    return nowNs() - ageNs - latencyNs;
  }

  // Adds a piece of sound to the device's block, handing the block over
  // when it is full or when this piece does not follow it.
  void hand(Device& d, const float* samples, int64_t frames, int64_t firstNs) REQUIRES(connection_) {
    const int64_t at = d.clock.place(firstNs, frames, kSoundRate);
    if (!d.firstNs) d.firstNs = at;
    if (d.filling && std::llabs(at - fillingEndNs(d)) > kContiguousNs) handOver(d);
    for (int64_t done = 0; done < frames;) {
      if (!d.filling) {
        d.filling = freeBlock(d);
        d.filling->samples.clear();
        d.fillingNs = at + done * 1000000000 / kSoundRate;
      }
      const int64_t n = std::min(kBlockFrames - d.filling->frameCount(), frames - done);
      d.filling->samples.insert(d.filling->samples.end(), samples + done * kSoundChannels,
                                samples + (done + n) * kSoundChannels);
      done += n;
      if (d.filling->frameCount() == kBlockFrames) handOver(d);
    }
  }

  static int64_t fillingEndNs(const Device& d) {
    return d.fillingNs + d.filling->frameCount() * 1000000000 / kSoundRate;
  }

  // What the device holds goes to the writer.
  void handOver(Device& d) REQUIRES(connection_) {
    if (!d.filling) return;
    SampleBuffer sample;
    sample.soundBlock = std::move(d.filling);  // a block is made only to be filled: never empty
    sample.presentationTime = MediaTime::make(d.fillingNs, 1000000000);
    deliver_(sample, d.type);
  }

  // A block nobody else holds any more; a new one only when the writer still
  // holds every block of the pool.
  static std::shared_ptr<SoundBlock> freeBlock(Device& d) {
    return d.pool[static_cast<size_t>(d.pool.claim([&d] { return newBlock(d.source); }))];
  }

  static std::shared_ptr<SoundBlock> newBlock(int source) {
    auto block = std::make_shared<SoundBlock>();
    block->samples.reserve(static_cast<size_t>(kBlockFrames * kSoundChannels));
    block->source = source;
    return block;
  }

  void state(Device& d, pa_stream* s) REQUIRES(connection_) {
    const pa_stream_state_t st = pa_stream_get_state(s);
    // Back: a later loss is news again.
    if (st == PA_STREAM_READY) {
      d.told.store(false);
      const char* name = pa_stream_get_device_name(s);
      d.from = name ? name : "";
    }
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      d.why = st == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(pa_stream_get_context(s)))
                                     : "the device went away";
      d.lost.store(true);
    }
  }

  // The server moved a default device's stream (its device went away, or
  // another became the default), or we did: the sound goes on from the new
  // one, whose timing starts afresh.
  void moved(Device& d, pa_stream* s) REQUIRES(connection_) {
    const char* to = pa_stream_get_device_name(s);
    switchedTo(d, to ? to : "");
  }

  void switchedTo(Device& d, const std::string& to) REQUIRES(connection_) {
    if (!to.empty() && to == d.from) return;
    handOver(d);
    d.clock.reset();
    d.from = to;
    if (diagnostic_) {
      diagnostic_("TRACE: sound: " + d.label + " now comes from " + (to.empty() ? "another device" : to));
    }
  }

  // Hear of the server's default devices changing. PulseAudio moves a
  // stream that asked for a default itself; PipeWire's PulseAudio service
  // keeps it on the device it first found, so the streams that follow the
  // defaults are moved here.
  void watchDefaults() REQUIRES(connection_) {
    pa_context* c = connection_.context();
    pa_context_set_subscribe_callback(
        c,
        [](pa_context* context, pa_subscription_event_type_t event, uint32_t, void* self) {
          if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
          if (pa_operation* op = pa_context_get_server_info(
                  context,
                  [](pa_context* context, const pa_server_info* info, void* self) {
                    auto* capture = static_cast<PulseCapture*>(self);
                    capture->connection_.assertHeld();
                    if (info != nullptr) capture->defaultsAre(context, *info);
                  },
                  self)) {
            pa_operation_unref(op);
          }
        },
        this);
    if (pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  void defaultsAre(pa_context* context, const pa_server_info& info) REQUIRES(connection_) {
    for (auto& d : devices_) {
      if (!d->follows || d->stream == nullptr || pa_stream_get_state(d->stream) != PA_STREAM_READY) continue;
      const char* name = d->type == StreamOutputType::Audio ? info.default_sink_name : info.default_source_name;
      if (name == nullptr) continue;
      const std::string wanted = d->type == StreamOutputType::Audio ? std::string(name) + ".monitor" : name;
      if (wanted == d->from || wanted == d->moving) continue;
      d->moving = wanted;
      if (pa_operation* op = pa_context_move_source_output_by_name(
              context, pa_stream_get_index(d->stream), wanted.c_str(),
              [](pa_context*, int success, void* reader) {
                static_cast<Reader*>(reader)->moveDone(success != 0);
              },
              readers_[static_cast<size_t>(d->source)].get())) {
        pa_operation_unref(op);
      }
    }
  }

  // A move asked for above is done, or refused.
  void moveDone(Device& d, bool success) REQUIRES(connection_) {
    const std::string to = std::move(d.moving);
    d.moving.clear();
    if (success && d.stream != nullptr) switchedTo(d, to);
  }

  void tell(Device& d, const std::string& why) {
    if (d.told.exchange(true)) return;
    if (diagnostic_) {
      diagnostic_("TRACE: sound: " + d.label + " stopped (" + why +
                  "); the track goes on with silence until it is back");
    }
  }

  // Every half second: a lost server is reconnected, lost devices are
  // asked for again (the default ones follow whatever is default now).
  void supervise() EXCLUDES(mu_) {
    control_.assertHere();
    mu_.lock();
    while (!stopped_) {
      wake_.waitFor(mu_, std::chrono::milliseconds(500));
      if (stopped_) break;
      mu_.unlock();
      check();
      mu_.lock();
    }
    mu_.unlock();
  }

  void check() REQUIRES(control_) EXCLUDES(connection_) {
    bool serverGood = false;
    if (connection_.isOpen()) {
      LoopLock lock(connection_);
      serverGood = connection_.good();
    }
    if (!serverGood) {
      {
        LoopLock lock(connection_);
        for (auto& d : devices_) tell(*d, "the sound server went away");
      }
      closeConnection();
      if (auto failed = connection_.open()) {
        // Still away: its loss was told, and the next check tries again.
        (void)failed;
        return;
      }
      LoopLock lock(connection_);
      resolveDefaults();
      for (auto& d : devices_) reconnect(*d);
      watchDefaults();
      return;
    }
    LoopLock lock(connection_);
    bool resolved = false;
    for (auto& d : devices_) {
      if (!d->lost.load()) continue;
      if (!resolved) resolveDefaults();
      resolved = true;
      tell(*d, d->why);
      release(*d);
      reconnect(*d);
    }
  }

  // The device's stream, if any, ends and is let go, after what it
  // delivered is handed over.
  void release(Device& d) REQUIRES(connection_) {
    handOver(d);
    if (d.stream == nullptr) return;
    pa_stream_set_read_callback(d.stream, nullptr, nullptr);
    pa_stream_set_state_callback(d.stream, nullptr, nullptr);
    pa_stream_set_moved_callback(d.stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(d.stream, nullptr, nullptr);
    pa_stream_disconnect(d.stream);
    pa_stream_unref(d.stream);
    d.stream = nullptr;
  }

  void closeConnection() REQUIRES(control_) EXCLUDES(connection_) {
    if (!connection_.isOpen()) return;
    {
      LoopLock lock(connection_);
      for (auto& d : devices_) release(*d);
    }
    connection_.close();
  }

  const std::function<void(std::string_view)> diagnostic_;
  // Opens and closes the connection: start(), then the supervisor, then
  // stop() once it has joined the supervisor.
  ThreadRole control_;
  Connection connection_;
  SoundDelivery deliver_ GUARDED_BY(connection_);
  std::vector<std::unique_ptr<Device>> devices_ GUARDED_BY(connection_);
  std::vector<std::unique_ptr<Reader>> readers_ GUARDED_BY(connection_);
  // The name @DEFAULT_MONITOR@ stands for as of the last connection.
  std::string defaultMonitor_ GUARDED_BY(connection_);
  Mutex mu_;
  CondVar wake_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread supervisor_ GUARDED_BY(mu_);
};

class PulseSoundServer final : public SoundServer {
 public:
  explicit PulseSoundServer(std::function<void(std::string_view)> diagnostic)
      : diagnostic_(std::move(diagnostic)) {}

  Result<std::vector<AudioDevice>> listDevices() override {
    Connection c;
    if (auto failed = c.open()) return *failed;
    return listOn(c);
  }

  std::unique_ptr<SoundCapture> makeCapture(const StreamConfiguration& config) override {
    return std::make_unique<PulseCapture>(config, diagnostic_);
  }

 private:
  std::function<void(std::string_view)> diagnostic_;
};

}  // namespace

std::unique_ptr<SoundServer> makePulseSoundServer(std::function<void(std::string_view)> diagnostic) {
  return std::make_unique<PulseSoundServer>(std::move(diagnostic));
}

}  // namespace tamsel::pulse
