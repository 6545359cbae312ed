#include "audio/track.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "audio/convert.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

namespace quil::audio {
namespace {

constexpr size_t kBlock = 16'384;

// A burst (a source that hands over seconds of sound at once) may reach the
// queue in several pushes, and the owner may collect between them. Placing
// it by the pushes seen so far would put its first part at the burst's end
// and run the track ahead of the clock by the rest. So while the samples
// since the mark came faster than real time, and more may still be coming,
// the placement waits: until no push came for kBurstSettle, and at most
// kBurstMaxHold after the mark.
constexpr uint64_t kBurstSlack = kTrackRate / 10;
constexpr auto kBurstSettle = std::chrono::milliseconds(200);
constexpr auto kBurstMaxHold = std::chrono::seconds(1);

uint64_t samples_in(std::chrono::steady_clock::duration span) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  return us > 0 ? static_cast<uint64_t>(us) * kTrackRate / 1'000'000 : 0;
}

std::string_view bytes_of(std::span<const int16_t> samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

}  // namespace

void SpanSource::read(uint64_t offset, std::span<int16_t> out) const {
  const uint64_t start = std::min<uint64_t>(offset, samples_.size());
  const size_t n = std::min<uint64_t>(out.size(), samples_.size() - start);
  std::copy_n(samples_.begin() + start, n, out.begin());
  std::fill(out.begin() + n, out.end(), int16_t{0});
}

MixedSource::MixedSource(const SampleSource& mic, const SampleSource& system, uint64_t system_skip)
    : mic_(mic), system_(system), skip_(system_skip) {}

uint64_t MixedSource::size() const {
  const uint64_t system = system_.size() > skip_ ? system_.size() - skip_ : 0;
  return std::max(mic_.size(), system);
}

void MixedSource::read(uint64_t offset, std::span<int16_t> out) const {
  int16_t other[kBlock];
  mic_.read(offset, out);
  for (size_t done = 0; done < out.size(); done += kBlock) {
    const size_t n = std::min(kBlock, out.size() - done);
    system_.read(skip_ + offset + done, {other, n});
    for (size_t i = 0; i < n; ++i) {
      const int32_t sum = int32_t{out[done + i]} + int32_t{other[i]};
      out[done + i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
    }
  }
}

Track::Track(std::filesystem::path spool_path, std::string log_name, std::optional<TimePoint> origin,
             CaptureClock* clock)
    : spool_path_(std::move(spool_path)),
      log_name_(std::move(log_name)),
      queue_(kQueueSeconds * kTrackRate),
      origin_(origin),
      clock_(clock),
      stamp_wanted_(origin.has_value()),
      scratch_(kBlock),
      last_sync_(std::chrono::steady_clock::now()) {
  if (spool_path_.empty()) return;
  fd_ = ::open(spool_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    spool_failed_ = true;
    util::logger("quil::audio")
        ->error("capture: cannot create the {} spool {}: {}; keeping it in memory", log_name_, spool_path_.string(),
                std::strerror(errno));
  }
}

Track::~Track() {
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::nanoseconds duration_of_samples(uint64_t samples) {
  return std::chrono::nanoseconds(static_cast<int64_t>(samples * 1'000'000'000 / kTrackRate));
}

void EarliestStart::offer(TimePoint arrival, uint64_t samples_since) {
  const int64_t start = (arrival - duration_of_samples(samples_since)).time_since_epoch().count();
  if (start < ns_.load(std::memory_order_relaxed)) ns_.store(start, std::memory_order_relaxed);
}

EarliestStart::TimePoint EarliestStart::end_of(TimePoint arrival, uint64_t length) const {
  const auto heard = start();
  return heard ? std::min(arrival, *heard + duration_of_samples(length)) : arrival;
}

std::optional<EarliestStart::TimePoint> EarliestStart::start() const {
  const int64_t ns = ns_.load(std::memory_order_relaxed);
  if (ns == kNone) return std::nullopt;
  return TimePoint(std::chrono::steady_clock::duration(ns));
}

void Track::push(std::span<const int16_t> samples) {
  if (samples.empty()) return;
  const TimePoint arrival = origin_ ? now() : TimePoint{};
  const int64_t arrival_ns = arrival.time_since_epoch().count();
  if (stamp_wanted_.load(std::memory_order_relaxed)) {
    stamp_wanted_.store(false, std::memory_order_relaxed);
    stamp_at_.store(pushed_, std::memory_order_relaxed);
    stamp_ns_.store(arrival_ns, std::memory_order_relaxed);
    marked_start_.restart();
    stamp_pending_.store(true, std::memory_order_release);
  }
  const size_t stored = queue_.push(samples);
  pushed_ += stored;
  if (stored < samples.size()) lost_.fetch_add(samples.size() - stored, std::memory_order_relaxed);
  if (origin_) {
    // The owner reads it once a push after the mark has told its arrival below.
    marked_start_.offer(arrival, pushed_ - stamp_at_.load(std::memory_order_relaxed));
    const uint32_t seq = last_seq_.load(std::memory_order_relaxed);
    last_seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    last_pushed_.store(pushed_, std::memory_order_relaxed);
    last_ns_.store(arrival_ns, std::memory_order_relaxed);
    last_seq_.store(seq + 2, std::memory_order_release);
  }
}

std::pair<uint64_t, Track::TimePoint> Track::last_push() const {
  for (;;) {
    const uint32_t before = last_seq_.load(std::memory_order_acquire);
    const uint64_t pushed = last_pushed_.load(std::memory_order_relaxed);
    const int64_t ns = last_ns_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 == 0 && last_seq_.load(std::memory_order_relaxed) == before) {
      return {pushed, TimePoint(std::chrono::steady_clock::duration(ns))};
    }
  }
}

void Track::align_first(TimePoint arrival, uint64_t length) {
  if (!origin_ || aligned_ || length_.load() > 0) return;
  aligned_ = true;
  place(arrival, length);
}

void Track::place(TimePoint arrival, uint64_t length) { (void)catch_up(arrival, length, std::chrono::milliseconds(0)); }

uint64_t Track::catch_up(TimePoint arrival, uint64_t length, std::chrono::milliseconds min_gap) {
  if (!origin_) return 0;
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(arrival - *origin_).count();
  const uint64_t heard = since > 0 ? static_cast<uint64_t>(since) * kTrackRate / 1'000'000 : 0;
  const uint64_t start = heard > length ? heard - length : 0;
  const uint64_t have = length_.load();
  const uint64_t tolerance = static_cast<uint64_t>(min_gap.count()) * kTrackRate / 1000;
  if (start <= have + tolerance) return 0;
  append_silence(start - have);
  placement_pad_ += start - have;
  return start - have;
}

void Track::start_clock_at(TimePoint origin) {
  if (length_.load() > 0) return;
  origin_ = origin;
  aligned_ = true;
}

void Track::place_next_by_clock() {
  // A burst still held back is placed by the clock already.
  if (origin_ && !stamp_pending_.load(std::memory_order_acquire)) stamp_wanted_.store(true, std::memory_order_relaxed);
}

uint64_t Track::take_placement_pad() { return std::exchange(placement_pad_, 0); }

void Track::pop_queue(uint64_t limit) {
  while (limit > 0) {
    const size_t n = queue_.pop({scratch_.data(), static_cast<size_t>(std::min<uint64_t>(limit, scratch_.size()))});
    if (n == 0) break;
    popped_ += n;
    limit -= n;
    store({scratch_.data(), n});
  }
}

void Track::collect() { collect_queue(false); }

void Track::collect_rest() { collect_queue(true); }

bool Track::placement_waits(uint64_t pending, TimePoint last_arrival) const {
  const TimePoint first(std::chrono::steady_clock::duration(stamp_ns_.load(std::memory_order_relaxed)));
  const TimePoint at = now();
  if (at - first < kPlacementWindow) return true;
  if (pending <= samples_in(last_arrival - first) + kBurstSlack) return false;
  return at - last_arrival < kBurstSettle && at - first < kBurstMaxHold;
}

void Track::collect_queue(bool final) {
  bool hold = false;
  if (origin_ && stamp_pending_.load(std::memory_order_acquire)) {
    // What came before the marked buffer stays before its silence.
    const uint64_t at = stamp_at_.load(std::memory_order_relaxed);
    if (at > popped_) pop_queue(at - popped_);
    const auto [pushed, arrival] = last_push();
    // The push that marked it may not have told its arrival yet.
    hold = !final && (pushed <= at || placement_waits(pushed - at, arrival));
    if (!hold) {
      stamp_pending_.store(false, std::memory_order_relaxed);
      aligned_ = true;
      // Where the pushes since the mark say its samples ended (the latest
      // push alone would put them later by however late it was taken).
      place(marked_start_.end_of(arrival, pushed - at), pushed - at);
    }
  }
  if (!hold) pop_queue(UINT64_MAX);
  if (const uint64_t lost = lost_.exchange(0); lost > 0) {
    util::logger("quil::audio")->warn("capture: {} queue overflowed; {} samples replaced by silence", log_name_, lost);
    append_silence(lost);
  }
}

void Track::append(std::span<const int16_t> samples) { store(samples); }

void Track::append_silence(uint64_t count) {
  std::fill(scratch_.begin(), scratch_.end(), int16_t{0});
  while (count > 0) {
    const size_t n = std::min<uint64_t>(count, scratch_.size());
    store({scratch_.data(), n});
    count -= n;
  }
}

bool Track::write_spool(std::span<const int16_t> samples) {
  if (fd_ < 0 || spool_failed_) return false;
  if (!util::write_all(fd_, bytes_of(samples))) {
    spool_failed_ = true;
    // A partial write leaves bytes past spooled_; later reads ignore them.
    util::logger("quil::audio")
        ->error("capture: writing the {} spool {} failed: {}; keeping the rest in memory", log_name_,
                spool_path_.string(), std::strerror(errno));
    return false;
  }
  spooled_.fetch_add(samples.size());
  const auto now = std::chrono::steady_clock::now();
  if (now - last_sync_ >= std::chrono::seconds(1)) {
    ::fdatasync(fd_);
    last_sync_ = now;
  }
  return true;
}

void Track::store(std::span<const int16_t> samples) {
  if (samples.empty()) return;
  std::lock_guard lock(memory_mutex_);
  if (memory_.empty() && write_spool(samples)) {
    length_.fetch_add(samples.size());
    return;
  }
  memory_.insert(memory_.end(), samples.begin(), samples.end());
  length_.fetch_add(samples.size());
}

std::vector<int16_t> Track::tail(uint64_t n) const {
  const uint64_t length = length_.load();
  const uint64_t count = std::min(n, length);
  std::vector<int16_t> out(count);
  read(length - count, out);
  return out;
}

void Track::read(uint64_t offset, std::span<int16_t> out) const {
  std::lock_guard lock(memory_mutex_);
  const uint64_t spooled = spooled_.load();
  size_t done = 0;
  while (done < out.size() && offset + done < spooled) {
    const size_t want = std::min<uint64_t>(out.size() - done, spooled - (offset + done));
    const ssize_t got = ::pread(fd_ >= 0 ? fd_ : -1, out.data() + done, want * sizeof(int16_t),
                                static_cast<off_t>((offset + done) * sizeof(int16_t)));
    if (got <= 0) break;
    done += static_cast<size_t>(got) / sizeof(int16_t);
  }
  if (done < out.size() && offset + done >= spooled) {
    const uint64_t from = offset + done - spooled;
    const size_t n = from < memory_.size() ? std::min<uint64_t>(out.size() - done, memory_.size() - from) : 0;
    std::copy_n(memory_.begin() + static_cast<ptrdiff_t>(from), n, out.begin() + done);
    done += n;
  }
  std::fill(out.begin() + done, out.end(), int16_t{0});
}

std::expected<void, std::string> Track::finish() {
  collect_queue(true);
  std::lock_guard lock(memory_mutex_);
  if (!memory_.empty() && fd_ >= 0) {
    // Try once more: the disk may have room again.
    if (::ftruncate(fd_, static_cast<off_t>(spooled_.load() * sizeof(int16_t))) == 0 &&
        ::lseek(fd_, 0, SEEK_END) >= 0 && util::write_all(fd_, bytes_of(memory_))) {
      spooled_.fetch_add(memory_.size());
      memory_.clear();
      spool_failed_ = false;
    }
  }
  if (fd_ >= 0 && ::fdatasync(fd_) != 0 && memory_.empty()) {
    return std::unexpected(fmt::format("sync {}: {}", spool_path_.string(), std::strerror(errno)));
  }
  if (!memory_.empty() && !spool_path_.empty()) return std::unexpected(fmt::format("{} samples of the {} track are only in memory", memory_.size(), log_name_));
  return {};
}

void Track::remove_spool() {
  if (spool_path_.empty()) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(spool_path_, ignored);
}

}  // namespace quil::audio
