// Two installations of the real program signed in as one user: what one
// makes reaches the other through the backend, and with end-to-end
// encryption the backend never holds the text.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "auth/session.hpp"
#include "db/db.hpp"
#include "faults/quil_home.hpp"
#include "meetings/meetings.hpp"
#include "support/fake_sync_backend.hpp"
#include "support/identity_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quil::testing::scalar;

class DeviceSyncProgram : public RealProgramTest {};

// The notes' lists travel as JSON arrays whose objects have their members
// in name order, so they are compared as JSON values.
json notes_lists(db::Connection& conn, const std::string& id) {
  json out = json::object();
  for (const char* column : {"decisions", "action_items", "key_numbers", "entities", "suggestions", "open_topics"}) {
    out[column] = json::parse(scalar(conn, fmt::format("SELECT COALESCE({}, 'null') FROM notes WHERE meeting_id = '{}'",
                                                       column, id)));
  }
  return out;
}

std::string fields(db::Connection& conn, const std::string& id) {
  return scalar(conn, "SELECT title || '|' || status || '|' || COALESCE(duration_sec, '') || '|' || date FROM meetings "
                      "WHERE id = '" + id + "'") +
         "\n" +
         scalar(conn, "SELECT group_concat(COALESCE(speaker, '') || ':' || text || ':' || start_sec || ':' || end_sec || "
                      "':' || sync_id, '/') FROM (SELECT * FROM segments WHERE meeting_id = '" + id +
                          "' ORDER BY start_sec, sync_id)") +
         "\n" +
         scalar(conn, "SELECT summary || '|' || model FROM notes WHERE meeting_id = '" + id + "'");
}

TEST_F(DeviceSyncProgram, AMeetingMadeOnOneComputerArrivesOnTheOtherAndTheBackendSeesNoText) {
  if (IsSkipped()) return;
  quil::testing::IdentityFake identity(auth::system_seconds, 3600);
  quil::testing::FakeSyncBackend tables(&identity.server());
  identity.add_user("ayaka@example.com", "pw-1");
  QuilHome other;
  auto env_of = [&](const QuilHome& home) {
    std::vector<std::string> env = env_;
    env[0] = "HOME=" + home.home().string();
    env[1] = "XDG_DATA_HOME=" + (home.home() / "data").string();
    env.push_back("QUIL_SUPABASE_BASE_URL=" + identity.url());
    env.push_back("SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey));
    env.push_back("QUIL_DEVICE_SYNC=1");
    return env;
  };
  RunningQuil first = start_quil(env_of(home_));
  RunningQuil second = start_quil(env_of(other));
  ASSERT_TRUE(first.app && second.app);
  for (RunningQuil* quil : {&first, &second}) {
    json session = call_ok(*quil, "sign_in", {{"email", "ayaka@example.com"}, {"password", "pw-1"}});
    ASSERT_TRUE(session.is_object());
    call_ok(*quil, "set_session", {{"session", session}});
    tables.add_token(session["access_token"], session["user_id"]);
    // End-to-end encryption on both, with the first computer's key.
    call_ok(*quil, "update_preference", {{"key", "sync_e2ee_enabled"}, {"value", "true"}});
  }
  const json key = call_ok(first, "export_sync_key", json::object());
  ASSERT_TRUE(key.is_string());
  call_ok(second, "import_sync_key", {{"keyB64", key}});

  // A saved recording handed to the pipeline, as the recorder hands it.
  const std::string id = util::new_uuid_v4();
  const fs::path wav = home_.recordings_dir() / (id + ".wav");
  fs::copy_file(speech_, wav);
  {
    quil::testing::ScopedEnv sync_on;
    sync_on.set("QUIL_DEVICE_SYNC", "1");
    auto conn = db::init_db(home_.data_dir());
    ASSERT_TRUE(conn) << conn.error().message();
    conn->set_device_id(call_ok(first, "get_device_id", json::object()).get<std::string>());
    ASSERT_TRUE(meetings::insert_meeting(*conn, {.id = id, .title = "録音", .date = util::now_rfc3339(),
                                                .duration_sec = kSpokenSeconds, .audio_path = wav.string(),
                                                .status = "processing"}));
  }
  call_ok(first, "process_recording", {{"meetingId", id}, {"audioPath", wav.string()}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (call_ok(first, "get_meeting", {{"meetingId", id}})["status"] != "ready") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << first.app->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const json pushed = call_ok(first, "sync_now", json::object());
  EXPECT_GE(pushed["pushed"].get<int>(), 3) << pushed.dump();
  const json pulled = call_ok(second, "sync_now", json::object());
  EXPECT_GE(pulled["pulled"].get<int>(), 3) << pulled.dump() << second.app->output();
  auto mine = quil::testing::open_store(home_.data_dir());
  auto theirs = quil::testing::open_store(other.data_dir());
  EXPECT_EQ(fields(theirs, id), fields(mine, id));
  EXPECT_EQ(notes_lists(theirs, id), notes_lists(mine, id));
  EXPECT_NE(fields(theirs, id).find(stand_in_utterances()[0]), std::string::npos);

  // The backend holds no transcript or note text.
  for (const std::string table : {"segments", "notes"}) {
    for (const json& row : tables.rows(table)) {
      const std::string stored = row.dump();
      EXPECT_EQ(stored.find("予算"), std::string::npos) << stored;
    }
  }

  // An edit on the second computer comes back.
  call_ok(second, "update_meeting_title_cmd", {{"meetingId", id}, {"title", "予算の打ち合わせ"}});
  call_ok(second, "sync_now", json::object());
  call_ok(first, "sync_now", json::object());
  EXPECT_EQ(call_ok(first, "get_meeting", {{"meetingId", id}})["title"], "予算の打ち合わせ");

  EXPECT_EQ(first.app->stop(SIGTERM), 0);
  EXPECT_EQ(second.app->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quil::faults
