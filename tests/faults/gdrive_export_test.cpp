// The real program with Google Drive: signed in through a browser stand-in
// (the consent page of the loopback Google, then a GET of the program's own
// callback address), a folder chosen, and a spoken meeting recorded into
// the private microphone; once the meeting is ready its notes and
// transcript arrive in the chosen folder as a Google document.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/client.hpp"
#include "http/shared_clients.hpp"
#include "quil_home.hpp"
#include "support/eventually.hpp"
#include "support/google_fake.hpp"

namespace quil::faults {
namespace {

using namespace std::chrono_literals;
using quil::testing::PulseDaemon;

class DriveExport : public RealProgramTest {};

TEST_F(DriveExport, AFinishedMeetingBecomesAGoogleDocInTheChosenFolder) {
  if (IsSkipped()) return;
  quil::testing::GoogleFake google;
  auto env = env_;
  for (const char* name : {"QUIL_GOOGLE_AUTH_BASE_URL", "QUIL_GOOGLE_OAUTH_BASE_URL", "QUIL_GOOGLE_API_BASE_URL",
                           "QUIL_GOOGLE_SHEETS_BASE_URL"}) {
    env.push_back(std::string(name) + "=" + google.url());
  }
  env.push_back("GOOGLE_CLIENT_ID=drive-e2e.apps.googleusercontent.com");
  env.push_back("GOOGLE_CLIENT_SECRET=drive-e2e-secret");
  auto quil = start_quil(env);
  ASSERT_TRUE(quil.app);

  // The browser: Google's consent page answers with its redirect, which
  // the browser follows to the program's listener.
  const auto consent_url = call_ok(quil, "gdrive_connect", nlohmann::json::object());
  ASSERT_TRUE(consent_url.is_string());
  auto consent = http::Request::get(consent_url.get<std::string>());
  consent.follow_redirects = false;
  auto redirect = http::client(30).send(consent);
  ASSERT_TRUE(redirect.has_value()) << redirect.error().message();
  const std::string callback = redirect->header("Location").value_or("");
  ASSERT_TRUE(callback.starts_with("http://127.0.0.1:")) << callback;
  auto landed = http::client(60).send(http::Request::get(callback));
  ASSERT_TRUE(landed.has_value()) << landed.error().message();
  EXPECT_EQ(landed->status, 200);
  EXPECT_NE(landed->body.find("Google Drive に接続されました"), std::string::npos) << landed->body;
  EXPECT_EQ(call_ok(quil, "gdrive_status", nlohmann::json::object())["connected"], true);

  const std::string folder = google.add_folder("議事録");
  google.add_folder("Archive");
  const auto folders = call_ok(quil, "gdrive_list_folders", nlohmann::json::object());
  ASSERT_EQ(folders.size(), 2u) << folders.dump();
  EXPECT_EQ(folders[1]["id"], folder);
  call_ok(quil, "gdrive_save_folder", {{"folderId", folder}, {"folderName", "議事録"}});

  auto id = call_ok(quil, "start_recording", nlohmann::json::object());
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(daemon_->run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech_.string()}), 0);
  const auto stopped = call_ok(quil, "stop_recording", nlohmann::json::object());
  ASSERT_TRUE(stopped.is_object());
  const std::string meeting_id = stopped["meeting_id"];

  EXPECT_TRUE(quil::testing::eventually([&] { return !google.drive_docs().empty(); }, 90s, 50ms)) << quil.app->output();
  const auto docs = google.drive_docs();
  ASSERT_EQ(docs.size(), 1u) << quil.app->output();
  const auto meeting = call_ok(quil, "get_meeting", {{"meetingId", meeting_id}});
  EXPECT_EQ(meeting["status"], "ready");
  EXPECT_EQ(docs[0].mime_type, "application/vnd.google-apps.document");
  EXPECT_EQ(docs[0].parents, std::vector<std::string>{folder});
  EXPECT_TRUE(docs[0].name.starts_with(std::string(kStandInNotesTitle) + " — ")) << docs[0].name;
  EXPECT_NE(docs[0].content.find("■ 要約"), std::string::npos) << docs[0].content;
  EXPECT_NE(docs[0].content.find("■ 文字起こし"), std::string::npos) << docs[0].content;
  for (const auto& utterance : stand_in_utterances()) {
    EXPECT_NE(docs[0].content.find(utterance), std::string::npos) << utterance;
  }
}

}  // namespace
}  // namespace quil::faults
