// Two installations of the real program signed in as one user: what one
// makes reaches the other through the backend, and with end-to-end
// encryption the backend never holds the text. A meeting arrives whole
// (notes, transcript, task list, minutes search), and an edit made while a
// computer was offline still reaches the other one when it is sent long
// after the other has pulled past its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "app/store.hpp"
#include "auth/session.hpp"
#include "db/db.hpp"
#include "faults/quil_home.hpp"
#include "meetings/meetings.hpp"
#include "support/embedding_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_llm_services.hpp"
#include "support/fake_sync_backend.hpp"
#include "support/identity_fake.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quil::testing::FakeResponse;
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
    auto conn = app::open_store(home_.data_dir());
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

constexpr const char* kTwoComputersUser = "kenji@example.com";
constexpr const char* kTwoComputersPassword = "pw-two";

// The notes the model stand-in writes here carry action items, so the
// task list has something to follow.
std::string two_computers_notes_reply() {
  const json notes = {
      {"title", kStandInNotesTitle},
      {"tags", {"予算"}},
      {"overview", {"来期の予算配分を確認した", "採用計画は次回に持ち越した"}},
      {"topics", {{{"title", "予算"}, {"bullets", {"各部署の要望を確認した"}}}}},
      {"decisions", {{{"content", "優先順位は来週までに決める"}, {"owner", "田中"}}}},
      {"action_items",
       {{{"task", "展示会の費用見積もりを出す"}, {"assignee", "佐藤"}, {"due", nullptr}},
        {{"task", "検証用機材の更新案をまとめる"}, {"assignee", "鈴木"}, {"due", nullptr}}}}};
  return quil::testing::openai_reply(notes.dump());
}

std::vector<std::string> two_computers_texts(const json& rows, const char* member) {
  std::vector<std::string> out;
  if (!rows.is_array()) return out;
  for (const json& row : rows) out.push_back(row.value(member, ""));
  return out;
}

// The task list's items of one meeting, by task text.
std::vector<std::string> two_computers_tasks_of(const json& items, const std::string& meeting_id) {
  std::vector<std::string> out;
  if (!items.is_array()) return out;
  for (const json& item : items) {
    if (item.value("meeting_id", json()) == meeting_id) out.push_back(item.value("task", ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TwoComputersSync : public RealProgramTest {
 protected:
  // A program of home against the backend at backend_url; the searching
  // computer also gets the embedding stand-in.
  std::vector<std::string> env_of(const QuilHome& home, const std::string& backend_url) const {
    std::vector<std::string> env = env_;
    env[0] = "HOME=" + home.home().string();
    env[1] = "XDG_DATA_HOME=" + (home.home() / "data").string();
    env.push_back("QUIL_SUPABASE_BASE_URL=" + backend_url);
    env.push_back("SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey));
    env.push_back("QUIL_DEVICE_SYNC=1");
    env.push_back("QUIL_GEMINI_BASE_URL=" + embeddings_.url());
    env.push_back("GEMINI_API_KEY=gm-two-computers");
    return env;
  }

  void sign_in(const RunningQuil& quil, quil::testing::FakeSyncBackend& tables) {
    json session = call_ok(quil, "sign_in", {{"email", kTwoComputersUser}, {"password", kTwoComputersPassword}});
    ASSERT_TRUE(session.is_object());
    call_ok(quil, "set_session", {{"session", session}});
    call_ok(quil, "persist_session_durable", {{"session", session}});
    tables.add_token(session["access_token"], session["user_id"]);
    user_id_ = session["user_id"];
  }

  // What the page does at start: the session kept from the last run.
  void resume_session(const RunningQuil& quil) {
    const json session = call_ok(quil, "load_session_durable", json::object());
    ASSERT_TRUE(session.is_object()) << session.dump();
    call_ok(quil, "set_session", {{"session", session}});
  }

  // A recording handed to the pipeline as the recorder hands it, then
  // waited for until its notes are ready.
  std::string record_ready_meeting(const RunningQuil& quil) {
    const std::string id = util::new_uuid_v4();
    const fs::path wav = home_.recordings_dir() / (id + ".wav");
    fs::copy_file(speech_, wav);
    {
      quil::testing::ScopedEnv sync_on;
      sync_on.set("QUIL_DEVICE_SYNC", "1");
      auto conn = app::open_store(home_.data_dir());
      EXPECT_TRUE(conn) << conn.error().message();
      if (!conn) return id;
      conn->set_device_id(call_ok(quil, "get_device_id", json::object()).get<std::string>());
      EXPECT_TRUE(meetings::insert_meeting(*conn, {.id = id, .title = "録音", .date = util::now_rfc3339(),
                                                  .duration_sec = kSpokenSeconds, .audio_path = wav.string(),
                                                  .status = "processing"}));
    }
    call_ok(quil, "process_recording", {{"meetingId", id}, {"audioPath", wav.string()}});
    EXPECT_TRUE(quil::testing::eventually(
        [&] { return call_ok(quil, "get_meeting", {{"meetingId", id}})["status"] == "ready"; }, 120s, 50ms))
        << quil.app->output();
    return id;
  }

  quil::testing::FakeEmbeddingService embeddings_;
  std::string user_id_;
};

TEST_F(TwoComputersSync, AMeetingArrivesWholeAndAnEditSentLateAfterTheOtherPulledPastItStillArrives) {
  if (IsSkipped()) return;
  services_.notes.on("POST", "/v1/chat/completions", FakeResponse{.body = two_computers_notes_reply()});
  quil::testing::IdentityFake identity(auth::system_seconds, 3600);
  quil::testing::FakeSyncBackend tables(&identity.server());
  identity.add_user(kTwoComputersUser, kTwoComputersPassword);
  QuilHome other;
  RunningQuil a = start_quil(env_of(home_, identity.url()));
  RunningQuil b = start_quil(env_of(other, identity.url()));
  ASSERT_TRUE(a.app && b.app);
  sign_in(a, tables);
  sign_in(b, tables);

  // Made on A through its own pipeline, then sent and fetched.
  const std::string id = record_ready_meeting(a);
  const json a_notes = call_ok(a, "get_notes_for_meeting", {{"meetingId", id}});
  ASSERT_TRUE(a_notes.is_object()) << a_notes.dump();
  ASSERT_EQ(two_computers_tasks_of(call_ok(a, "get_action_items", json::object()), id).size(), 2u);
  const json pushed = call_ok(a, "sync_now", json::object());
  EXPECT_GE(pushed["pushed"].get<int>(), 3) << pushed.dump() << a.app->output();
  const json pulled = call_ok(b, "sync_now", json::object());
  EXPECT_GE(pulled["pulled"].get<int>(), 3) << pulled.dump() << b.app->output();

  const json on_b = call_ok(b, "get_meeting", {{"meetingId", id}});
  EXPECT_EQ(on_b["title"], kStandInNotesTitle) << on_b.dump();
  EXPECT_EQ(on_b["status"], "ready") << on_b.dump();
  // The notes as the backend's notes rows carry them; the discussion
  // topics are no column there and stay on the computer that made them.
  json b_notes = call_ok(b, "get_notes_for_meeting", {{"meetingId", id}});
  json carried = a_notes;
  ASSERT_TRUE(b_notes.is_object()) << b_notes.dump();
  b_notes.erase("topics");
  carried.erase("topics");
  EXPECT_EQ(b_notes, carried);
  EXPECT_EQ(two_computers_texts(call_ok(b, "get_segments_for_meeting", {{"meetingId", id}}), "text"),
            stand_in_utterances());
  EXPECT_EQ(two_computers_tasks_of(call_ok(b, "get_action_items", json::object()), id),
            (std::vector<std::string>{"展示会の費用見積もりを出す", "検証用機材の更新案をまとめる"}));
  const json hits = call_ok(b, "rag_hybrid_search", {{"query", "来期予算"}});
  EXPECT_EQ(two_computers_texts(hits, "meeting_id"), std::vector<std::string>{id}) << hits.dump();

  // Work done on A's task list stays through what B changes later.
  std::string done_item;
  for (const json& item : call_ok(a, "get_action_items", json::object())) {
    if (item.value("meeting_id", json()) == id && item["task"] == "展示会の費用見積もりを出す") done_item = item["id"];
  }
  ASSERT_FALSE(done_item.empty());
  call_ok(a, "mark_action_item_done", {{"id", done_item}, {"done", true}});

  // B goes offline: restarted against an address nothing answers on, it
  // edits the title and the summary, and its pushes fail.
  ASSERT_EQ(b.app->stop(SIGTERM), 0);
  const std::string dead = "http://127.0.0.1:" + std::to_string(quil::testing::closed_port());
  b = start_quil(env_of(other, dead));
  ASSERT_TRUE(b.app);
  resume_session(b);
  call_ok(b, "update_meeting_title_cmd", {{"meetingId", id}, {"title", "来期予算の最終確認"}});
  call_ok(b, "update_note_field", {{"meetingId", id}, {"field", "summary"}, {"value", "展示会費用は据え置き"}});
  const auto offline = quil::testing::invoke_bridge(b.url, "sync_now", json::object());
  ASSERT_TRUE(offline);
  if ((*offline)["ok"] == true) {
    EXPECT_EQ((*offline)["value"]["pushed"], 0) << offline->dump();
  }
  EXPECT_GT(call_ok(b, "get_sync_status", json::object())["pending"].get<int>(), 0);
  std::string title_stamp, summary_stamp;
  {
    auto b_store = quil::testing::open_store(other.data_dir());
    title_stamp = scalar(b_store, "SELECT updated_at FROM meetings WHERE id = '" + id + "'");
    summary_stamp =
        scalar(b_store, "SELECT json_extract(fields_updated_at, '$.summary') FROM notes WHERE meeting_id = '" + id + "'");
  }

  // Meanwhile a third computer sends a meeting, and A pulls it: A's
  // markers now stand past both of B's unsent edits.
  const std::string latest = std::max(title_stamp, summary_stamp);
  ASSERT_TRUE(quil::testing::eventually([&] { return util::now_rfc3339() > latest; }, 10s));
  const std::string third = util::new_uuid_v4();
  const std::string third_time = util::now_rfc3339();
  tables.put_row("meetings", {{"id", third}, {"user_id", user_id_}, {"title", "第三の端末の会議"},
                              {"date", third_time}, {"status", "ready"}, {"device_id", "third-device"},
                              {"updated_at", third_time}, {"created_at", third_time}, {"deleted_at", nullptr}});
  tables.put_row("notes", {{"meeting_id", third}, {"user_id", user_id_}, {"summary", "第三の端末の要約"},
                           {"fields_updated_at", {{"summary", third_time}}}, {"updated_at", third_time},
                           {"device_id", "third-device"}});
  call_ok(a, "sync_now", json::object());
  EXPECT_EQ(call_ok(a, "get_meeting", {{"meetingId", third}})["title"], "第三の端末の会議");
  {
    auto a_store = quil::testing::open_store(home_.data_dir());
    for (const char* table : {"meetings", "notes"}) {
      const std::string mark = scalar(
          a_store, fmt::format("SELECT last_ts FROM device_sync_watermark WHERE table_name = '{}' AND device_id = '*'",
                               table));
      EXPECT_GT(mark, latest) << table;
    }
  }

  // B comes back and sends its edits stamped before A's markers.
  ASSERT_EQ(b.app->stop(SIGTERM), 0);
  b = start_quil(env_of(other, identity.url()));
  ASSERT_TRUE(b.app);
  resume_session(b);
  const json sent = call_ok(b, "sync_now", json::object());
  EXPECT_GE(sent["pushed"].get<int>(), 2) << sent.dump() << b.app->output();
  EXPECT_EQ(call_ok(b, "get_sync_status", json::object())["pending"], 0);

  call_ok(a, "sync_now", json::object());
  EXPECT_EQ(call_ok(a, "get_meeting", {{"meetingId", id}})["title"], "来期予算の最終確認");
  const json a_after = call_ok(a, "get_notes_for_meeting", {{"meetingId", id}});
  EXPECT_EQ(a_after["summary"], json::array({"展示会費用は据え置き"})) << a_after.dump();
  EXPECT_EQ(a_after["action_items"], a_notes["action_items"]);
  json still_done = false;
  for (const json& item : call_ok(a, "get_action_items", json::object())) {
    if (item["id"] == done_item) still_done = item["done"];
  }
  EXPECT_EQ(still_done, true);
  const json found = call_ok(a, "rag_hybrid_search", {{"query", "展示会費用"}});
  EXPECT_EQ(two_computers_texts(found, "meeting_id"), std::vector<std::string>{id}) << found.dump();

  EXPECT_EQ(a.app->stop(SIGTERM), 0);
  EXPECT_EQ(b.app->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quil::faults
