// One 16 kHz mono track of a recording (microphone or system sound).
//
// Samples are appended as they arrive to a private spool file (0600) in the
// recordings folder, synced to disk at least once a second, so a long
// recording costs no memory and a crash leaves its audio behind. When the
// spool cannot be written, the samples from then on are kept in memory and
// the failure is logged once.
//
// Three roles, each on one thread at a time:
// - the audio callback push()es: lock-free, no allocation; samples that do
//   not fit the queue become silence of the same length, so the track's
//   timing is kept;
// - the track's owner thread collect()s the queue into the track and
//   append()s directly (pads, drained system sound);
// - any thread reads length(), tail() and read().
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/clock.hpp"
#include "util/spsc_ring.hpp"

namespace quil::audio {

// Random access to a run of samples (a track, a span, a mix of two).
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual uint64_t size() const = 0;
  // Fills out with the samples from offset on; past the end it fills 0.
  virtual void read(uint64_t offset, std::span<int16_t> out) const = 0;
};

class SpanSource : public SampleSource {
 public:
  explicit SpanSource(std::span<const int16_t> samples) : samples_(samples) {}
  uint64_t size() const override { return samples_.size(); }
  void read(uint64_t offset, std::span<int16_t> out) const override;

 private:
  std::span<const int16_t> samples_;
};

// mic[i] + system[skip + i], saturated to the 16-bit range, as long as the
// longer of the two.
class MixedSource : public SampleSource {
 public:
  MixedSource(const SampleSource& mic, const SampleSource& system, uint64_t system_skip);
  uint64_t size() const override;
  void read(uint64_t offset, std::span<int16_t> out) const override;

 private:
  const SampleSource& mic_;
  const SampleSource& system_;
  uint64_t skip_;
};

// The part of a source from an offset on.
class OffsetSource : public SampleSource {
 public:
  OffsetSource(const SampleSource& source, uint64_t skip) : source_(source), skip_(skip) {}
  uint64_t size() const override { return source_.size() > skip_ ? source_.size() - skip_ : 0; }
  void read(uint64_t offset, std::span<int16_t> out) const override { source_.read(skip_ + offset, out); }

 private:
  const SampleSource& source_;
  uint64_t skip_;
};

// How long samples of a track last.
std::chrono::nanoseconds duration_of_samples(uint64_t samples);

// When a source's sound from some sample on was heard, by the buffers it
// delivered since: each buffer's arrival less the samples since that
// sample, the earliest of them. Each buffer is late by however long this
// process took to take it, so the earliest is the nearest to the truth,
// and one buffer taken late does not move it. offer() is the producer's
// alone; end_of() and start() may be called from any thread that saw the
// producer's offers (by an acquire of something it released after them).
class EarliestStart {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Forgets what was offered: the next offer counts from a new sample.
  void restart() { ns_.store(kNone, std::memory_order_relaxed); }
  // A buffer that arrived at arrival, samples_since being the samples
  // delivered from the counted sample to its end.
  void offer(TimePoint arrival, uint64_t samples_since);
  // When length samples from the counted sample on ended: arrival, or
  // earlier where the buffers offered say so.
  TimePoint end_of(TimePoint arrival, uint64_t length) const;
  // When the counted sample was heard; nullopt before any offer.
  std::optional<TimePoint> start() const;

 private:
  static constexpr int64_t kNone = INT64_MAX;
  std::atomic<int64_t> ns_{kNone};
};

// How long a track's sound, once it starts (at first, or after an
// outage), waits for its place: until this long after its first buffer
// arrived, every buffer is offered to the EarliestStart that places it.
// A busy machine may take all of a source's first buffers late, tens of
// milliseconds each; buffers taken on time soon after then still say when
// the sound was heard, so the track starts where its buffers say, not
// where the late ones alone would put it.
inline constexpr std::chrono::milliseconds kPlacementWindow{500};

class Track : public SampleSource {
 public:
  // Seconds of audio the callback's queue holds before samples are lost.
  static constexpr size_t kQueueSeconds = 10;

  using TimePoint = std::chrono::steady_clock::time_point;

  // A track spooled to spool_path (created 0600, replacing nothing: an
  // existing file is an error logged once and the track stays in memory).
  // An empty path keeps the track in memory. With an origin (clock's time
  // when the recording started; the steady clock when none is given), the
  // track's first pushed buffers are placed at the time they were heard:
  // the owner's collects hold them back until kPlacementWindow after the
  // first of them arrived, then the earliest of the pushes so far says
  // when the first sample was heard, and the time before it is filled with
  // silence first, so tracks whose streams start at different moments stay
  // aligned. A source that delivers nothing at first is thus silence by
  // the clock.
  explicit Track(std::filesystem::path spool_path, std::string log_name, std::optional<TimePoint> origin = std::nullopt,
                 CaptureClock* clock = nullptr);
  ~Track() override;
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  // Audio callback side.
  void push(std::span<const int16_t> samples);

  // Owner side.
  void collect();
  // Owner side, once the producer has stopped: collects everything queued,
  // placing a burst still held back by its last push.
  void collect_rest();
  // Places the first samples, which arrived at arrival and number length,
  // at their time (see the constructor); only before anything is stored.
  void align_first(TimePoint arrival, uint64_t length);
  // After an outage of the source: the buffers pushed next are placed at
  // the time they were heard, as the first ones are (held back as long),
  // so the outage becomes silence of its own length. Nothing is inserted
  // when the buffers already reach that time (a source that delivers in
  // bursts brings its gap's samples itself). Only with an origin.
  void place_next_by_clock();
  bool placed_by_clock() const { return origin_.has_value(); }
  // Owner side: pushed buffers wait for their place (see the constructor);
  // take_placement_pad() tells their silence only once this is false.
  bool placement_pending() const { return stamp_pending_.load(std::memory_order_acquire); }
  // Owner side, for a track filled by append: the next length samples
  // appended ended at arrival; when they would then start more than
  // min_gap after the track's end, the difference is filled with silence
  // first; answers how much. Only with an origin.
  uint64_t catch_up(TimePoint arrival, uint64_t length, std::chrono::milliseconds min_gap);
  // For a track filled by append that starts after its recording did (the
  // voice-armed microphone starts at the onset of speech): catch_up counts
  // from origin. Owner side, before anything is stored; never with push.
  void start_clock_at(TimePoint origin);
  // Silence the placements inserted since the last call.
  uint64_t take_placement_pad();
  void append(std::span<const int16_t> samples);
  void append_silence(uint64_t count);

  // Any thread.
  uint64_t length() const { return length_.load(); }
  // The last min(n, length) samples.
  std::vector<int16_t> tail(uint64_t n) const;
  uint64_t size() const override { return length(); }
  void read(uint64_t offset, std::span<int16_t> out) const override;

  // After the producers ended: collects what is queued, moves samples held
  // in memory to the spool when it can, and syncs. Error text when samples
  // remain only in memory.
  std::expected<void, std::string> finish();
  const std::filesystem::path& spool_path() const { return spool_path_; }
  bool spooled() const { return fd_ >= 0; }
  // Removes the spool file (after its samples were saved elsewhere).
  void remove_spool();

 private:
  void store(std::span<const int16_t> samples);
  bool write_spool(std::span<const int16_t> samples);
  void pop_queue(uint64_t limit);
  void collect_queue(bool final);
  void place(TimePoint arrival, uint64_t length);
  std::pair<uint64_t, TimePoint> last_push() const;
  // Whether the marked buffer's samples (pending, the latest of them pushed
  // at last_arrival) wait for more pushes: their placement window is still
  // open, or they came faster than real time and more may follow.
  bool placement_waits(uint64_t pending, TimePoint last_arrival) const;
  TimePoint now() const { return clock_ != nullptr ? clock_->now() : std::chrono::steady_clock::now(); }

  std::filesystem::path spool_path_;
  std::string log_name_;
  util::SpscRing<int16_t> queue_;
  std::atomic<uint64_t> lost_{0};
  std::optional<TimePoint> origin_;
  CaptureClock* clock_;
  bool aligned_ = false;
  // The buffer to place: asked for by the owner, marked by push (how many
  // samples the queue took before it). It is placed by the owner's first
  // collect once its placement window has passed: the samples from the
  // mark to the latest push end at that push's arrival or earlier, where
  // the pushes since the mark say so, and a burst that comes as several
  // buffers at once is placed as one.
  std::atomic<bool> stamp_wanted_{false};
  std::atomic<bool> stamp_pending_{false};
  std::atomic<uint64_t> stamp_at_{0};
  std::atomic<int64_t> stamp_ns_{0};  // the marked push's arrival
  EarliestStart marked_start_;  // when the marked sample was heard, by the pushes since the mark
  // The latest push: samples the queue had taken after it, and its arrival
  // (written by push under a sequence count, read by the owner).
  std::atomic<uint32_t> last_seq_{0};
  std::atomic<uint64_t> last_pushed_{0};
  std::atomic<int64_t> last_ns_{0};
  uint64_t pushed_ = 0;  // producer: samples the queue took
  uint64_t popped_ = 0;  // owner: samples taken out of the queue
  uint64_t placement_pad_ = 0;
  std::vector<int16_t> scratch_;
  int fd_ = -1;
  std::atomic<uint64_t> spooled_{0};  // samples in the spool file
  std::atomic<uint64_t> length_{0};
  mutable std::mutex memory_mutex_;
  std::vector<int16_t> memory_;  // samples after spooled_, when the spool failed
  bool spool_failed_ = false;
  std::chrono::steady_clock::time_point last_sync_;
};

}  // namespace quil::audio
