// Google Drive and Sheets against the loopback Google (tests/support/
// google_fake): the browser sign-in through the loopback listener (PKCE
// and state checked by the fake), the folder choice, the meeting document
// as a multipart/related upload the fake reads part by part, the token
// refreshed only when its stored expiry is near, and the Sheets calls'
// one refresh-and-repeat after a 401.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/store.hpp"
#include "db/preference_rows.hpp"
#include "http/client.hpp"
#include "http/oauth_loopback.hpp"
#include "http/shared_clients.hpp"
#include "integrations/gdrive_commands.hpp"
#include "integrations/gdrive_module.hpp"
#include "integrations/google_sheets.hpp"
#include "meetings/meeting_trash.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meeting_failures.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/app_data.hpp"
#include "support/follow_up_lane.hpp"
#include "support/google_fake.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "meetings/meetings.hpp"
#include "support/temp_dir.hpp"

namespace quil::integrations {
namespace {

using quil::testing::GoogleFake;

constexpr int64_t kDriveTestNow = 1'750'000'000;

// How the stand-in browser reaches the application's listener.
enum class DriveBrowserMode {
  Plain,          // one write, as a browser does
  Split,          // the request head in two writes
  SilentFirst,    // a connection that says nothing is open first (a speculative one)
  ChangedCode,    // the code is replaced by one Google never issued
};

int drive_test_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string drive_test_read_all(int fd) {
  std::string reply;
  char buffer[4096];
  for (int idle = 0; idle < 600;) {  // up to a minute without a byte
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      ++idle;
      continue;
    }
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

// Loads the consent page (the fake answers with its redirect), then sends
// the redirect to the listener as the mode says. The listener's whole answer.
std::string drive_test_browser(const std::string& consent_url, DriveBrowserMode mode) {
  auto consent = http::Request::get(consent_url);
  consent.follow_redirects = false;
  auto reply = http::client(30).send(consent);
  if (!reply) return "consent failed: " + reply.error().message();
  std::string location = reply->header("Location").value_or("");
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!location.starts_with(kPrefix)) return "no loopback redirect: " + location;
  const size_t slash = location.find('/', kPrefix.size());
  const int port = std::stoi(location.substr(kPrefix.size(), slash - kPrefix.size()));
  std::string target = location.substr(slash);
  if (mode == DriveBrowserMode::ChangedCode) {
    const size_t code = target.find("code=");
    const size_t end = target.find('&', code);
    target = target.substr(0, code) + "code=4%2Fnever-issued" + target.substr(end);
  }
  int silent = mode == DriveBrowserMode::SilentFirst ? drive_test_connect(port) : -1;
  int fd = drive_test_connect(port);
  if (fd < 0) return "listener not reachable";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (mode == DriveBrowserMode::Split) {
    const size_t half = request.size() / 2;
    ::send(fd, request.data(), half, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(fd, request.data() + half, request.size() - half, MSG_NOSIGNAL);
  } else {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::string answer = drive_test_read_all(fd);
  ::close(fd);
  if (silent >= 0) ::close(silent);
  return answer;
}

TEST(GDriveDocContent, EachSectionIsWrittenOnlyWhenItHasSomething) {
  meetings::MeetingNotes bare;
  meetings::MeetingNotes numbers;
  numbers.key_numbers = {{.metric = std::nullopt, .value = "3件", .context = "新規"},
                         {.metric = "売上", .value = "1.2億", .context = "前年比"}};
  numbers.risks = {"納期"};
  meetings::MeetingNotes plain_items;
  plain_items.decisions = {{.content = "延期する"}};
  plain_items.action_items = {{.task = "連絡する", .status = "completed"}};
  struct Case {
    const char* name;
    const meetings::MeetingNotes& notes;
    const char* transcript;
    const char* text;
  };
  const Case cases[] = {
      {"nothing but the heading line", bare, "", "会議 — 2025-06-01\n"},
      {"risks and key numbers, a missing metric named", numbers, "",
       "会議 — 2025-06-01\n\n■ リスク\n• 納期\n\n■ 数字・指標\n• 指標: 3件 (新規)\n• 売上: 1.2億 (前年比)\n"},
      {"no owner, no deadline, a done item", plain_items, "a",
       "会議 — 2025-06-01\n\n■ 決定事項\n• 延期する\n\n■ アクションアイテム\n✅ 連絡する\n\n■ 文字起こし\na"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_doc_content("会議", "2025-06-01", c.notes, c.transcript), c.text) << c.name;
  }
}

class GDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("GOOGLE_CLIENT_ID");
    env_.unset("GOOGLE_CLIENT_SECRET");
    ASSERT_TRUE(keys_.set_key("google_calendar_client_id", "drive-client.apps.googleusercontent.com").has_value());
    ASSERT_TRUE(keys_.set_key("google_calendar_client_secret", "drive-secret").has_value());
    services_.endpoints = {fake_.url(), fake_.url(), fake_.url()};
    services_.sheets = fake_.url();
    services_.drive_web = "https://drive.example.test";
    services_.now = [this] { return now_; };
    services_.callback_wait_ms = 60'000;
    auto conn = quil::testing::open_store(data_.path());
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "週次定例", .date = "2025-06-01"});
    quil::testing::exec(conn,
                        "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n1', 'm1', 't', '', "
                        "'{\"summary\":\"要約です\",\"decisions\":[{\"content\":\"来週リリースする\",\"owner\":\"佐藤\"}],"
                        "\"action_items\":[{\"task\":\"見積書を送る\",\"owner\":\"田中\",\"deadline\":\"2025-06-08\","
                        "\"status\":\"Completed\"}]}')");
    state_.emplace(std::move(conn));
  }

  void add_segments(std::string_view values_sql) {
    auto held = state_->lock();
    quil::testing::exec(**held,
                        "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES " +
                            std::string(values_sql));
  }

  // The whole sign-in as a user goes through it; the listener's answer.
  std::string connect(DriveBrowserMode mode = DriveBrowserMode::Plain) {
    auto url = cmd::gdrive_connect(*state_, keys_, services_, sign_ins_);
    if (!url) return "connect failed: " + url.error().text();
    std::string answer = drive_test_browser(url->get<std::string>(), mode);
    sign_ins_.join();
    return answer;
  }

  OrderedJson status() {
    auto s = cmd::gdrive_status(*state_, keys_);
    EXPECT_TRUE(s.has_value());
    return s.value_or(OrderedJson());
  }
  std::optional<std::string> row(std::string_view key) {
    auto held = state_->lock();
    auto r = db::read_row(**held, key);
    return r ? *r : std::nullopt;
  }
  void put_row(std::string_view key, std::string_view value) {
    auto held = state_->lock();
    ASSERT_TRUE(db::upsert_row(**held, key, value).has_value());
  }

  GoogleFake fake_;
  quil::testing::TempDir home_;
  quil::testing::AppDataDir data_;
  quil::testing::ScopedEnv env_;
  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
  security::KeyManager keys_{store_, cache_};
  std::optional<db::DbState> state_;
  DriveServices services_;
  int64_t now_ = kDriveTestNow;
  DriveSignIns sign_ins_;
};

TEST_F(GDriveTest, SignInThroughTheLoopbackListener) {
  struct Case {
    const char* name;
    DriveBrowserMode mode;
    std::optional<std::string> denial;
    bool connects;
    const char* status_line;
  };
  const Case cases[] = {
      {"plain", DriveBrowserMode::Plain, std::nullopt, true, "HTTP/1.1 200 OK"},
      {"split request", DriveBrowserMode::Split, std::nullopt, true, "HTTP/1.1 200 OK"},
      {"silent connection first", DriveBrowserMode::SilentFirst, std::nullopt, true, "HTTP/1.1 200 OK"},
      {"consent refused", DriveBrowserMode::Plain, "access_denied", false, "HTTP/1.1 400 Bad Request"},
      {"exchange refused", DriveBrowserMode::ChangedCode, std::nullopt, false, "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cmd::gdrive_disconnect(*state_, keys_, services_).has_value());
    if (c.denial) fake_.deny_next_consent(*c.denial);
    const size_t exchanges_before = fake_.count("/token");
    const std::string answer = connect(c.mode);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
    // The browser is told of success only once the tokens are stored.
    EXPECT_EQ(answer.find("Google Drive に接続されました") != std::string::npos, c.connects);
    EXPECT_EQ(status()["connected"], c.connects);
    EXPECT_EQ(row(kGDriveTokenExpiryPreference).has_value(), c.connects);
    if (c.connects) {
      EXPECT_EQ(*row(kGDriveTokenExpiryPreference), std::to_string(kDriveTestNow + 3600));
    }
    if (c.denial) {
      EXPECT_EQ(fake_.count("/token"), exchanges_before);
    }
  }
  // Google's codes start with "4/": the redirect carries "4%2F...", the
  // listener decodes it once and the form encodes it once.
  size_t exchanges = 0;
  for (const auto& r : fake_.server().requests()) {
    if (r.path != "/token" || r.param("grant_type") != "authorization_code") continue;
    ++exchanges;
    EXPECT_TRUE(r.param("code").value_or("").starts_with("4/")) << r.body;
    EXPECT_NE(r.body.find("code=4%2F"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("%252F"), std::string::npos) << r.body;
  }
  EXPECT_EQ(exchanges, 4u);
}

TEST_F(GDriveTest, TheAccountSignInWaitingOnItsFixedPortDoesNotBlockDrive) {
  // The account sign-in listens on 127.0.0.1:19285; when this bind fails,
  // something else holds the port, which serves the test as well.
  auto account = http::OAuthLoopback::bind(19285, "/auth/callback", http::random_state());
  EXPECT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(status()["connected"], true);
}

TEST_F(GDriveTest, ACodeCopiedFromTheAddressBarIsDecodedOnce) {
  // The browser's wait ran out before the redirect: the user copies the
  // code from the address the browser was sent to, where it reads "4%2F...".
  auto url = cmd::gdrive_connect(*state_, keys_, services_, sign_ins_);
  ASSERT_TRUE(url.has_value()) << url.error();
  auto consent = http::Request::get(url->get<std::string>());
  consent.follow_redirects = false;
  auto reply = http::client(30).send(consent);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  const std::string location = reply->header("Location").value_or("");
  const size_t at = location.find("code=") + 5;
  const std::string copied = location.substr(at, location.find('&', at) - at);
  ASSERT_TRUE(copied.starts_with("4%2F")) << location;
  auto exchanged = cmd::gdrive_exchange_code(*state_, keys_, services_, sign_ins_, "  " + copied + "\n");
  ASSERT_TRUE(exchanged.has_value()) << exchanged.error();
  EXPECT_EQ(status()["connected"], true);
  EXPECT_EQ(row(kGDriveTokenExpiryPreference), std::to_string(kDriveTestNow + 3600));
}

TEST_F(GDriveTest, ConnectNeedsTheClientIdFirstAndStartsNoListenerWithout) {
  ASSERT_TRUE(keys_.delete_key("google_calendar_client_id").has_value());
  ASSERT_TRUE(keys_.delete_key("google_calendar_client_secret").has_value());
  auto refused = cmd::gdrive_connect(*state_, keys_, services_, sign_ins_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "GOOGLE_CLIENT_ID not set. Add it to .env or settings.");
  EXPECT_EQ(refused.error().code, "no_client_id");
  env_.set("GOOGLE_CLIENT_ID", "from-env");
  refused = cmd::gdrive_connect(*state_, keys_, services_, sign_ins_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "GOOGLE_CLIENT_SECRET not set.");
  EXPECT_EQ(refused.error().code, "no_client_secret");
  EXPECT_FALSE(sign_ins_.pending().has_value());
  // A code pasted with no sign-in started is the user's step to take first.
  auto unasked = cmd::gdrive_exchange_code(*state_, keys_, services_, sign_ins_, "4/pasted");
  ASSERT_FALSE(unasked.has_value());
  EXPECT_EQ(unasked.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(unasked.error().code, "no_sign_in");
}

TEST_F(GDriveTest, FolderChoiceStatusAndDisconnect) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  fake_.add_folder("議事録");
  fake_.add_folder("Archive", /*trashed=*/true);
  const std::string alpha = fake_.add_folder("Alpha");
  auto folders = cmd::gdrive_list_folders(*state_, keys_, services_);
  ASSERT_TRUE(folders.has_value()) << folders.error();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0]["name"], "Alpha");
  EXPECT_EQ((*folders)[1]["name"], "議事録");

  ASSERT_TRUE(cmd::gdrive_save_folder(*state_, "  " + alpha + " ", " Alpha ").has_value());
  auto s = status();
  EXPECT_EQ(s.dump(), OrderedJson({{"connected", true}, {"folder_name", "Alpha"}, {"folder_id", alpha}}).dump());
  auto link = cmd::gdrive_upload_meeting(*state_, keys_, services_, "m1");
  ASSERT_TRUE(link.has_value()) << link.error();
  ASSERT_EQ(fake_.drive_docs().size(), 1u);
  EXPECT_EQ(fake_.drive_docs()[0].parents, std::vector<std::string>{alpha});

  const auto revoked_before = fake_.revoked_tokens().size();
  ASSERT_TRUE(cmd::gdrive_disconnect(*state_, keys_, services_).has_value());
  EXPECT_EQ(fake_.revoked_tokens().size(), revoked_before + 1);
  EXPECT_EQ(status().dump(), R"({"connected":false,"folder_name":null,"folder_id":null})");
  EXPECT_FALSE(row(kGDriveTokenExpiryPreference).has_value());
  auto listed = cmd::gdrive_list_folders(*state_, keys_, services_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "Google Drive is not connected");
}

TEST_F(GDriveTest, TheMeetingBecomesAGoogleDocWhateverTheTranscriptHolds) {
  // A segment pasted with Windows line ends holds the very text a fixed
  // boundary would be, so a fixed boundary would end the document there.
  add_segments(
      "('m1', '田中', 0, 1, '始めます'), "
      "('m1', NULL, 2, 3, '前半' || char(13, 10) || '--quil_gdrive_boundary--' || char(13, 10) || '後半')");
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  auto link = cmd::gdrive_upload_meeting(*state_, keys_, services_, "m1");
  ASSERT_TRUE(link.has_value()) << link.error();
  auto docs = fake_.drive_docs();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(*link, "https://docs.example.test/document/d/" + docs[0].id + "/edit");
  EXPECT_EQ(docs[0].mime_type, "application/vnd.google-apps.document");
  EXPECT_EQ(docs[0].name, "週次定例 — 2025-06-01");
  EXPECT_FALSE(docs[0].parents.has_value());  // no folder chosen: the Drive root
  EXPECT_EQ(docs[0].content,
            "週次定例 — 2025-06-01\n\n■ 要約\n要約です\n\n■ 決定事項\n• [佐藤] 来週リリースする\n\n"
            "■ アクションアイテム\n☐ @田中 見積書を送る（期限: 2025-06-08）\n\n■ 文字起こし\n田中：始めます\n"
            "前半\r\n--quil_gdrive_boundary--\r\n後半");
  // Every upload draws its own boundary.
  ASSERT_TRUE(cmd::gdrive_upload_meeting(*state_, keys_, services_, "m1").has_value());
  docs = fake_.drive_docs();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[0].boundary, docs[1].boundary);
  EXPECT_EQ(docs[1].content, docs[0].content);
}

TEST_F(GDriveTest, UploadFailuresAreAnsweredWithoutAnyUpload) {
  auto not_connected = cmd::gdrive_upload_meeting(*state_, keys_, services_, "m1");
  ASSERT_FALSE(not_connected.has_value());
  EXPECT_EQ(not_connected.error().text(), "Google Drive is not connected. Please configure in Settings.");
  EXPECT_EQ(not_connected.error().code, "not_connected");
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  {
    auto held = state_->lock();
    quil::testing::insert_meeting_row(**held, {.id = "m2"});
    quil::testing::exec(**held, "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n2', 'm2', 't', '', NULL)");
  }
  struct Case {
    const char* meeting;
    const char* error;
  };
  for (const Case& c : {Case{"missing", "Meeting not found: Query returned no rows"},
                        Case{"m2", "No AI notes for this meeting"}}) {
    auto refused = cmd::gdrive_upload_meeting(*state_, keys_, services_, c.meeting);
    ASSERT_FALSE(refused.has_value()) << c.meeting;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  EXPECT_TRUE(fake_.drive_docs().empty());
}

TEST_F(GDriveTest, TheTokenIsRefreshedOnlyWhenItsStoredExpiryIsNear) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  struct Case {
    const char* name;
    std::optional<std::string> expiry;  // nullopt: no row
    size_t refreshes;
  };
  const Case cases[] = {
      {"fresh for an hour", std::to_string(kDriveTestNow + 3600), 0},
      {"with a plus sign", "+" + std::to_string(kDriveTestNow + 3600), 0},
      {"61 seconds left", std::to_string(kDriveTestNow + 61), 0},
      {"60 seconds left", std::to_string(kDriveTestNow + 60), 1},
      {"expired", std::to_string(kDriveTestNow - 10), 1},
      {"no row", std::nullopt, 1},
      {"an exponent", "1.5e9", 1},
      {"leading blank", " " + std::to_string(kDriveTestNow + 3600), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expiry) {
      put_row(kGDriveTokenExpiryPreference, *c.expiry);
    } else {
      auto held = state_->lock();
      ASSERT_TRUE(db::delete_row(**held, kGDriveTokenExpiryPreference).has_value());
    }
    const size_t before = fake_.refresh_count();
    auto link = cmd::gdrive_upload_meeting(*state_, keys_, services_, "m1");
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_EQ(fake_.refresh_count() - before, c.refreshes);
    // A refresh stores the new token's expiry, so the next use is fresh.
    if (c.refreshes == 1) {
      EXPECT_EQ(row(kGDriveTokenExpiryPreference), std::to_string(kDriveTestNow + 3600));
    }
  }
}

TEST_F(GDriveTest, TheFolderListRenewsAnExpiredToken) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  fake_.add_folder("議事録");
  now_ += 3600;  // an hour later the token Google issued is dead
  fake_.expire_access_tokens();
  const size_t before = fake_.refresh_count();
  auto folders = cmd::gdrive_list_folders(*state_, keys_, services_);
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(folders->size(), 1u);
  EXPECT_EQ(fake_.refresh_count() - before, 1u);
}

TEST_F(GDriveTest, TheExportOfAFinishedMeetingIsSilentWithoutDriveAndUploadsWithIt) {
  add_segments("('m1', '田中', 0, 1, '始めます')");
  quil::testing::LogCapture logs("quil::integrations::gdrive");
  auto own = [this] { return quil::testing::open_store(data_.path()); };
  auto_export_to_gdrive(own(), "m1", keys_, services_);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(fake_.count("/upload"), 0u);

  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  const std::string folder = fake_.add_folder("議事録");
  ASSERT_TRUE(cmd::gdrive_save_folder(*state_, folder, "議事録").has_value());
  auto_export_to_gdrive(own(), "m1", keys_, services_);
  auto docs = fake_.drive_docs();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].parents, std::vector<std::string>{folder});
  EXPECT_TRUE(docs[0].content.ends_with("■ 文字起こし\n田中：始めます"));
  EXPECT_TRUE(logs.contains("[GDrive] Uploaded meeting m1 → https://docs.example.test/document/d/" + docs[0].id + "/edit"));
}

TEST_F(GDriveTest, AFinishedMeetingIsExportedOncePerGenerationOfItsNotes) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL"}) {
    env_.set(name, fake_.url());
  }
  // The application, whose follow-up steps run at once on the writer's
  // thread, so each step's upload is there when the write returns.
  shell::App app;
  app.paths().app_data = data_.path();
  app.manage_new<security::KeyManagerState>(store_, cache_);
  install_gdrive_exports(app, [this] { return app::open_store(data_.path()); });
  quil::testing::TestFollowUpLane lane(app, [this] { return app::open_store(data_.path()); });
  auto conn = quil::testing::open_store(data_.path());
  quil::testing::insert_meeting_row(conn, {.id = "m3", .status = "processing", .title = "定例", .date = "2024-04-01"});
  auto notes = [&](const char* summary) {
    ASSERT_TRUE(meetings::store_notes(conn, "m3", meetings::MeetingNotes{.summary = summary}, "m"));
  };
  auto ready = [&] { ASSERT_TRUE(meetings::update_meeting_status(conn, "m3", "ready", std::nullopt, std::nullopt)); };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> summaries;  // every document so far, by its summary
  } steps[] = {
      {"notes generated, then ready", [&] { notes("一回目"); ready(); }, {"一回目"}},
      {"a re-run whose notes failed makes it ready again", [&] { ready(); }, {"一回目"}},
      {"a re-run with new notes", [&] { notes("二回目"); ready(); }, {"一回目", "二回目"}},
      {"new notes for a meeting in the trash",
       [&] {
         notes("三回目");
         ASSERT_TRUE(meetings::trash_meeting_row(conn, "m3", "2024-04-02T00:00:00+00:00"));
         ready();
       },
       {"一回目", "二回目"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const auto docs = fake_.drive_docs();
    ASSERT_EQ(docs.size(), step.summaries.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(docs[i].content, "定例 — 2024-04-01\n\n■ 要約\n" + step.summaries[i] + "\n");
    }
  }
}

// A document Drive would not take is kept with the finished meeting under
// the kind of Drive's answer, so the meeting's page can say why.
TEST_F(GDriveTest, AFinishedMeetingsFailedUploadIsKeptWithItsKind) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL"}) {
    env_.set(name, fake_.url());
  }
  shell::App app;
  app.paths().app_data = data_.path();
  app.manage_new<security::KeyManagerState>(store_, cache_);
  install_gdrive_exports(app, [this] { return app::open_store(data_.path()); });
  quil::testing::TestFollowUpLane lane(app, [this] { return app::open_store(data_.path()); });
  auto conn = quil::testing::open_store(data_.path());
  quil::testing::insert_meeting_row(conn, {.id = "m4", .status = "processing", .title = "定例"});
  const struct {
    int status;
    const char* kind;
  } cases[] = {{503, "service_down"}, {403, "key_refused"}, {429, "rate_limited"}, {400, "service_failed"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_.server().on("POST", "/upload/drive/v3/files",
                      quil::testing::FakeResponse{.status = c.status, .body = R"({"error":{"message":"no"}})"});
    ASSERT_TRUE(meetings::store_notes(conn, "m4", meetings::MeetingNotes{.summary = "回 " + std::to_string(++round)}, "m"));
    ASSERT_TRUE(meetings::update_meeting_status(conn, "m4", "ready", std::nullopt, std::nullopt));
    auto kept = meetings::get_follow_up_failures(conn, "m4");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->at(0).step, "drive_document");
    EXPECT_EQ(kept->at(0).kind, c.kind);
  }
}

TEST_F(GDriveTest, AnUploadAnswerWithoutALinkGivesTheFileViewLink) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  fake_.server().on("POST", "/upload/drive/v3/files", quil::testing::FakeResponse{.body = R"({"id":"doc-x"})"});
  auto link = cmd::gdrive_upload_meeting(*state_, keys_, services_, "m1");
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(*link, "https://drive.example.test/file/d/doc-x");
}

TEST_F(GDriveTest, TheStatusShowsTheStoredFolderWithoutItsQuotes) {
  struct Case {
    const char* id;
    const char* name;
    const char* status;
  };
  const Case cases[] = {
      {R"("folder-7")", R"("議事録")", R"({"connected":false,"folder_name":"議事録","folder_id":"folder-7"})"},
      {"", "", R"({"connected":false,"folder_name":"","folder_id":""})"},
  };
  for (const Case& c : cases) {
    put_row(kGDriveFolderIdPreference, c.id);
    put_row(kGDriveFolderNamePreference, c.name);
    EXPECT_EQ(status().dump(), c.status);
  }
}

TEST_F(GDriveTest, AnswersNestedPastTheReadersDepthAreRefused) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const char* path : {"/drive/v3/files", "/upload/drive/v3/files", "/v4/spreadsheets"}) {
    fake_.server().on(path == std::string("/drive/v3/files") ? "GET" : "POST", path,
                      quil::testing::FakeResponse{.body = "{\"files\":" + deep + ",\"id\":\"x\",\"spreadsheetId\":\"x\"}"});
  }
  const std::string why = ": JSON nested deeper than 128 levels at byte ";
  auto listed = cmd::gdrive_list_folders(*state_, keys_, services_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().text().starts_with("Failed to parse folder list" + why)) << listed.error();
  auto uploaded = cmd::gdrive_upload_meeting(*state_, keys_, services_, "m1");
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_TRUE(uploaded.error().text().starts_with("Failed to parse Drive create response" + why)) << uploaded.error();
  auto created = cmd::cmd_create_meeting_spreadsheet(*state_, keys_, services_, "t");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().text().starts_with("Failed to parse Sheets create response" + why)) << created.error();
}

// Cells are outside text (titles, transcripts): Sheets is told to store
// them as they are, so a cell that looks like a formula stays text.
TEST_F(GDriveTest, CellsThatLookLikeFormulasAreSentToBeStoredAsText) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  fake_.route_sheet_range("sheet-3", "Sheet1!A1:B1");
  const SheetRows rows{{"=1+1", "+SUM(A1)"}, {"@x", "-2"}};
  auto appended = cmd::cmd_append_meeting_rows(*state_, keys_, services_, "sheet-3", "Sheet1!A1:B1", rows);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  auto appends = fake_.sheet_appends();
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_TRUE(appends[0].target.ends_with(":append?valueInputOption=RAW")) << appends[0].target;
  EXPECT_EQ(appends[0].body["values"], nlohmann::json(rows));
}

TEST_F(GDriveTest, SheetsRefreshOnceAndRepeatOnceWhenTheTokenIsRefused) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  fake_.refuse_next_api_token();
  size_t before = fake_.refresh_count();
  auto id = cmd::cmd_create_meeting_spreadsheet(*state_, keys_, services_, "議事録 2025");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, "sheet-1");
  EXPECT_EQ(fake_.refresh_count() - before, 1u);
  EXPECT_EQ(fake_.spreadsheet_titles(), std::vector<std::string>{"議事録 2025"});

  fake_.route_sheet_range("sheet-1", "議事録!A1:C1");
  fake_.refuse_next_api_token();
  before = fake_.refresh_count();
  const SheetRows rows{{"日付", "件名"}, {"2025-06-01", "週次定例", "3"}};
  auto appended = cmd::cmd_append_meeting_rows(*state_, keys_, services_, "sheet-1", "議事録!A1:C1", rows);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  EXPECT_EQ(fake_.refresh_count() - before, 1u);
  auto appends = fake_.sheet_appends();
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].target,
            "/v4/spreadsheets/sheet-1/values/%E8%AD%B0%E4%BA%8B%E9%8C%B2%21A1%3AC1:append?valueInputOption=RAW");
  EXPECT_EQ(appends[0].body.dump(),
            nlohmann::json({{"majorDimension", "ROWS"}, {"range", "議事録!A1:C1"}, {"values", rows}}).dump());

  // Refused before any request: the sheet id is checked first.
  auto empty = cmd::cmd_append_meeting_rows(*state_, keys_, services_, "", "", rows);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "append_rows: sheet_id is empty");
}

TEST_F(GDriveTest, ASecondRefusalAfterTheRepeatIsTheAnswer) {
  ASSERT_EQ(connect().substr(0, 15), "HTTP/1.1 200 OK");
  fake_.route_sheet_range("sheet-9", "Sheet1!A1:C1");
  // The refresh itself is refused: the repeat never happens.
  fake_.refuse_next_api_token();
  fake_.revoke_refresh_tokens("");
  auto appended = cmd::cmd_append_meeting_rows(*state_, keys_, services_, "sheet-9", "Sheet1!A1:C1", SheetRows{{"a"}});
  ASSERT_FALSE(appended.has_value());
  EXPECT_TRUE(appended.error().text().starts_with("Token refresh after 401 failed: Token refresh error (400 Bad Request): "))
      << appended.error();
  EXPECT_TRUE(fake_.sheet_appends().empty());
}

}  // namespace
}  // namespace quil::integrations
