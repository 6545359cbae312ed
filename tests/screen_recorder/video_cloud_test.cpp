#include "screen_recorder/video_cloud.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/shared_clients.hpp"
#include "screen_recorder/video_cloud_commands.hpp"
#include "screen_recorder/video_cloud_upkeep.hpp"
#include "support/app_data.hpp"
#include "support/fake_http_server.hpp"
#include "support/identity_fake.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/recorded_events.hpp"
#include "support/sql.hpp"
#include "support/video_worker_fake.hpp"

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;
using quil::testing::AppDataDir;
using quil::testing::FakeResponse;
using quil::testing::IdentityFake;
using quil::testing::LogCapture;
using quil::testing::RecordedEvents;
using quil::testing::VideoWorkerFake;
using quil::testing::write_file;

constexpr const char* kVideoMeeting = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";
constexpr int64_t kVideoDay = 86'400;

int64_t video_test_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The n-th test meeting id, a canonical UUID.
std::string video_meeting(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

class VideoCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(quil::testing::open_store(app_.path()));
    identity_.add_user("owner@example.com", "pw-123456");
    token_ = sign_in();
    identity_.server().on("PATCH", "/rest/v1/shared_meetings", FakeResponse{.status = 204, .content_type = ""});
  }

  std::string sign_in() {
    auto request = http::Request::post(identity_.url() + "/auth/v1/token?grant_type=password");
    request.header("apikey", std::string(IdentityFake::kAnonKey))
        .json(nlohmann::json{{"email", "owner@example.com"}, {"password", "pw-123456"}});
    auto response = http::client(10).send(request);
    EXPECT_TRUE(response && response->success());
    return nlohmann::json::parse(response->body).at("access_token").get<std::string>();
  }

  VideoCloudServices services() {
    return VideoCloudServices{
        .db = &*db_,
        .folders = app_.folders(),
        .cloud = {.access_token = [this] { return token_; }, .base_url = worker_.url()},
        .backend = [this] { return BackendAddress{identity_.url() + "/", std::string(IdentityFake::kAnonKey)}; },
        .retention_days = [this] { return retention_; },
        .delete_local_after_upload = [this] { return delete_local_; },
        .limits = limits_,
        .events = &events_};
  }

  // A meeting whose final video (content bytes) lies in the video folder, status "local".
  std::string add_video(const std::string& id, const std::string& content) {
    const std::string path = write_file(app_.video_dir() / (id + ".mp4"), content);
    quil::testing::insert_meeting_row(**db_->lock(), {.id = id, .video_path = path});
    set("video_upload_status = 'local', video_size_bytes = " + std::to_string(content.size()), id);
    return path;
  }

  void set(const std::string& assignments, const std::string& id) {
    quil::testing::exec(**db_->lock(), fmt::format("UPDATE meetings SET {} WHERE id = '{}'", assignments, id));
  }

  std::string column(const std::string& name, const std::string& id) {
    return quil::testing::scalar(**db_->lock(),
                                 fmt::format("SELECT COALESCE(CAST({} AS TEXT), '<null>') FROM meetings WHERE id = '{}'",
                                             name, id));
  }

  size_t signing_requests() {
    return worker_.count("POST /presign-put") + worker_.count("GET /presign-get") + worker_.count("DELETE /object");
  }

  AppDataDir app_;
  std::optional<db::DbState> db_;
  IdentityFake identity_{[] { return video_test_now(); }, 3600};
  VideoWorkerFake worker_{identity_};
  std::optional<std::string> token_;
  std::optional<int64_t> retention_ = 30;
  bool delete_local_ = false;
  UploadLimits limits_;
  RecordedEvents events_;
};

// ---- upload ----

TEST_F(VideoCloudTest, AnUploadStoresTheVideoAndRecordsItsCloudCopy) {
  const std::string content(300'000, 'v');
  add_video(kVideoMeeting, content);
  const int64_t before = video_test_now();
  upload_video_bg(services(), kVideoMeeting);

  EXPECT_EQ(column("video_upload_status", kVideoMeeting), "uploaded");
  EXPECT_EQ(column("r2_video_key", kVideoMeeting), VideoWorkerFake::key_of(kVideoMeeting));
  const int64_t expires = std::stoll(column("video_expires_at", kVideoMeeting));
  EXPECT_GE(expires, before + 30 * kVideoDay);
  EXPECT_LE(expires, video_test_now() + 30 * kVideoDay);
  auto stored = worker_.object(kVideoMeeting);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, content);
  EXPECT_EQ(stored->content_type, "video/mp4");
  EXPECT_EQ(worker_.store_requests_with_authorization(), 0u);  // the session token stays with the service
  EXPECT_TRUE(fs::exists(app_.video_dir() / (std::string(kVideoMeeting) + ".mp4")));  // kept: the setting is off

  auto events = events_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[events.size() - 2].find(R"("percent":100)"), std::string::npos) << events[events.size() - 2];
  EXPECT_EQ(events.back(), fmt::format(R"(video://upload-ended {{"meeting_id":"{}","status":"uploaded"}})", kVideoMeeting));

  // Team members learn that the shared meeting has a video.
  auto patches = identity_.server().requests();
  auto patch = std::find_if(patches.begin(), patches.end(), [](const auto& r) { return r.method == "PATCH"; });
  ASSERT_NE(patch, patches.end());
  EXPECT_EQ(patch->target, fmt::format("/rest/v1/shared_meetings?id=eq.{}", kVideoMeeting));
  EXPECT_EQ(patch->header("Prefer"), "return=minimal");
  EXPECT_EQ(patch->header("apikey"), std::string(IdentityFake::kAnonKey));
  auto body = nlohmann::json::parse(patch->body);
  EXPECT_EQ(body["has_video"], true);
  EXPECT_TRUE(body["video_expires_at"].get<std::string>().ends_with("+00:00"));
}

// The session token never goes to a backend address that is plain http
// away from this machine: the row is simply not told, and the log says why.
TEST_F(VideoCloudTest, TheSharedRowIsNotToldOverAnAddressUnsafeForTheToken) {
  add_video(kVideoMeeting, "v");
  VideoCloudServices unsafe = services();
  unsafe.backend = [] { return BackendAddress{"http://192.0.2.10/", std::string(IdentityFake::kAnonKey)}; };
  LogCapture log;
  sync_has_video_to_shared_meeting(unsafe, kVideoMeeting, video_test_now() + kVideoDay);
  EXPECT_TRUE(log.contains("has_video sync skipped")) << log.text();
  EXPECT_FALSE(log.contains("has_video sync request error")) << log.text();
  EXPECT_FALSE(log.contains(*token_));
}

TEST_F(VideoCloudTest, TheRetentionSettingIsKeptBetweenOneDayAndOneYear) {
  struct Case {
    std::optional<int64_t> setting;
    int64_t days;
  };
  const Case cases[] = {{0, 1}, {-5, 1}, {90, 90}, {1000, 365}, {std::nullopt, 365}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = video_meeting(++n);
    add_video(id, "video");
    retention_ = c.setting;
    const int64_t before = video_test_now();
    upload_video_bg(services(), id);
    const int64_t expires = std::stoll(column("video_expires_at", id));
    EXPECT_GE(expires, before + c.days * kVideoDay) << n;
    EXPECT_LE(expires, video_test_now() + c.days * kVideoDay) << n;
  }
}

TEST_F(VideoCloudTest, WithoutARowAFileInTheVideoFolderOrASessionNothingIsSent) {
  // No path on the row.
  quil::testing::insert_meeting_row(**db_->lock(), {.id = video_meeting(1)});
  // The file was removed outside the application.
  add_video(video_meeting(2), "v");
  fs::remove(app_.video_dir() / (video_meeting(2) + ".mp4"));
  // A row pointing at a file outside the video folder is never read.
  const std::string outside = write_file(app_.path() / "private.txt", "not a video");
  quil::testing::insert_meeting_row(**db_->lock(), {.id = video_meeting(3), .video_path = outside});
  set("video_upload_status = 'local'", video_meeting(3));
  LogCapture log;
  for (int n = 1; n <= 3; ++n) upload_video_bg(services(), video_meeting(n));
  upload_video_bg(services(), video_meeting(99));  // no such meeting
  // Signed out: a failed upload stays failed for the retry.
  add_video(video_meeting(4), "v");
  set("video_upload_status = 'failed'", video_meeting(4));
  token_.reset();
  upload_video_bg(services(), video_meeting(4));

  EXPECT_EQ(signing_requests(), 0u);
  EXPECT_EQ(column("video_upload_status", video_meeting(3)), "local");
  EXPECT_EQ(column("video_upload_status", video_meeting(4)), "failed");
  for (const std::string& line : {"warning upload_video_bg: no DB entry for " + video_meeting(1),
                                  "warning upload_video_bg: no local video for " + video_meeting(2) + ", skipping upload",
                                  "warning upload_video_bg: no local video for " + video_meeting(3) + ", skipping upload",
                                  std::string("error upload_video_bg: DB query error: Query returned no rows"),
                                  std::string("warning upload_video_bg: not signed in, skipping R2 upload")}) {
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
  }
}

TEST_F(VideoCloudTest, AnUploadTargetThatIsNotHttpsIsRefused) {
  int n = 0;
  for (const char* target : {"http://198.51.100.7/store/x", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    const std::string id = video_meeting(++n);
    add_video(id, "video bytes");
    worker_.answer_put_url(target);
    LogCapture log;
    upload_video_bg(services(), id);
    EXPECT_EQ(column("video_upload_status", id), "failed") << target;
    EXPECT_EQ(column("r2_video_key", id), "<null>") << target;
    EXPECT_TRUE(log.contains("presign-put returned a URL that is not https")) << target;
  }
  EXPECT_EQ(worker_.count("PUT /store"), 0u);
  EXPECT_TRUE(is_allowed_video_url("https://bucket.example.com/v?sig=1"));
  EXPECT_TRUE(is_allowed_video_url("http://[::1]:8080/v"));
  EXPECT_FALSE(is_allowed_video_url("http://127.0.0.1.evil.example/v"));
  EXPECT_FALSE(is_allowed_video_url("http://localhost@198.51.100.7/v"));
}

TEST_F(VideoCloudTest, AnUnusableSigningAnswerFailsTheUploadAndLogsWhy) {
  struct Case {
    FakeResponse answer;
    std::string logged;  // the beginning of the error line
  } cases[] = {
      {{.status = 500, .body = "{}"}, "error upload_video_bg: presign-put HTTP 500"},
      {{.body = "not json"}, "error upload_video_bg: presign-put JSON parse error: parse error at line 1"},
      // Nesting that would run the parser's recursion off the stack.
      {{.body = std::string(100'000, '[')}, "error upload_video_bg: presign-put JSON parse error: JSON nested deeper than"},
      {{.body = R"({"url":"https://store.example/v"})"}, "error upload_video_bg: presign-put returned empty url/key"},
      {{.body = R"({"url":7,"r2_key":"k"})"}, "error upload_video_bg: presign-put returned empty url/key"},
  };
  int n = 0;
  for (const Case& c : cases) {
    quil::testing::FakeHttpServer service;
    service.on("POST", "/presign-put", c.answer);
    VideoCloudServices with_service = services();
    with_service.cloud.base_url = service.url();
    const std::string id = video_meeting(++n);
    add_video(id, "video");
    LogCapture log;
    upload_video_bg(with_service, id);
    EXPECT_EQ(column("video_upload_status", id), "failed") << c.logged;
    EXPECT_EQ(column("r2_video_key", id), "<null>") << c.logged;
    const auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(c.logged); }))
        << c.logged << "\n" << log.text();
  }
}

long video_test_peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

long video_test_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(VideoCloudTest, A200MegabyteVideoIsStreamedFromDiskWithFlatMemory) {
  constexpr size_t kSize = size_t{200} << 20;
  const fs::path path = app_.video_dir() / (std::string(kVideoMeeting) + ".mp4");
  {
    std::string block(size_t{1} << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xff);
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0; written < kSize; written += block.size()) out.write(block.data(), block.size());
  }
  quil::testing::insert_meeting_row(**db_->lock(), {.id = kVideoMeeting, .video_path = path.string()});
  set("video_upload_status = 'local'", kVideoMeeting);

  std::ofstream("/proc/self/clear_refs") << "5";  // peak := now
  const long before = video_test_rss();
  upload_video_bg(services(), kVideoMeeting);
  const long growth = video_test_peak_rss() - before;

  EXPECT_EQ(column("video_upload_status", kVideoMeeting), "uploaded");
  auto stored = worker_.object(kVideoMeeting);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size, kSize);
  EXPECT_LT(growth, 16L << 20) << "memory grew by " << growth / 1024 << " KiB";
  std::printf("200 MB upload: peak memory growth %ld KiB\n", growth / 1024);
}

TEST_F(VideoCloudTest, AThrottledUploadPastThirtySecondsFinishes) {
  // About 34 seconds at 1 MB/s: longer than any total limit of 30 s, while
  // bytes keep moving all the time.
  constexpr size_t kSize = size_t{34} << 20;
  add_video(kVideoMeeting, std::string(kSize, 'm'));
  worker_.throttle_uploads(1 << 20);
  const auto started = std::chrono::steady_clock::now();
  upload_video_bg(services(), kVideoMeeting);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(column("video_upload_status", kVideoMeeting), "uploaded");
  ASSERT_TRUE(worker_.object(kVideoMeeting));
  EXPECT_EQ(worker_.object(kVideoMeeting)->size, kSize);
  EXPECT_GT(took, std::chrono::seconds(30));
}

TEST_F(VideoCloudTest, AnUploadThatStopsMovingFailsAtTheIdleLimit) {
  add_video(kVideoMeeting, std::string(100'000, 'x'));
  worker_.stall_uploads(true);
  limits_.idle_secs = 1;
  const auto started = std::chrono::steady_clock::now();
  LogCapture log;
  upload_video_bg(services(), kVideoMeeting);

  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(column("video_upload_status", kVideoMeeting), "failed");
  EXPECT_EQ(column("r2_video_key", kVideoMeeting), "<null>");
  EXPECT_TRUE(log.contains("upload_video_bg: PUT request error:")) << log.text();
}

TEST_F(VideoCloudTest, AnUploadUrlThatExpiredIsSignedAgain) {
  add_video(kVideoMeeting, "video bytes");
  worker_.expire_next_urls(1);
  upload_video_bg(services(), kVideoMeeting);

  EXPECT_EQ(column("video_upload_status", kVideoMeeting), "uploaded");
  EXPECT_EQ(worker_.count("POST /presign-put"), 2u);
  EXPECT_EQ(worker_.count("PUT /store"), 2u);
  EXPECT_EQ(worker_.object(kVideoMeeting)->bytes, "video bytes");
}

TEST_F(VideoCloudTest, AStoreThatKeepsRefusingTheSignatureFailsTheUpload) {
  add_video(kVideoMeeting, "video bytes");
  worker_.spoil_signatures(true);
  LogCapture log;
  upload_video_bg(services(), kVideoMeeting);

  EXPECT_EQ(column("video_upload_status", kVideoMeeting), "failed");
  EXPECT_EQ(column("r2_video_key", kVideoMeeting), "<null>");
  EXPECT_EQ(column("video_expires_at", kVideoMeeting), "<null>");
  EXPECT_EQ(worker_.count("POST /presign-put"), 2u);  // one new signature, no more
  EXPECT_FALSE(worker_.object(kVideoMeeting));
  EXPECT_TRUE(log.has("error upload_video_bg: PUT to R2 returned HTTP 403")) << log.text();
}

TEST_F(VideoCloudTest, TheLocalCopyGoesAfterAConfirmedUploadOnlyWhenTheSettingSaysSo) {
  delete_local_ = true;
  const std::string path = add_video(kVideoMeeting, "video bytes");
  upload_video_bg(services(), kVideoMeeting);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(column("video_path", kVideoMeeting), "<null>");
  EXPECT_EQ(column("video_upload_status", kVideoMeeting), "uploaded");

  // A failed upload keeps it whatever the setting.
  const std::string kept = add_video(video_meeting(2), "v");
  worker_.spoil_signatures(true);
  upload_video_bg(services(), video_meeting(2));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(column("video_path", video_meeting(2)), kept);
}

// ---- playing, deleting, moving to the cloud ----

TEST_F(VideoCloudTest, TheLocalFilePlaysFirstThenTheCloudCopy) {
  const std::string path = add_video(kVideoMeeting, "local video");
  set(fmt::format("r2_video_key = 'k', video_expires_at = {}, video_duration_sec = 42", video_test_now() - 10), kVideoMeeting);
  auto local = get_video_info(services(), kVideoMeeting);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->location, "local");
  EXPECT_EQ((*local)->src, path);
  EXPECT_EQ((*local)->duration_sec, 42u);
  EXPECT_EQ(signing_requests(), 0u);

  // Cloud only: a signed URL from which the object reads.
  upload_video_bg(services(), kVideoMeeting);
  fs::remove(path);
  auto cloud = get_video_info(services(), kVideoMeeting);
  ASSERT_TRUE(cloud && *cloud);
  EXPECT_EQ((*cloud)->location, "cloud");
  EXPECT_EQ((*cloud)->upload_status, "uploaded");
  auto read = http::client(10).send(http::Request::get((*cloud)->src));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "local video");
  EXPECT_EQ(get_video_state(services(), kVideoMeeting)->state, "cloud");

  // Unknown meetings answer null; an id is never a path.
  EXPECT_FALSE(*get_video_info(services(), video_meeting(77)));
  EXPECT_FALSE(*get_video_info(services(), "../../etc/passwd"));
}

TEST_F(VideoCloudTest, AnExpiredCloudCopyAnswersNullWithoutAnyRequest) {
  quil::testing::insert_meeting_row(**db_->lock(), {.id = kVideoMeeting, .r2_video_key = "k"});
  set(fmt::format("video_upload_status = 'uploaded', video_expires_at = '{}'", video_test_now()), kVideoMeeting);  // text, due now
  EXPECT_FALSE(*get_video_info(services(), kVideoMeeting));
  EXPECT_EQ(signing_requests(), 0u);
  EXPECT_EQ(get_video_state(services(), kVideoMeeting)->state, "expired");
}

TEST_F(VideoCloudTest, OpeningAMeetingWhoseCloudObjectDoesNotAnswerChangesNothing) {
  const std::string path = add_video(kVideoMeeting, "video");
  upload_video_bg(services(), kVideoMeeting);
  fs::remove(path);
  const std::string expiry = column("video_expires_at", kVideoMeeting);
  worker_.remove_object(kVideoMeeting);

  EXPECT_FALSE(*get_video_info(services(), kVideoMeeting));
  EXPECT_EQ(column("video_expires_at", kVideoMeeting), expiry);
  EXPECT_EQ(get_video_state(services(), kVideoMeeting)->state, "cloud");
  // Nor does the next start's sweep take the record away.
  startup_video_maintenance(services());
  EXPECT_EQ(column("r2_video_key", kVideoMeeting), VideoWorkerFake::key_of(kVideoMeeting));
  EXPECT_EQ(column("video_expires_at", kVideoMeeting), expiry);

  // Once the service answers again, the page plays it.
  worker_.put_object(kVideoMeeting, "video");
  auto info = get_video_info(services(), kVideoMeeting);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->location, "cloud");
}

TEST_F(VideoCloudTest, AFileOutsideTheRecordingsFoldersIsNeitherPlayedNorRemoved) {
  const std::string outside = write_file(app_.path() / "talk.mp4", "someone else's video");
  quil::testing::insert_meeting_row(**db_->lock(), {.id = kVideoMeeting, .video_path = outside});
  set("video_upload_status = 'local', video_duration_sec = 12", kVideoMeeting);

  EXPECT_FALSE(*get_video_info(services(), kVideoMeeting));
  EXPECT_EQ(signing_requests(), 0u);

  LogCapture log;
  ASSERT_TRUE(delete_video(services(), kVideoMeeting));
  EXPECT_TRUE(fs::exists(outside));
  for (const char* name : {"video_path", "video_duration_sec", "video_upload_status"}) {
    EXPECT_EQ(column(name, kVideoMeeting), "<null>") << name;
  }
  EXPECT_TRUE(log.has(fmt::format(
      "warning delete video: {} left in place: outside the recordings folders; only the record of it is cleared", outside)))
      << log.text();
  EXPECT_EQ(get_video_state(services(), kVideoMeeting)->state, "none");
}

TEST_F(VideoCloudTest, AnExpiredReadUrlIsSignedAgain) {
  const std::string path = add_video(kVideoMeeting, "video");
  upload_video_bg(services(), kVideoMeeting);
  fs::remove(path);
  worker_.expire_next_urls(1);
  auto info = get_video_info(services(), kVideoMeeting);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->location, "cloud");
  EXPECT_EQ(worker_.count("GET /presign-get"), 2u);

  // A store that refuses every signature is no proof the object is gone.
  worker_.spoil_signatures(true);
  EXPECT_FALSE(*get_video_info(services(), kVideoMeeting));
  EXPECT_EQ(get_video_state(services(), kVideoMeeting)->state, "cloud");
}

TEST_F(VideoCloudTest, DeletingAVideoRemovesTheFileAndTheCloudCopyBeforeTheRecord) {
  const std::string path = add_video(kVideoMeeting, "video");
  upload_video_bg(services(), kVideoMeeting);
  ASSERT_TRUE(delete_video(services(), kVideoMeeting));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(worker_.object(kVideoMeeting));
  for (const char* name : {"video_path", "video_duration_sec", "video_size_bytes", "video_upload_status",
                           "r2_video_key", "video_expires_at"}) {
    EXPECT_EQ(column(name, kVideoMeeting), "<null>") << name;
  }
}

TEST_F(VideoCloudTest, ADeleteThatCannotRemoveTheFileKeepsTheRecord) {
  // The row names a link in the video folder: it is never followed, so the removal fails.
  const std::string target = write_file(app_.path() / "elsewhere.mp4", "video");
  const fs::path link = app_.video_dir() / (std::string(kVideoMeeting) + ".mp4");
  fs::create_symlink(target, link);
  quil::testing::insert_meeting_row(**db_->lock(), {.id = kVideoMeeting, .video_path = link.string(), .r2_video_key = "k"});
  worker_.put_object(kVideoMeeting, "cloud video");

  auto deleted = delete_video(services(), kVideoMeeting);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().text().starts_with("delete video: ")) << deleted.error();
  EXPECT_EQ(column("video_path", kVideoMeeting), link.string());
  EXPECT_EQ(column("r2_video_key", kVideoMeeting), "k");
  EXPECT_TRUE(worker_.object(kVideoMeeting));  // the cloud copy is kept with the record
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(VideoCloudTest, ADeleteWhoseCloudCopyCannotGoKeepsTheRecordForAnotherTry) {
  const std::string path = add_video(kVideoMeeting, "video");
  upload_video_bg(services(), kVideoMeeting);
  token_.reset();
  auto deleted = delete_video(services(), kVideoMeeting);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(column("r2_video_key", kVideoMeeting), VideoWorkerFake::key_of(kVideoMeeting));
  EXPECT_TRUE(worker_.object(kVideoMeeting));

  token_ = sign_in();
  ASSERT_TRUE(delete_video(services(), kVideoMeeting));  // the file is gone already; the cloud copy goes now
  EXPECT_FALSE(worker_.object(kVideoMeeting));
  EXPECT_EQ(column("r2_video_key", kVideoMeeting), "<null>");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(VideoCloudTest, MigrationKeepsConfirmedVideosInTheCloudOnly) {
  for (int n = 1; n <= 3; ++n) {
    add_video(video_meeting(n), "video " + std::to_string(n));
    upload_video_bg(services(), video_meeting(n));
  }
  worker_.remove_object(video_meeting(2));                   // gone on the server
  fs::remove(app_.video_dir() / (video_meeting(3) + ".mp4"));  // already removed here
  const size_t reads_before = worker_.count("GET /store");

  auto report = migrate_local_videos_to_cloud(services());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->migrated, 2u);
  EXPECT_EQ(report->failed, 1u);
  EXPECT_EQ(report->remaining, 0u);
  EXPECT_EQ(column("video_path", video_meeting(1)), "<null>");
  EXPECT_FALSE(fs::exists(app_.video_dir() / (video_meeting(1) + ".mp4")));
  // The lost copy is uploaded again from the local file.
  EXPECT_TRUE(fs::exists(app_.video_dir() / (video_meeting(2) + ".mp4")));
  EXPECT_EQ(column("video_upload_status", video_meeting(2)), "local");
  EXPECT_EQ(column("r2_video_key", video_meeting(2)), "<null>");
  EXPECT_EQ(worker_.count("GET /store"), reads_before + 1);  // meeting 3 needed no request

  token_.reset();
  const auto unsigned_in = migrate_local_videos_to_cloud(services());
  EXPECT_EQ(unsigned_in.error().text(), kMigrateNeedsSignIn);
  EXPECT_EQ(unsigned_in.error().kind, ErrorKind::NotPermitted);
}

TEST_F(VideoCloudTest, EachMigrationHandlesTenMeetingsAndCountsTheRest) {
  for (int n = 1; n <= 25; ++n) {
    add_video(video_meeting(n), "v");
    set("video_upload_status = 'uploaded', r2_video_key = 'k'", video_meeting(n));
    worker_.put_object(video_meeting(n), "v");
  }
  auto first = migrate_local_videos_to_cloud(services());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->migrated, 10u);
  EXPECT_EQ(first->remaining, 15u);
  EXPECT_EQ(migrate_local_videos_to_cloud(services())->remaining, 5u);
}

// ---- upkeep ----

TEST_F(VideoCloudTest, StartUpRepairsInterruptedUploadsLegacyExpiriesAndExpiredCopies) {
  quil::testing::insert_meeting_row(**db_->lock(), {.id = video_meeting(1)});
  set("video_upload_status = 'uploading'", video_meeting(1));  // cut off, no key
  quil::testing::insert_meeting_row(**db_->lock(), {.id = video_meeting(2), .r2_video_key = "k2"});
  set(fmt::format("video_upload_status = 'uploading', video_expires_at = {}", video_test_now() + 10 * kVideoDay), video_meeting(2));
  quil::testing::insert_meeting_row(**db_->lock(), {.id = video_meeting(3), .r2_video_key = "k3"});
  set(fmt::format("video_expires_at = {}", video_test_now() + 400 * kVideoDay), video_meeting(3));
  quil::testing::insert_meeting_row(**db_->lock(), {.id = video_meeting(4), .r2_video_key = "k4"});
  set(fmt::format("video_expires_at = {}", video_test_now() + 365 * kVideoDay + 1800), video_meeting(4));
  add_video(video_meeting(5), "kept locally");  // expired, file still here
  set(fmt::format("r2_video_key = 'k5', video_upload_status = 'uploaded', video_expires_at = {}", video_test_now() - 5),
      video_meeting(5));
  worker_.put_object(video_meeting(5), "cloud");
  quil::testing::insert_meeting_row(**db_->lock(), {.id = video_meeting(6), .r2_video_key = "k6", .deleted_at = "2020-01-01"});
  set(fmt::format("video_upload_status = 'uploaded', video_size_bytes = 9, video_expires_at = {}", video_test_now() - 5),
      video_meeting(6));  // trashed and cloud only

  LogCapture log;
  const int64_t now = video_test_now();
  startup_video_maintenance(services());

  EXPECT_EQ(column("video_upload_status", video_meeting(1)), "local");
  EXPECT_EQ(column("video_upload_status", video_meeting(2)), "uploading");
  EXPECT_NEAR(std::stoll(column("video_expires_at", video_meeting(3))), now + 35 * kVideoDay, 5);
  EXPECT_NEAR(std::stoll(column("video_expires_at", video_meeting(4))), now + 365 * kVideoDay + 1800, 5);
  EXPECT_EQ(column("r2_video_key", video_meeting(5)), "<null>");
  EXPECT_EQ(column("video_upload_status", video_meeting(5)), "uploaded");
  EXPECT_NE(column("video_path", video_meeting(5)), "<null>");
  EXPECT_FALSE(worker_.object(video_meeting(5)));
  for (const char* name : {"video_path", "video_size_bytes", "video_upload_status", "r2_video_key", "video_expires_at"}) {
    EXPECT_EQ(column(name, video_meeting(6)), "<null>") << name;
  }
  EXPECT_TRUE(log.has("warning video-maintenance: reset 1 crash-stuck 'uploading' row(s) to 'local'")) << log.text();
  EXPECT_TRUE(log.has("info video-maintenance: sweeping 2 expired video row(s)")) << log.text();
}

TEST_F(VideoCloudTest, EachRetryPassUploadsFiveAndLetsAFailingVideoSitOutOnePass) {
  for (int n = 1; n <= 7; ++n) add_video(video_meeting(n), "video " + std::to_string(n));
  fs::remove(app_.video_dir() / (video_meeting(2) + ".mp4"));  // deleted outside the application
  std::vector<std::chrono::milliseconds> pauses;
  VideoUploadRetry retry(services(), [&](std::chrono::milliseconds d) { pauses.push_back(d); });

  token_.reset();
  retry.run_pass();
  EXPECT_EQ(signing_requests(), 0u);

  token_ = sign_in();
  worker_.answer_put_url("http://198.51.100.7/refused");  // every upload of this pass fails
  retry.run_pass();
  EXPECT_EQ(worker_.count("POST /presign-put"), 5u);
  EXPECT_EQ(pauses.size(), 4u);
  const std::set<std::string> first_five = {video_meeting(1), video_meeting(3), video_meeting(4), video_meeting(5), video_meeting(6)};
  EXPECT_EQ(retry.skipped(), first_five);

  worker_.answer_put_url("");
  retry.run_pass();  // the five sit out: only meeting 7
  EXPECT_EQ(column("video_upload_status", video_meeting(7)), "uploaded");
  EXPECT_EQ(column("video_upload_status", video_meeting(1)), "failed");
  EXPECT_TRUE(retry.skipped().empty());

  retry.run_pass();  // their turn again
  for (const auto& id : first_five) EXPECT_EQ(column("video_upload_status", id), "uploaded") << id;
  EXPECT_EQ(column("video_upload_status", video_meeting(2)), "local");  // never tried without its file
}

TEST_F(VideoCloudTest, RetryPassesKeepATenMinuteBeatAndCatchUpAfterASlowPass) {
  using std::chrono::seconds;
  std::chrono::steady_clock::time_point clock{};
  std::vector<seconds> delays;
  std::function<void()> armed;
  auto after = [&](seconds delay, std::function<void()> pass) {
    delays.push_back(delay);
    armed = std::move(pass);
  };
  auto fire = [&](seconds late) {
    clock += late;
    auto pass = std::move(armed);
    pass();
  };
  token_.reset();  // each pass only logs
  schedule_video_upload_retry(std::make_shared<VideoUploadRetry>(services()), after, [&] { return clock; });
  fire(seconds(600 + 1500));  // the pass due at 10 minutes ends at 35: the beats of 20 and 30 are due
  fire(seconds(0));
  fire(seconds(0));
  fire(seconds(300));  // the beat of 40 minutes, on time
  EXPECT_EQ(delays, (std::vector<seconds>{seconds(600), seconds(0), seconds(0), seconds(300), seconds(600)}));
}

TEST_F(VideoCloudTest, TheRetryStartsOncePerProcess) {
  std::vector<std::chrono::seconds> scheduled;
  auto after = [&](std::chrono::seconds delay, std::function<void()>) { scheduled.push_back(delay); };
  auto retry = std::make_shared<VideoUploadRetry>(services());
  (void)spawn_video_upload_retry_task(retry, after);  // an earlier test may have started it already
  LogCapture log;
  EXPECT_FALSE(spawn_video_upload_retry_task(retry, after));
  EXPECT_TRUE(log.has("info video-upload-retry: already running, skipping duplicate spawn"));
  EXPECT_LE(scheduled.size(), 1u);
  for (auto delay : scheduled) EXPECT_EQ(delay, std::chrono::seconds(600));
}

}  // namespace
}  // namespace quil::screen_recorder
