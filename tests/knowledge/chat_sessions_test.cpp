#include "knowledge/ask_commands.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "shell/core.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::exec;
using quil::testing::scalar;

class ChatSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    register_ask_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
  }
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    CallContext context(app_, name, args);
    try {
      return table_.find(name)->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  std::string value(std::string_view name, nlohmann::json args) {
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? reply->get<std::string>() : std::string();
  }
  OrderedJson list(nlohmann::json args = nlohmann::json::object()) {
    auto reply = call("chat_list_sessions", std::move(args));
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(OrderedJson());
  }
  OrderedJson messages(const std::string& session_id) {
    auto reply = call("chat_get_messages", {{"sessionId", session_id}});
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(OrderedJson());
  }
  db::Connection& conn() { return app_.try_state<db::DbState>()->lock().value().get(); }
  std::string count(std::string_view table) { return scalar(conn(), fmt::format("SELECT COUNT(*) FROM {}", table)); }

  quil::testing::TempDir dir_;
  shell::App app_;
  CommandTable table_;
};

TEST_F(ChatSessions, LibraryAndMeetingSessionsAreListedApartWithCamelCaseKeys) {
  std::string library = value("chat_create_session", nlohmann::json::object());
  std::string meeting = value("chat_create_session", {{"meetingId", "m1"}, {"title", "予算の件"}});
  EXPECT_EQ(library.size(), 36u);

  OrderedJson absent = list();
  EXPECT_EQ(list({{"meetingId", nullptr}}), absent);
  ASSERT_EQ(absent.size(), 1u);
  const OrderedJson& row = absent[0];
  EXPECT_EQ(row["id"], library);
  EXPECT_TRUE(row["meetingId"].is_null());
  EXPECT_TRUE(row["title"].is_null());
  EXPECT_EQ(row["createdAt"], row["updatedAt"]);
  std::vector<std::string> keys;
  for (auto& [key, _] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "meetingId", "title", "createdAt", "updatedAt"}));

  OrderedJson of_meeting = list({{"meetingId", "m1"}});
  ASSERT_EQ(of_meeting.size(), 1u);
  EXPECT_EQ(of_meeting[0]["id"], meeting);
  EXPECT_EQ(of_meeting[0]["title"], "予算の件");
  EXPECT_TRUE(list({{"meetingId", "m2"}}).empty());
}

TEST_F(ChatSessions, SavingAMessageMovesItsSessionToTheTop) {
  std::string older = value("chat_create_session", {{"title", "古い"}});
  std::string newer = value("chat_create_session", {{"title", "新しい"}});
  EXPECT_EQ(list()[0]["id"], newer);

  value("chat_save_message", {{"sessionId", older}, {"role", "user"}, {"content", "質問"}});
  OrderedJson sessions = list();
  EXPECT_EQ(sessions[0]["id"], older);
  EXPECT_EQ(sessions[0]["updatedAt"], messages(older)[0]["createdAt"]);
  EXPECT_NE(sessions[0]["updatedAt"], sessions[0]["createdAt"]);
}

TEST_F(ChatSessions, AMessageForAMissingSessionIsRefusedAndNothingIsStored) {
  auto reply = call("chat_save_message", {{"sessionId", "no-such-session"}, {"role", "user"}, {"content", "x"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("chat_save_message INSERT: ")) << reply.error();
  EXPECT_NE(reply.error().text().find("FOREIGN KEY constraint failed"), std::string::npos) << reply.error().text();
  EXPECT_EQ(reply.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(count("chat_messages"), "0");
}

TEST_F(ChatSessions, CitationsAreReadBackOnlyWhenStoredAsAList) {
  std::string session = value("chat_create_session", nlohmann::json::object());
  const nlohmann::json citation = {{"meeting_id", "m1"}, {"title", "定例"}, {"date", nullptr}, {"time_offset_sec", 12.5}};
  struct Case {
    nlohmann::json citations;
    bool sent;  // false: the argument is left out
    std::optional<nlohmann::json> read_back;
  } cases[] = {
      {nlohmann::json::array({citation}), true, nlohmann::json::array({citation})},
      {nlohmann::json::array(), true, nlohmann::json::array()},
      {nullptr, true, std::nullopt},
      {nullptr, false, std::nullopt},
  };
  for (const Case& c : cases) {
    nlohmann::json args = {{"sessionId", session}, {"role", "assistant"}, {"content", "答え"}};
    if (c.sent) args["citations"] = c.citations;
    value("chat_save_message", args);
  }
  // Stored text that is not a list, or not JSON at all.
  exec(conn(), "INSERT INTO chat_messages (id, session_id, role, content, citations_json, created_at) VALUES "
               "('x1', '" + session + "', 'assistant', 'a', '{}', '9999-01-01T00:00:00+00:00'), "
               "('x2', '" + session + "', 'assistant', 'b', 'not json', '9999-01-02T00:00:00+00:00')");
  OrderedJson got = messages(session);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].read_back) {
      EXPECT_EQ(nlohmann::json::parse(got[i]["citations"].dump()), *cases[i].read_back) << i;
    } else {
      EXPECT_FALSE(got[i].contains("citations")) << i;
    }
  }
  EXPECT_FALSE(got[4].contains("citations"));
  EXPECT_FALSE(got[5].contains("citations"));
}

TEST_F(ChatSessions, AConversationOfFiftyTurnsIsKeptInOrderAndReloaded) {
  std::string session = value("chat_create_session", {{"title", "長い会話"}});
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) {
    const bool user = i % 2 == 0;
    nlohmann::json args = {{"sessionId", session}, {"role", user ? "user" : "assistant"},
                           {"content", fmt::format("{} {}：「引用」? \"q\"", user ? "質問" : "回答", i)}};
    if (!user) args["citations"] = {{{"meeting_id", fmt::format("m{}", i)}, {"title", "定例"}, {"date", nullptr},
                                     {"time_offset_sec", i * 1.5}}};
    std::string id = value("chat_save_message", args);
    args["id"] = id;
    expected.push_back(args);
  }
  // A fresh start of the program: the store reopened, the commands anew.
  shell::App restarted;
  restarted.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
  nlohmann::json args = {{"sessionId", session}};
  CallContext context(restarted, "chat_get_messages", args);
  auto reply = table_.find("chat_get_messages")->handler(context);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 50u);
  std::set<std::string> stamps;
  for (size_t i = 0; i < 50; ++i) {
    const OrderedJson& got = (*reply)[i];
    EXPECT_EQ(got["id"], expected[i]["id"]) << i;
    EXPECT_EQ(got["role"], expected[i]["role"]) << i;
    EXPECT_EQ(got["content"], expected[i]["content"]) << i;
    EXPECT_EQ(got.contains("citations"), expected[i].contains("citations")) << i;
    if (got.contains("citations")) {
      EXPECT_EQ(nlohmann::json::parse(got["citations"].dump()), expected[i]["citations"]) << i;
    }
    stamps.insert(got["createdAt"].get<std::string>());
  }
  EXPECT_EQ(stamps.size(), 50u);
}

TEST_F(ChatSessions, DeletingRemovesTheSessionWithItsMessagesAndUnknownIdsAreNoError) {
  std::string kept = value("chat_create_session", nlohmann::json::object());
  std::string gone = value("chat_create_session", nlohmann::json::object());
  for (const std::string& s : {kept, gone}) value("chat_save_message", {{"sessionId", s}, {"role", "user"}, {"content", "x"}});

  auto deleted = call("chat_delete_session", {{"sessionId", gone}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(count("chat_sessions"), "1");
  EXPECT_EQ(scalar(conn(), "SELECT session_id FROM chat_messages"), kept);
  auto again = call("chat_delete_session", {{"sessionId", gone}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->is_null());
}

TEST_F(ChatSessions, EveryCommandRefusesAStoreWithoutAFileOrWithABrokenLockAsStorage) {
  shell::App memory;
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn);
  memory.manage_new<db::DbState>(std::move(*conn));
  const std::pair<std::string_view, nlohmann::json> calls[] = {
      {"chat_create_session", nlohmann::json::object()},
      {"chat_save_message", {{"sessionId", "s"}, {"role", "user"}, {"content", "x"}}},
      {"chat_list_sessions", nlohmann::json::object()},
      {"chat_get_messages", {{"sessionId", "s"}}},
      {"chat_delete_session", {{"sessionId", "s"}}},
  };
  for (const auto& [name, args] : calls) {
    CallContext context(memory, name, args);
    auto reply = table_.find(name)->handler(context);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error().text(), "DB has no file path (in-memory?)") << name;
    EXPECT_EQ(reply.error().kind, ErrorKind::Storage) << name;
  }
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  for (const auto& [name, args] : calls) {
    auto reply = call(name, args);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error().kind, ErrorKind::Storage) << name << ": " << reply.error();
  }
}

}  // namespace
}  // namespace quil::knowledge
