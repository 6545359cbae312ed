// The start-up recovery of recordings the previous run did not finish.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audio/recording.hpp"
#include "audio/recording_files.hpp"
#include "meetings/meetings.hpp"
#include "meetings/recovery_rows.hpp"
#include "pal/services.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/uuid.hpp"

namespace quil::audio {

namespace {

std::shared_ptr<spdlog::logger> recovery_log() { return util::logger("quil::audio::recording"); }

constexpr uint64_t kRate = 16'000;
constexpr uint64_t kWavHeaderBytes = 44;

using Interrupted = meetings::RecoveryMeeting;
using Resumable = meetings::ResumableMeeting;

// The raw 16-bit samples a capture track spooled, read from the file.
class SpoolSource : public SampleSource {
 public:
  explicit SpoolSource(const std::filesystem::path& path) : fd_(open_capture_file(path)) {
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0) size_ = static_cast<uint64_t>(info.st_size) / 2;
  }
  ~SpoolSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SpoolSource(const SpoolSource&) = delete;
  SpoolSource& operator=(const SpoolSource&) = delete;
  uint64_t size() const override { return size_; }
  void read(uint64_t offset, std::span<int16_t> out) const override {
    std::fill(out.begin(), out.end(), int16_t{0});
    if (offset >= size_) return;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    size_t done = 0;
    while (done < count * 2) {
      ssize_t n = ::pread(fd_, reinterpret_cast<char*>(out.data()) + done, count * 2 - done,
                          static_cast<off_t>(offset * 2 + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// The spools and head trim of a recording whose audio is settled: after
// this start nothing reads them again.
void remove_spools(const std::filesystem::path& dir, const std::string& id) {
  std::error_code ec;
  for (const auto& path : capture_files(dir, id)) std::filesystem::remove(path, ec);
}

bool has_spools(const std::filesystem::path& dir, const std::string& id) {
  std::error_code ec;
  const auto files = capture_files(dir, id);
  for (const auto& path : {files[0], files[1]}) {
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
  }
  return false;
}

// The recording of an interrupted meeting: its WAV when one was written,
// else one rebuilt from the spools its capture left. The spools go once
// the WAV is safe, and when they hold nothing; a failed rebuild keeps
// them. The path and whole seconds, or nullopt without audio.
std::optional<std::pair<std::string, uint64_t>> kept_audio(const std::filesystem::path& dir, const std::string& id) {
  const auto wav = dir / (id + ".wav");
  std::error_code ec;
  if (std::filesystem::exists(wav, ec)) {
    // Only a whole recording is renamed to this name; the stop that wrote
    // it may have died before removing the spools.
    const uint64_t bytes = std::filesystem::file_size(wav, ec);
    recovery_log()->info("recovery: partial WAV found for {} ({} bytes)", id, ec ? 0 : bytes);
    const uint64_t samples = !ec && bytes > kWavHeaderBytes ? (bytes - kWavHeaderBytes) / 2 : 0;
    remove_spools(dir, id);
    return std::pair{wav.string(), samples / kRate};
  }
  const auto trim_path = head_trim_path(dir, id);
  std::optional<SavedRecording> saved;
  {
    const SpoolSource mic(dir / (id + ".mic.spool")), system(dir / (id + ".system.spool"));
    if (mic.size() == 0 && system.size() == 0) {
      recovery_log()->info("recovery: no partial WAV for {}", id);
      remove_spools(dir, id);
      return std::nullopt;
    }
    auto rebuilt = save_recording(dir, id, mic, system, read_head_trim(trim_path));
    if (!rebuilt) {
      recovery_log()->warn("recovery: could not rebuild the recording of {} from its spools: {}", id, rebuilt.error());
      return std::nullopt;
    }
    saved = std::move(*rebuilt);
  }
  remove_spools(dir, id);
  recovery_log()->info("recovery: rebuilt {} from its spools ({} samples)", saved->wav.string(), saved->samples);
  return std::pair{saved->wav.string(), saved->samples / kRate};
}

void notify(pal::NotificationSender* notifications, const std::string& title, const std::string& body,
            std::string_view failure) {
  if (notifications == nullptr) return;
  if (auto sent = notifications->send(title, body); !sent) recovery_log()->warn("{}{}", failure, sent.error().message());
}

// Rebuilds each recording whose save failed from its spools and hands it
// on as its stop would have: meeting "processing", then the pipeline.
void recover_unsaved(db::DbState& db, pal::NotificationSender* notifications, const std::filesystem::path& dir,
                     const RecordingHooks& hooks, const std::vector<Interrupted>& unsaved) {
  for (const auto& meeting : unsaved) {
    auto audio = kept_audio(dir, meeting.id);
    if (!audio) continue;
    {
      auto held = db.lock();
      if (!held) return;
      if (auto updated = meetings::update_meeting_status(**held, meeting.id, "processing", static_cast<int64_t>(audio->second),
                                                   audio->first);
          !updated) {
        recovery_log()->warn("recovery: failed to update meeting {}: {}", meeting.id, updated.error().message());
        continue;
      }
    }
    recovery_log()->info("recovery: recording {} rebuilt after its failed save", meeting.id);
    if (hooks.process_recording && audio->second >= kMinPipelineSeconds) {
      notify(notifications, "録音を保存しました", "「" + meeting.title.value_or("録音") + "」の議事録を作成しています…",
             "recovery: failed to send resume notification: ");
    }
    spawn_pipeline(&db, hooks, meeting.id, audio->first, audio->second);
  }
}

// What the last run left unfinished, read under one hold of the store.
struct LeftUnfinished {
  std::vector<Interrupted> interrupted;
  std::vector<Interrupted> unsaved;
  std::vector<Resumable> resumable;
};

// None when the store cannot be read (then nothing is recovered).
std::optional<LeftUnfinished> read_left_unfinished(db::DbState& db, const std::filesystem::path& recordings_dir) {
  auto held = db.lock();
  if (!held) return std::nullopt;
  auto rows = meetings::interrupted_recording_rows(**held);
  if (!rows) {
    recovery_log()->warn("{}", rows.error());
    return std::nullopt;
  }
  LeftUnfinished left{.interrupted = std::move(*rows), .unsaved = {}, .resumable = {}};
  // Recordings whose save failed keep their spools for this start.
  auto failed = meetings::unsaved_recording_rows(**held);
  if (!failed) {
    recovery_log()->warn("{}", failed.error());
  } else {
    for (auto& meeting : *failed) {
      // As for interrupted ones: only a recording's own id names spools.
      if (util::is_uuid(meeting.id) && has_spools(recordings_dir, meeting.id)) left.unsaved.push_back(std::move(meeting));
    }
  }
  if (!left.interrupted.empty()) {
    auto resume = meetings::resumable_processing_rows(**held);
    if (!resume) {
      recovery_log()->warn("{}", resume.error());
    } else {
      left.resumable = std::move(*resume);
    }
  }
  return left;
}

// Marks one interrupted recording with the audio it kept and tells the
// user; false when the store's lock is broken (recovery stops there).
bool mark_interrupted(db::DbState& db, pal::NotificationSender* notifications,
                      const std::filesystem::path& recordings_dir, const Interrupted& meeting) {
  // Only an id of the form recordings are started with names files: a
  // stored id such as "../../x" must not reach, rebuild or remove files
  // outside the recordings folder.
  std::optional<std::pair<std::string, uint64_t>> audio;
  if (util::is_uuid(meeting.id)) {
    audio = kept_audio(recordings_dir, meeting.id);
  } else {
    recovery_log()->warn("recovery: meeting {} has an id that names no recording file; its audio is not looked for",
                         meeting.id);
  }
  std::expected<void, db::DbError> updated;
  {
    auto held = db.lock();
    if (!held) return false;
    std::optional<int64_t> seconds;
    std::optional<std::string> path;
    if (audio) {
      path = audio->first;
      seconds = static_cast<int64_t>(audio->second);
    }
    updated = meetings::update_meeting_status(**held, meeting.id, "interrupted", seconds, path);
  }
  if (!updated) {
    recovery_log()->warn("recovery: failed to update meeting {}: {}", meeting.id, updated.error().message());
    return true;
  }
  recovery_log()->info("recovery: meeting {} marked as interrupted", meeting.id);
  const std::string name = meeting.title.value_or("不明な会議");
  notify(notifications, "録音が中断されました",
         audio ? "「" + name + "」の録音中にアプリが終了しました。録音データは保存されています。"
               : "「" + name + "」の録音中にアプリが終了しました。",
         "recovery: failed to send notification: ");
  return true;
}

// Starts the pipeline again for a meeting whose processing was cut short.
void resume_processing(db::DbState& db, pal::NotificationSender* notifications, const RecordingHooks& hooks,
                       const Resumable& meeting) {
  std::error_code ec;
  if (!std::filesystem::exists(meeting.audio_path, ec)) {
    recovery_log()->warn("recovery: processing meeting {} references missing audio {}; skipping resume", meeting.id,
                meeting.audio_path);
    return;
  }
  recovery_log()->info("recovery: resuming interrupted pipeline for {}", meeting.id);
  const uint64_t seconds =
      meeting.duration_sec ? static_cast<uint64_t>(std::max<int64_t>(*meeting.duration_sec, 0)) : kMinPipelineSeconds;
  // Told only when notes will really be made.
  if (hooks.process_recording && seconds >= kMinPipelineSeconds) {
    notify(notifications, "録音を保存しました", "「" + meeting.title.value_or("録音") + "」の議事録を作成しています…",
           "recovery: failed to send resume notification: ");
  }
  spawn_pipeline(&db, hooks, meeting.id, meeting.audio_path, seconds);
}

}  // namespace

void recover_interrupted_recordings(db::DbState& db, pal::NotificationSender* notifications,
                                    const std::filesystem::path& recordings_dir, const RecordingHooks& hooks) {
  // A side file (a speaker envelope, say) whose write the end of the last
  // run cut short left its temporary file, which nothing would ever read.
  if (const size_t left = util::remove_private_write_leftovers(recordings_dir); left > 0) {
    recovery_log()->info("recovery: removed {} unfinished temporary file(s) from the recordings folder", left);
  }
  const std::optional<LeftUnfinished> left = read_left_unfinished(db, recordings_dir);
  if (!left) return;
  recover_unsaved(db, notifications, recordings_dir, hooks, left->unsaved);
  if (left->interrupted.empty()) return;

  // Rebuilding a long recording takes a while: the store stays free meanwhile.
  recovery_log()->info("recovery: found {} interrupted recording(s), marking as interrupted", left->interrupted.size());
  for (const auto& meeting : left->interrupted) {
    if (!mark_interrupted(db, notifications, recordings_dir, meeting)) return;
  }
  for (const auto& meeting : left->resumable) resume_processing(db, notifications, hooks, meeting);
}

}  // namespace quil::audio
