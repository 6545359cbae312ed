#include "screen_recorder/video_cloud.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "command/events.hpp"
#include "http/backend_client.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::screen_recorder {
namespace {

// The signing service's answers come fast; the upload itself has no total limit.
constexpr uint64_t kCloudSignSecs = 30;
constexpr uint64_t kCloudRequestSecs = 15;
constexpr int64_t kCloudSecondsPerDay = 86'400;

auto video_cloud_log() { return util::logger("quil::screen_recorder"); }

int64_t cloud_now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(0, secs.count());
}

std::expected<std::string, std::string> signing_base(const VideoCloudServices& services) {
  if (!services.cloud.base_url.empty()) return services.cloud.base_url;
  return worker_url();
}

// A JSON object's string member; "" when missing or not a string.
std::string cloud_string_member(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An open descriptor closed on every way out.
class UploadFd {
 public:
  explicit UploadFd(int fd) : fd_(fd) {}
  UploadFd(const UploadFd&) = delete;
  UploadFd& operator=(const UploadFd&) = delete;
  ~UploadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads the video from disk while it is sent: one buffer of curl's at a
// time, never the whole file. Announces progress at each whole percent.
struct UploadSource {
  int fd = -1;
  uint64_t size = 0;
  uint64_t offset = 0;
  int last_percent = -1;
  std::string meeting_id;
  EventSink* events = nullptr;

  std::optional<size_t> read(char* buffer, size_t max) {
    if (offset >= size) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(max, size - offset));
    ssize_t got;
    do {
      got = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;  // an error, or the file shrank under us
    offset += static_cast<uint64_t>(got);
    announce();
    return static_cast<size_t>(got);
  }

  bool rewind() {
    offset = 0;
    return true;
  }

  void announce() {
    if (events == nullptr || size == 0) return;
    int percent = static_cast<int>(offset * 100 / size);
    if (percent == last_percent) return;
    last_percent = percent;
    events->emit(std::string(kUploadProgressEvent),
                 {{"meeting_id", meeting_id}, {"sent", offset}, {"total", size}, {"percent", percent}});
  }
};

struct SignedPut {
  std::string url;
  std::string key;
};

// Asks for a signed upload URL; the error is the log line's text.
std::expected<SignedPut, std::string> presign_put(const std::string& base, const std::string& token,
                                                  std::string_view meeting_id, uint64_t size) {
  auto request = http::Request::post(base + "/presign-put");
  request.header("Authorization", "Bearer " + token)
      .json(nlohmann::json{{"meeting_id", std::string(meeting_id)}, {"size", size}});
  auto response = http::client(kCloudSignSecs).send(request);
  if (!response) return std::unexpected(fmt::format("upload_video_bg: presign-put request error: {}", response.error().message()));
  if (!response->success()) return std::unexpected(fmt::format("upload_video_bg: presign-put HTTP {}", response->status));
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected(fmt::format("upload_video_bg: presign-put JSON parse error: {}", parsed.error()));
  const nlohmann::json& body = *parsed;
  SignedPut put{cloud_string_member(body, "url"), cloud_string_member(body, "r2_key")};
  if (put.url.empty() || put.key.empty()) return std::unexpected(std::string("upload_video_bg: presign-put returned empty url/key"));
  if (!is_allowed_video_url(put.url)) {
    return std::unexpected(std::string("upload_video_bg: presign-put returned a URL that is not https"));
  }
  return put;
}

// Streams the file to the signed URL: the answer's status, or the transport's error.
std::expected<int, std::string> put_file(const VideoCloudServices& services, const std::string& url,
                                         UploadSource& source) {
  source.rewind();
  auto request = http::Request::put(url);
  request.connect_timeout_secs = services.limits.connect_secs;
  request.idle_timeout_secs = services.limits.idle_secs;
  request.streamed(http::StreamedBody{.size = source.size,
                                      .read = [&source](char* buffer, size_t max) { return source.read(buffer, max); },
                                      .rewind = [&source] { return source.rewind(); }},
                   "video/mp4");
  request.max_reply_bytes = http::kMaxErrorBodyBytes;  // the store answers with nothing we read
  auto response = http::client(0).send(request);
  if (!response) return std::unexpected(response.error().message());
  return response->status;
}

int64_t retention_days(const VideoCloudServices& services) {
  std::optional<int64_t> days = services.retention_days ? services.retention_days() : std::nullopt;
  return std::clamp<int64_t>(days.value_or(kMaxRetentionDays), 1, kMaxRetentionDays);
}

void announce_end(const VideoCloudServices& services, std::string_view meeting_id, std::string_view status) {
  if (services.events == nullptr) return;
  services.events->emit(std::string(kUploadEndedEvent), {{"meeting_id", meeting_id}, {"status", status}});
}

// Logs why the attempt failed and records "failed".
void fail_upload(const VideoCloudServices& services, std::string_view meeting_id, const std::string& why) {
  video_cloud_log()->error("{}", why);
  set_upload_status(services, meeting_id, kUploadFailed);
  announce_end(services, meeting_id, kUploadFailed);
}

std::optional<std::string> read_video_path(const VideoCloudServices& services, std::string_view meeting_id) {
  auto held = services.db->lock();
  if (!held) {
    video_cloud_log()->error("upload_video_bg: DB lock error: {}", held.error().message());
    return std::nullopt;
  }
  auto video = meetings::read_meeting_video(**held, meeting_id);
  if (!video || !*video) {
    video_cloud_log()->error("upload_video_bg: DB query error: {}",
                             video ? std::string("Query returned no rows") : video.error().message());
    return std::nullopt;
  }
  return (*video)->path;
}

// Records the cloud copy; false when the row could not be written.
bool record_uploaded(const VideoCloudServices& services, std::string_view meeting_id, const std::string& key,
                     int64_t expires_at) {
  auto held = services.db->lock();
  if (!held) {
    video_cloud_log()->error("upload_video_bg: DB lock error: {}", held.error().message());
    return false;
  }
  auto done = meetings::record_video_uploaded(**held, meeting_id, key, expires_at);
  if (!done) {
    video_cloud_log()->error("upload_video_bg: DB update error: {}", done.error().message());
    return false;
  }
  return true;
}

// A scan's rows, or none after logging where it failed.
template <class T>
std::vector<T> logged_scan(meetings::VideoScan<T> scan, std::string_view prepare_failed, std::string_view query_failed) {
  if (scan) return std::move(*scan);
  video_cloud_log()->warn("{}{}", scan.error().preparing ? prepare_failed : query_failed, scan.error().error.message());
  return {};
}

// The host part of an http URL as the URL writes it ("[::1]" for IPv6).
std::string_view video_url_host(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

// ---- the video columns ----

std::optional<std::string> upload_status_of(db::Connection& conn, std::string_view meeting_id) {
  auto status = meetings::video_upload_status_of(conn, meeting_id);
  return status ? *status : std::nullopt;
}

int64_t reconcile_stuck_uploading(db::Connection& conn) {
  auto changed = meetings::reset_stuck_video_uploads(conn);
  if (!changed) {
    video_cloud_log()->warn("video-maintenance: stuck-uploading reconcile failed: {}", changed.error().message());
    return 0;
  }
  if (*changed > 0) video_cloud_log()->warn("video-maintenance: reset {} crash-stuck 'uploading' row(s) to 'local'", *changed);
  return *changed;
}

int64_t realign_legacy_video_expiry(db::Connection& conn) {
  auto changed = meetings::realign_legacy_video_expiries(conn);
  if (!changed) {
    video_cloud_log()->warn("video-maintenance: expiry realign failed: {}", changed.error().message());
    return 0;
  }
  if (*changed > 0) {
    video_cloud_log()->info("video-maintenance: realigned {} legacy 730-day expiry stamp(s) to the 365-day lifecycle",
                            *changed);
  }
  return *changed;
}

std::vector<ExpiredVideoRow> collect_expired_video_rows(db::Connection& conn) {
  return logged_scan(meetings::expired_meeting_videos(conn), "video-maintenance: expired-scan prepare failed: ",
                     "video-maintenance: expired-scan query failed: ");
}

std::vector<VideoRow> scan_video_upload_candidates(db::Connection& conn) {
  return logged_scan(meetings::video_upload_candidates(conn), "video-upload-retry: prepare failed: ",
                     "video-upload-retry: query failed: ");
}

std::vector<VideoRow> collect_migratable_video_rows(db::Connection& conn) {
  return logged_scan(meetings::migratable_meeting_videos(conn), "video-migrate: prepare failed: ",
                     "video-migrate: query failed: ");
}

// ---- operations that lock ----

void set_upload_status(const VideoCloudServices& services, std::string_view meeting_id, std::string_view status) {
  if (services.db == nullptr) return;
  auto held = services.db->lock();
  if (!held) {
    video_cloud_log()->error("set_upload_status: DB lock error: {}", held.error().message());
    return;
  }
  (void)meetings::set_video_upload_status(**held, meeting_id, status);
}

void finalize_local_video_after_upload(const VideoCloudServices& services, std::string_view meeting_id) {
  if (services.db == nullptr) return;
  std::optional<std::string> path;
  {
    auto held = services.db->lock();
    if (!held) {
      video_cloud_log()->error("finalize_local_video: DB lock error: {}", held.error().message());
      return;
    }
    auto video = meetings::read_meeting_video(**held, meeting_id);
    if (!video || !*video) return;
    path = (*video)->path;
    const auto& key = (*video)->r2_key;
    const auto& status = (*video)->upload_status;
    if (!path || !key || key->empty() || status != kUploadUploaded) return;
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    if (auto removed = recordings::remove_file(services.folders, *path); !removed) {
      video_cloud_log()->warn("finalize_local_video: remove '{}' failed: {} — keeping video_path", *path,
                              removed.error());
      return;
    }
    video_cloud_log()->info("finalize_local_video: deleted local buffer for {} (cloud copy confirmed)", meeting_id);
  }
  auto held = services.db->lock();
  if (!held) {
    video_cloud_log()->error("finalize_local_video: DB lock error: {}", held.error().message());
    return;
  }
  if (auto done = meetings::clear_video_path(**held, meeting_id); !done) {
    video_cloud_log()->error("finalize_local_video: DB update error: {}", done.error().message());
  }
}

bool video_delete_local_after_upload_enabled(const VideoCloudServices& services) {
  return services.delete_local_after_upload && services.delete_local_after_upload();
}

std::optional<std::string> get_access_token(const VideoCloudServices& services) {
  return services.cloud.access_token ? services.cloud.access_token() : std::nullopt;
}

bool is_allowed_video_url(std::string_view url) {
  auto lower = [](std::string_view s) { return util::ascii_lower(s); };
  if (lower(url.substr(0, 8)) == "https://") return url.size() > 8;
  if (lower(url.substr(0, 7)) != "http://") return false;
  return http::is_loopback_host(video_url_host(url.substr(7)));
}

void upload_video_bg(const VideoCloudServices& services, std::string_view meeting_id) {
  if (services.db == nullptr) return;
  std::optional<std::string> path = read_video_path(services, meeting_id);
  if (!path) {
    video_cloud_log()->warn("upload_video_bg: no DB entry for {}", meeting_id);
    return;
  }
  // Only a file inside the video folder is sent: a row can never make the
  // upload read some other file of the user's.
  auto fd = recordings::open_for_reading(services.folders, *path);
  if (!fd) {
    video_cloud_log()->warn("upload_video_bg: no local video for {}, skipping upload", meeting_id);
    video_cloud_log()->debug("upload_video_bg: {} not opened: {}", *path, fd.error().text());
    return;
  }
  UploadFd file(*fd);
  auto token = get_access_token(services);
  if (!token) {
    video_cloud_log()->warn("upload_video_bg: not signed in, skipping R2 upload");
    return;
  }
  set_upload_status(services, meeting_id, kUploadUploading);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) {
    return fail_upload(services, meeting_id, fmt::format("upload_video_bg: metadata error: {}", std::strerror(errno)));
  }
  auto base = signing_base(services);
  if (!base) return fail_upload(services, meeting_id, "upload_video_bg: presign-put request error: " + base.error());
  UploadSource source{.fd = file.fd(), .size = static_cast<uint64_t>(st.st_size), .meeting_id = std::string(meeting_id),
                      .events = services.events};
  std::string key;
  for (int attempt = 0;; ++attempt) {
    auto put = presign_put(*base, *token, meeting_id, source.size);
    if (!put) return fail_upload(services, meeting_id, put.error());
    auto status = put_file(services, put->url, source);
    if (!status) return fail_upload(services, meeting_id, "upload_video_bg: PUT request error: " + status.error());
    if (*status >= 200 && *status <= 299) {
      key = put->key;
      break;
    }
    // 403: the signature ran out before the bytes reached the store. One
    // new signature; a second refusal is the store's real answer.
    if (*status != 403 || attempt > 0) {
      return fail_upload(services, meeting_id, fmt::format("upload_video_bg: PUT to R2 returned HTTP {}", *status));
    }
    video_cloud_log()->warn("upload_video_bg: signed URL refused for {} (HTTP 403), signing again", meeting_id);
  }
  const int64_t expires_at = cloud_now_secs() + retention_days(services) * kCloudSecondsPerDay;
  if (record_uploaded(services, meeting_id, key, expires_at)) {
    video_cloud_log()->info("upload_video_bg: upload complete → {}", key);
    sync_has_video_to_shared_meeting(services, meeting_id, expires_at);
    announce_end(services, meeting_id, kUploadUploaded);
  }
  if (video_delete_local_after_upload_enabled(services)) {
    finalize_local_video_after_upload(services, meeting_id);
  } else {
    video_cloud_log()->info("upload_video_bg: video_delete_local_after_upload=false — keeping local buffer for {}",
                            meeting_id);
  }
}

void spawn_upload_after_mux(const VideoCloudServices& services, std::string meeting_id) {
  auto task = [services, id = std::move(meeting_id)] { upload_video_bg(services, id); };
  if (services.spawn) {
    services.spawn(std::move(task));
  } else {
    task();
  }
}

void sync_has_video_to_shared_meeting(const VideoCloudServices& services, std::string_view meeting_id,
                                      int64_t expires_at) {
  auto token = get_access_token(services);
  if (!token || !services.backend) return;
  BackendAddress backend = services.backend();
  if (backend.url.empty() || backend.anon_key.empty()) return;
  // The token goes only to an address safe for it (https, or http on a
  // loopback address).
  auto client = http::BackendClient::checked(backend.url, std::move(backend.anon_key), std::move(*token));
  if (!client) {
    video_cloud_log()->warn("[screen-recorder] has_video sync skipped: {}", client.error());
    return;
  }
  nlohmann::json expiry = nullptr;
  if (expires_at >= 0 && expires_at < 253'402'300'800) {  // before the year 10000
    expiry = util::to_rfc3339_seconds(util::SystemTime(std::chrono::seconds(expires_at)));
  }
  auto response = client->send(
      {.method = "PATCH",
       .target = fmt::format("/rest/v1/shared_meetings?id=eq.{}", util::percent_encode(meeting_id)),
       .json_body = util::json_text(nlohmann::json{{"has_video", true}, {"video_expires_at", expiry}}),
       .prefer = "return=minimal",
       .timeout_secs = kCloudRequestSecs});
  if (!response) {
    video_cloud_log()->warn("[screen-recorder] has_video sync request error: {}", response.error().message());
  } else if (!response->success()) {
    video_cloud_log()->warn("[screen-recorder] has_video sync HTTP {}", response->status);
  } else {
    video_cloud_log()->info("[screen-recorder] has_video synced to shared_meetings for {}", meeting_id);
  }
}

CloudCheck cloud_video_object_exists(const VideoCloudServices& services, const std::string& token,
                             std::string_view meeting_id) {
  auto base = signing_base(services);
  if (!base) return {};
  const auto client = http::client(kCloudRequestSecs);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto request = http::Request::get(*base + "/presign-get?meeting_id=" + util::percent_encode(meeting_id));
    request.header("Authorization", "Bearer " + token);
    auto signed_url = client.send(request);
    if (!signed_url) return {};
    if (signed_url->status == 404 || signed_url->status == 410) return {CloudObject::Gone, {}};
    if (!signed_url->success()) return {};
    auto body = util::parse_json(signed_url->body);
    if (!body || !body->is_object() || !body->contains("url") || !(*body)["url"].is_string()) return {};
    std::string url = (*body)["url"].get<std::string>();
    if (!is_allowed_video_url(url)) return {};
    auto probe = http::Request::get(url);
    probe.header("Range", "bytes=0-0");
    probe.max_reply_bytes = 1024;
    auto answer = client.send(probe);
    if (!answer) return {};
    if (answer->success()) return {CloudObject::Exists, std::move(url)};
    if (answer->status == 404 || answer->status == 410) return {CloudObject::Gone, {}};
    if (answer->status != 403) return {};
  }
  return {};
}

std::expected<void, std::string> delete_cloud_video(const VideoCloudServices& services, std::string_view meeting_id) {
  auto token = get_access_token(services);
  if (!token) return std::unexpected(std::string("サインインが必要です"));
  auto base = signing_base(services);
  if (!base) return std::unexpected(base.error());
  auto request = http::Request::del(*base + "/object");
  request.header("Authorization", "Bearer " + *token).json(nlohmann::json{{"meeting_id", std::string(meeting_id)}});
  auto response = http::client(kCloudRequestSecs).send(request);
  if (!response) return std::unexpected(response.error().message());
  if (!response->success() && response->status != 404) return std::unexpected(fmt::format("HTTP {}", response->status));
  return {};
}

}  // namespace quil::screen_recorder
