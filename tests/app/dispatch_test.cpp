// How calls reach the registered commands: exact names, argument keys and
// their order, optional and extra keys, the two kinds, managed state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>

#include "app_fixture.hpp"
#include "screen_recorder/cloud_delete.hpp"
#include "support/fake_http_server.hpp"
#include "support/gate.hpp"

namespace quil::app::testing {
namespace {

using quil::testing::exec;
using quil::testing::insert_meeting_row;
using quil::testing::MeetingRow;
using quil::testing::scalar;

CommandError missing_key(std::string_view cmd, std::string_view key) {
  return {ErrorKind::InvalidInput,
          fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key)};
}

CommandError missing_state(std::string_view cmd, std::string_view param) {
  return {ErrorKind::NotConfigured,
          fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
                      "command",
                      param, cmd)};
}

class DispatchTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto c = conn();
    insert_meeting_row(c, {.id = "m1", .title = "週次定例", .date = "2025-03-04T10:00:00+00:00"});
  }
};

TEST_F(DispatchTest, OnlyTheExactNameIsServed) {
  ASSERT_TRUE(call("get_meeting", {{"meetingId", "m1"}}).has_value());
  for (const char* near : {"Get_meeting", "get_meeting ", "get-meeting", " get_meeting", "GET_MEETING", "get_meet"}) {
    Answer answer = dispatch(near, {{"meetingId", "m1"}});
    EXPECT_FALSE(answer.served) << near;
    EXPECT_FALSE(answer.reply.has_value()) << near;
  }
}

TEST_F(DispatchTest, KeysNoParameterReadsAreIgnored) {
  auto plain = call("get_meeting", {{"meetingId", "m1"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(call("get_meeting", {{"meetingId", "m1"}, {"template", "weekly_standup"}, {"limit", nullptr}}), plain);

  ASSERT_EQ(call("update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "新題"}, {"extra", {1, 2}}}),
            Reply(OrderedJson(nullptr)));
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT title FROM meetings WHERE id = 'm1'"), "新題");
}

TEST_F(DispatchTest, SearchWithoutLimitAndWithNullLimitBothUseTheDefault) {
  auto c = conn();
  for (int i = 0; i < 25; ++i) {
    std::string id = fmt::format("s{:02}", i);
    insert_meeting_row(c, {.id = id, .title = "予算会議"});
    exec(c, fmt::format("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                        "VALUES ('{}', 'A', 0, 1, '来期の予算を確認しました {}')",
                        id, i));
  }
  auto absent = call("search", {{"query", "予算"}});
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->size(), 20u);
  EXPECT_EQ(call("search", {{"query", "予算"}, {"limit", nullptr}}), absent);
  auto three = call("search", {{"query", "予算"}, {"limit", 3}});
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(call("search", {{"query", "予算"}, {"limit", "3"}}),
            Reply(std::unexpected(CommandError{
                ErrorKind::InvalidInput,
                "invalid args `limit` for command `search`: invalid type: string \"3\", expected an integer"})));
}

// A query of megabytes held the store for minutes: both searches refuse
// one over 1,000 characters (counted as characters, not bytes) before
// touching the store.
TEST_F(DispatchTest, SearchQueriesOverAThousandCharactersAreRefused) {
  auto c = conn();
  exec(c, "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('m1', 'A', 0, 1, '予算')");
  auto repeated = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string query;
    std::string error;  // "" when served
  } cases[] = {
      {repeated("予", 1000), ""},
      {repeated("a", 1001), "Search query too long: 1001 characters, at most 1000 are accepted"},
      {repeated("予", 1001), "Search query too long: 1001 characters, at most 1000 are accepted"},
      {repeated("予算 ", 1'400'000), "Search query too long: 4200000 characters, at most 1000 are accepted"},
  };
  for (const auto& k : cases) {
    for (const auto& [cmd, args] : {std::pair{"search", nlohmann::json{{"query", k.query}}},
                                    std::pair{"search_for_meeting", nlohmann::json{{"meetingId", "m1"}, {"query", k.query}}}}) {
      SCOPED_TRACE(fmt::format("{} of {} bytes", cmd, k.query.size()));
      auto reply = call(cmd, args);
      if (k.error.empty()) {
        EXPECT_TRUE(reply) << reply.error();
      } else {
        EXPECT_EQ(reply, Reply(std::unexpected(CommandError{ErrorKind::InvalidInput, k.error})));
      }
    }
  }
}

TEST_F(DispatchTest, ACommandWithoutArgumentsIgnoresWhateverIsSent) {
  {
    auto c = conn();
    insert_meeting_row(c, {.id = "t1", .deleted_at = "2025-03-05T10:00:00+00:00"});
  }
  auto plain = call("list_deleted_meetings");
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(call("list_deleted_meetings", {{"meetingId", "other"}, {"limit", 0}}), plain);
  EXPECT_EQ(call("list_deleted_meetings", "raw bytes"), plain);
  EXPECT_EQ(call("list_deleted_meetings", nullptr), plain);
  // A command that reads keys rejects arguments that are not an object at its first key.
  EXPECT_EQ(call("get_meeting", "raw bytes"), Reply(std::unexpected(missing_key("get_meeting", "meetingId"))));
}

TEST_F(DispatchTest, TheFirstMissingKeyInParameterOrderIsReported) {
  EXPECT_EQ(call("set_api_key"), Reply(std::unexpected(missing_key("set_api_key", "name"))));
  EXPECT_EQ(call("set_api_key", {{"value", "sk-1"}}), Reply(std::unexpected(missing_key("set_api_key", "name"))));
  EXPECT_EQ(call("set_api_key", {{"name", "openai_api_key"}}),
            Reply(std::unexpected(missing_key("set_api_key", "value"))));
  EXPECT_EQ(call("update_note_field", {{"value", "x"}}),
            Reply(std::unexpected(missing_key("update_note_field", "meetingId"))));
  EXPECT_EQ(call("update_note_field", {{"meetingId", "m1"}, {"value", "x"}}),
            Reply(std::unexpected(missing_key("update_note_field", "field"))));
  EXPECT_EQ(call("cmd_export_audit_log", {{"userId", 3}}),
            Reply(std::unexpected(missing_key("cmd_export_audit_log", "format"))));
  // Nothing ran: no secret was stored.
  EXPECT_TRUE(secret_store_->items().empty());
}

TEST_F(DispatchTest, WhenDoneCommandsAreServedAtOnceAndRejectedLaterByTheirTask) {
  struct Case {
    const char* cmd;
    json args;
    CommandError error;
  };
  const Case cases[] = {
      {"permanently_delete_meetings", json::object(), missing_key("permanently_delete_meetings", "meetingIds")},
      {"send_feedback", {{"message", "hi"}}, missing_key("send_feedback", "feedbackType")},
      {"send_feedback", {{"feedbackType", "bug"}}, missing_key("send_feedback", "message")},
  };
  for (const auto& test : cases) {
    Answer answer = dispatch(test.cmd, test.args);
    EXPECT_TRUE(answer.served) << test.cmd;
    EXPECT_TRUE(answer.from_task) << test.cmd;
    EXPECT_EQ(answer.reply, std::optional<Reply>(std::unexpected(test.error))) << test.cmd;
  }
  // A command answered at once that reads the store also runs on the task
  // runtime, never on the caller's thread.
  Answer now = dispatch("get_meetings");
  EXPECT_TRUE(now.from_task);
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM meetings"), "1");
}

// A page sends a list of thousands (every meeting selected, a cover per
// title of a long list): beyond the bound the whole call is refused in
// Japanese before anything is touched; at the bound it is served.
TEST_F(DispatchTest, ListsBeyondTheirBoundAreRefusedWholeInJapaneseAndAtTheBoundServed) {
  auto ids = [](size_t n) {
    json list = json::array({"m1"});
    for (size_t i = 1; i < n; ++i) list.push_back("other-" + std::to_string(i));
    return list;
  };
  const std::string meetings_refused = "一度に扱えるミーティングは 1000 件までです（1001 件が選ばれました）";
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  const Case over[] = {
      {"delete_meetings", {{"meetingIds", ids(1001)}}, meetings_refused},
      {"restore_meetings", {{"meetingIds", ids(1001)}}, meetings_refused},
      {"permanently_delete_meetings", {{"meetingIds", ids(1001)}}, meetings_refused},
      {"get_meeting_attendee_photos", {{"meetingIds", ids(1001)}}, meetings_refused},
      {"set_meeting_tags_bulk", {{"meetingIds", ids(1001)}, {"tagIds", {"t1"}}}, meetings_refused},
      {"run_automation_retroactive", {{"ruleId", "r"}, {"meetingIds", ids(1001)}},
       "一度に実行できる会議は 1000 件までです（1001 件が選ばれました）"},
      {"ip_image_lookup", {{"titles", json(std::vector<std::string>(21, "作品"))}},
       "カバー画像を一度に調べられる作品は 20 件までです（21 件が指定されました）"},
  };
  for (const auto& test : over) {
    Reply reply = call(test.cmd, test.args);
    ASSERT_FALSE(reply.has_value()) << test.cmd;
    EXPECT_EQ(reply.error().text(), test.error) << test.cmd;
    EXPECT_EQ(reply.error().kind, ErrorKind::InvalidInput) << test.cmd;
  }
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM meetings WHERE id = 'm1' AND deleted_at IS NULL"), "1");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM meeting_tags"), "0");

  // Titles that name nothing ask no catalogue: each answers null.
  OrderedJson nulls = OrderedJson::array();
  for (int i = 0; i < 20; ++i) nulls.push_back(nullptr);
  EXPECT_EQ(call("ip_image_lookup", {{"titles", json(std::vector<std::string>(20, " "))}}), Reply(nulls));
  EXPECT_EQ(call("delete_meetings", {{"meetingIds", ids(1000)}}), Reply(OrderedJson(nullptr)));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM meetings WHERE id = 'm1' AND deleted_at IS NOT NULL"), "1");
}

TEST_F(DispatchTest, WrongJsonTypesNameTheKeyTheCommandAndTheDecodersMessage) {
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"get_meeting", {{"meetingId", 5}}, "invalid args `meetingId` for command `get_meeting`: invalid type: integer "
                                          "`5`, expected a string"},
      {"get_meeting", {{"meetingId", nullptr}}, "invalid args `meetingId` for command `get_meeting`: invalid type: "
                                                "null, expected a string"},
      {"update_segment", {{"segmentId", "1"}, {"newText", "x"}},
       "invalid args `segmentId` for command `update_segment`: invalid type: string \"1\", expected an integer"},
      {"delete_meetings", {{"meetingIds", "m1"}},
       "invalid args `meetingIds` for command `delete_meetings`: invalid type: string \"m1\", expected a sequence"},
      {"restore_meetings", {{"meetingIds", {"m1", 2}}},
       "invalid args `meetingIds` for command `restore_meetings`: invalid type: integer `2`, expected a string"},
      {"submit_autorecord_consent", {{"accept", "yes"}},
       "invalid args `accept` for command `submit_autorecord_consent`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"cmd_get_audit_log", {{"limit", 1.5}},
       "invalid args `limit` for command `cmd_get_audit_log`: invalid type: floating point `1.5`, expected an integer"},
      {"update_security_policy", {{"policy", "strict"}},
       "invalid args `policy` for command `update_security_policy`: " +
           security::security_policy_from_json(json("strict")).error()},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(call(test.cmd, test.args), Reply(std::unexpected(CommandError{ErrorKind::InvalidInput, test.error})))
        << test.cmd;
  }
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM meetings WHERE deleted_at IS NOT NULL"), "0");
}

TEST_F(DispatchTest, AMissingManagedStateIsNamedInTheRejection) {
  shell::App bare;
  bare.paths().app_data = data_.path();
  register_all_commands(bare.commands());
  auto answer_of = [&](std::string_view cmd, json args) {
    std::mutex mutex;
    std::optional<Reply> got;
    EXPECT_TRUE(bare.dispatch(cmd, std::move(args), [&](Reply r) {
      std::lock_guard lock(mutex);
      got = std::move(r);
    }));
    bare.wait_idle();
    std::lock_guard lock(mutex);
    return got.value_or(std::unexpected(std::string("<no reply>")));
  };
  EXPECT_EQ(answer_of("get_meetings", json::object()), Reply(std::unexpected(missing_state("get_meetings", "state"))));
  // The state is looked up before any argument.
  EXPECT_EQ(answer_of("get_meeting", json::object()), Reply(std::unexpected(missing_state("get_meeting", "state"))));
  EXPECT_EQ(answer_of("send_feedback", {{"feedbackType", "bug"}, {"message", "hi"}}),
            Reply(std::unexpected(missing_state("send_feedback", "keychain"))));

  // Each state in parameter order: with the store alone the secret store is missing, and so on.
  bare.manage(std::make_shared<db::DbState>(conn()));
  EXPECT_EQ(answer_of("health_check", json::object()), Reply(std::unexpected(missing_state("health_check", "keychain"))));
  bare.manage_new<security::EncryptionState>();
  EXPECT_EQ(answer_of("enable_encryption", json::object()),
            Reply(std::unexpected(missing_state("enable_encryption", "system_keychain"))));
  // Commands without state still run.
  auto templates = answer_of("cmd_list_templates", json::object());
  ASSERT_TRUE(templates) << templates.error();
  EXPECT_TRUE(secret_store_->items().empty());
}

TEST_F(DispatchTest, TheComplianceReportSaysWhetherTheFieldKeyIsLoaded) {
  auto before = call("check_compliance_status");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->at("encryption_enabled"), false);
  ASSERT_EQ(call("enable_encryption"), Reply(OrderedJson(nullptr)));
  EXPECT_EQ(call("is_encryption_enabled"), Reply(OrderedJson(true)));
  auto after = call("check_compliance_status");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->at("encryption_enabled"), true);
  // The key went to the injected system store, under an item of its own.
  EXPECT_EQ(secret_store_->items().size(), 1u);
}

TEST_F(DispatchTest, ASearchThatCannotOpenAnEncryptedSegmentLeavesTheStoreWritable) {
  ASSERT_EQ(call("enable_encryption"), Reply(OrderedJson(nullptr)));
  auto c = conn();
  // Stored encrypted, but not under the loaded key: the search fails on it.
  exec(c, "INSERT INTO segments (meeting_id, start_sec, end_sec, text, text_nonce) "
          "VALUES ('m1', 0, 1, 'Y2lwaGVydGV4dA==', 'bm9uY2Vub25jZQ==')");
  for (const char* query : {"見積もり", "予算"}) {
    auto failed = call("search", {{"query", query}});
    ASSERT_FALSE(failed) << query;
    EXPECT_TRUE(failed.error().text().starts_with("Search failed: cannot decrypt segments.text")) << failed.error();
  }
  // The shared connection still sees other writers and can write itself.
  exec(c, "UPDATE meetings SET title = '他の書き手' WHERE id = 'm1'");
  auto meeting = call("get_meeting", {{"meetingId", "m1"}});
  ASSERT_TRUE(meeting) << meeting.error();
  EXPECT_EQ(meeting->at("title"), "他の書き手");
  EXPECT_EQ(call("update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "自分の書き込み"}}),
            Reply(OrderedJson(nullptr)));
  EXPECT_EQ(scalar(c, "SELECT title FROM meetings WHERE id = 'm1'"), "自分の書き込み");
}

TEST_F(DispatchTest, PermanentDeletionRemovesTheRecordingAndAsksTheRegisteredCloud) {
  quil::testing::FakeHttpServer worker;
  worker.on("DELETE", "/object", quil::testing::FakeResponse{.status = 200, .body = "{}"});
  app_.manage_new<screen_recorder::VideoCloud>(screen_recorder::VideoCloud{
      .access_token = [] { return std::optional<std::string>("session-token"); }, .base_url = worker.url()});
  std::string audio = data_.audio_file("m2");
  auto c = conn();
  insert_meeting_row(c, {.id = "m2", .audio_path = audio, .r2_video_key = "videos/m2.mp4"});

  Answer answer = dispatch("permanently_delete_meetings", {{"meetingIds", {"m2"}}});
  EXPECT_TRUE(answer.from_task);
  EXPECT_EQ(answer.reply, std::optional<Reply>(OrderedJson(nullptr)));
  EXPECT_FALSE(quil::testing::present(audio));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM meetings WHERE id = 'm2'"), "0");
  auto requests = worker.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer session-token");
  EXPECT_EQ(json::parse(requests[0].body), json({{"meeting_id", "m2"}}));
}

TEST_F(DispatchTest, WithoutAKnownDataFolderNoFileIsTouched) {
  std::string audio = data_.audio_file("m2");
  auto c = conn();
  insert_meeting_row(c, {.id = "m2", .audio_path = audio});
  app_.paths().app_data.clear();
  EXPECT_EQ(call("permanently_delete_meetings", {{"meetingIds", {"m2"}}}), Reply(OrderedJson(nullptr)));
  EXPECT_TRUE(quil::testing::present(audio));
  EXPECT_EQ(call("importance_monthly_report", {{"month", "2025-03"}}),
            Reply(std::unexpected("Failed to resolve app data dir: application data folder is not known")));
}

// Store commands called one after another, none awaited: each sees what the
// calls before it did, as when they all ran on the main thread.
TEST_F(DispatchTest, CallsAnsweredAtOnceTakeEffectInCallOrder) {
  auto c = conn();
  exec(c, "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions) "
          "VALUES ('n1', 'm1', 'test', '古い要約', '[]', '[]', '[]')");
  struct Step {
    const char* cmd;
    json args;
  };
  const Step steps[] = {
      {"update_note_field", {{"meetingId", "m1"}, {"field", "summary"}, {"value", "新しい要約"}}},
      {"get_notes_for_meeting", {{"meetingId", "m1"}}},
      {"update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "改題"}}},
      {"get_meeting", {{"meetingId", "m1"}}},
      {"delete_meeting", {{"meetingId", "m1"}}},
      {"list_deleted_meetings", json::object()},
      {"restore_meetings", {{"meetingIds", {"m1"}}}},
      {"get_meetings", json::object()},
  };
  std::vector<std::promise<Reply>> answers(std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(app_.dispatch(steps[i].cmd, steps[i].args, [&answers, i](Reply r) { answers[i].set_value(std::move(r)); }));
  }
  app_.wait_idle();
  std::vector<Reply> got;
  for (auto& answer : answers) got.push_back(answer.get_future().get());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(got[i]) << steps[i].cmd << ": " << got[i].error();
  EXPECT_EQ(got[1]->at("summary"), OrderedJson::array({"新しい要約"}));
  EXPECT_EQ(got[3]->at("title"), "改題");
  ASSERT_EQ(got[5]->size(), 1u);
  EXPECT_EQ(got[5]->at(0).at("id"), "m1");
  ASSERT_EQ(got[7]->size(), 1u);
  EXPECT_EQ(got[7]->at(0).at("title"), "改題");
}

// A secret store that answers a write only once the test lets it, as the
// system's store does when it waits for its own time-out.
class SlowSecretStore : public pal::FakeSecretStore {
 public:
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view value) override {
    gate.pass();
    return FakeSecretStore::set(service, account, value);
  }
  quil::testing::Gate gate;
};

class SlowSecretStoreTest : public DispatchTest {
 protected:
  SlowSecretStoreTest() { secret_store_ = slow_; }
  void TearDown() override {
    slow_->gate.open();
    app_.wait_idle();
  }
  std::shared_ptr<SlowSecretStore> slow_ = std::make_shared<SlowSecretStore>();
};

TEST_F(SlowSecretStoreTest, AKeyBeingStoredHoldsUpNoStoreCallButKeepsTheAuditLogInCallOrder) {
  std::promise<Reply> stored, renamed, meetings, deleted, after;
  auto answer_to = [](std::promise<Reply>& p) { return [&p](Reply r) { p.set_value(std::move(r)); }; };
  app_.dispatch("set_api_key", {{"name", "openai_api_key"}, {"value", "sk-slow"}}, answer_to(stored));
  ASSERT_TRUE(slow_->gate.await_arrivals(1));
  app_.dispatch("update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "鍵の保存中"}}, answer_to(renamed));
  app_.dispatch("get_meetings", json::object(), answer_to(meetings));
  // Deleting writes an audit row, which must come after the key's; and the
  // read after it must see the deletion, so both wait.
  app_.dispatch("delete_meeting", {{"meetingId", "m1"}}, answer_to(deleted));
  app_.dispatch("get_meetings", json::object(), answer_to(after));

  // The store is written and read while the key is still being stored.
  auto read = meetings.get_future();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto listed = read.get();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).at("title"), "鍵の保存中");
  EXPECT_EQ(renamed.get_future().get(), Reply(OrderedJson(nullptr)));
  auto deletion = deleted.get_future();
  auto later = after.get_future();
  EXPECT_EQ(deletion.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  slow_->gate.open();
  EXPECT_EQ(stored.get_future().get(), Reply(OrderedJson(nullptr)));
  EXPECT_EQ(deletion.get(), Reply(OrderedJson(nullptr)));
  EXPECT_EQ(later.get(), Reply(OrderedJson::array()));
  app_.wait_idle();
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT group_concat(resource_type, ',') FROM (SELECT resource_type FROM audit_log ORDER BY id)"),
            "api_key,meeting");
  EXPECT_EQ(slow_->items().size(), 1u);
}

// Searches run on a connection of their own: a long store call does not hold
// them up, and a long search holds up no store call.
class SearchBesideTheStoreTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    auto c = conn();
    exec(c, "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
            "VALUES ('m1', 'A', 0, 1, '来期の予算を確認しました')");
  }
  static auto answer_to(std::promise<Reply>& p) {
    return [&p](Reply r) { p.set_value(std::move(r)); };
  }
};

TEST_F(SearchBesideTheStoreTest, ASearchAnswersWhileAnotherCallHoldsTheSharedConnection) {
  std::promise<Reply> searched;
  auto found = searched.get_future();
  std::future_status status{};
  {
    auto held = app_.try_state<db::DbState>()->lock();
    ASSERT_TRUE(held);
    app_.dispatch("search", {{"query", "予算"}}, answer_to(searched));
    status = found.wait_for(std::chrono::seconds(5));
  }
  app_.wait_idle();
  ASSERT_EQ(status, std::future_status::ready) << "the search waited for the shared connection";
  auto hits = found.get();
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(SearchBesideTheStoreTest, StoreCallsAnswerWhileASearchIsHeldOnItsConnection) {
  std::promise<Reply> searched, listed, renamed;
  auto found = searched.get_future();
  auto meetings = listed.get_future();
  auto rename = renamed.get_future();
  std::future_status read{}, written{}, search_before{};
  {
    // The search takes the field key from this state once it holds its
    // connection, so it stays there until the state is let go.
    auto keys = app_.try_state<security::EncryptionState>()->lock();
    ASSERT_TRUE(keys);
    app_.dispatch("search", {{"query", "予算"}}, answer_to(searched));
    app_.dispatch("get_meetings", json::object(), answer_to(listed));
    app_.dispatch("update_meeting_title_cmd", {{"meetingId", "m1"}, {"title", "検索中"}}, answer_to(renamed));
    read = meetings.wait_for(std::chrono::seconds(5));
    written = rename.wait_for(std::chrono::seconds(5));
    search_before = found.wait_for(std::chrono::seconds(0));
  }
  app_.wait_idle();
  ASSERT_EQ(read, std::future_status::ready) << "get_meetings waited for the search";
  ASSERT_EQ(written, std::future_status::ready) << "a title change waited for the search";
  EXPECT_EQ(search_before, std::future_status::timeout);
  auto list = meetings.get();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 1u);
  auto hits = found.get();
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(SearchBesideTheStoreTest, ASearchSeesWhatStoreCallsChangedSinceTheLastOne) {
  // Short texts go through the per-block filter, longer ones through the
  // index and its ranking: both are kept on the search connection.
  const std::vector<std::pair<std::string, std::string>> old_and_new = {
      {"予", "見"}, {"予算", "見積"}, {"予算を確認", "見積もりを確認"}};
  for (const auto& [before, after] : old_and_new) {
    auto hits = call("search", {{"query", before}});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), 1u) << before;
  }
  auto c = conn();
  const std::string id = scalar(c, "SELECT id FROM segments WHERE meeting_id = 'm1'");
  ASSERT_EQ(call("update_segment", {{"segmentId", std::stoll(id)}, {"newText", "来期の見積もりを確認しました"}}),
            Reply(OrderedJson(nullptr)));
  for (const auto& [before, after] : old_and_new) {
    auto gone = call("search", {{"query", before}});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->size(), 0u) << before;
    auto hits = call("search", {{"query", after}});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), 1u) << after;
  }
}

}  // namespace
}  // namespace quil::app::testing
