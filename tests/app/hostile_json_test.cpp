// JSON nested far deeper than the program accepts, arriving each way it can:
// as a page call's arguments through the bridge, and as stored text that
// later edits read back. The real program answers, stays up and goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "db/db.hpp"
#include "support/headless_app.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace quil::app {
namespace {

using quil::testing::HeadlessApp;

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileJson : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_dir());
    auto conn = quil::testing::open_store(data_dir());
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "予算会議"});
    quil::testing::exec(conn,
                  "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions) "
                  "VALUES ('n1', 'm1', 'test', '要約', '[]', '[]', '[]')");
    // 300,000 levels: printing or copying such a value recursively
    // overflows any thread's stack.
    const std::string deep = nested_arrays(300'000);
    ASSERT_TRUE(conn.execute("UPDATE notes SET fields_updated_at = ?1 WHERE meeting_id = 'm1'", deep));
    ASSERT_TRUE(conn.execute(
        "INSERT INTO sync_queue (id, table_name, operation, data) VALUES ('notes:m1', 'notes', 'update', ?1)", deep));
  }

  std::filesystem::path data_dir() const { return home_.path() / "data" / "com.quil.desktop"; }
  std::vector<std::string> environment() const {
    return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_.path() / "data").string(),
            "QUIL_DEVICE_SYNC=1"};
  }

  quil::testing::TempDir home_;
};

nlohmann::json edit_summary(const std::string& url, const std::string& text) {
  auto reply =
      quil::testing::invoke_bridge(url, "update_note_field", {{"meetingId", "m1"}, {"field", "summary"}, {"value", text}});
  return reply ? *reply : nlohmann::json(reply.error());
}

TEST_F(HostileJson, DeepDocumentsAreRefusedClearlyAndTheProgramGoesOn) {
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, environment());
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(10));
  ASSERT_TRUE(url) << (*app)->output();
  const nlohmann::json ok_null = {{"ok", true}, {"value", nullptr}};

  {
    SCOPED_TRACE("page call arguments: options 130,000 deep, a 260 KB body");
    std::string body = R"({"cmd":"plugin:dialog|open","args":{"options":)" + nested_arrays(130'000) + "}}";
    auto reply = quil::testing::invoke_bridge_body(*url, std::move(body));
    if (reply) {
      EXPECT_EQ(reply->value("ok", true), false) << *reply;
      EXPECT_NE(reply->value("error", "").find("nested deeper than 128 levels"), std::string::npos) << *reply;
    } else {
      EXPECT_EQ(reply.error(), "HTTP 413");  // a bridge may refuse a body this large outright
    }
  }
  {
    SCOPED_TRACE("stored notes.fields_updated_at and stored sync row, 300,000 deep");
    EXPECT_EQ(edit_summary(*url, "一回目"), ok_null);
    EXPECT_EQ(edit_summary(*url, "二回目"), ok_null);
  }
  auto meetings = quil::testing::invoke_bridge(*url, "get_meetings", nlohmann::json::object());
  ASSERT_TRUE(meetings) << meetings.error();
  EXPECT_EQ(meetings->value("ok", false), true) << *meetings;

  int status = (*app)->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << (*app)->output();

  // The edits replaced the unreadable stored values with sound ones.
  auto conn = quil::testing::open_store(data_dir());
  auto stamps = util::parse_json(quil::testing::scalar(conn, "SELECT fields_updated_at FROM notes WHERE meeting_id = 'm1'"));
  ASSERT_TRUE(stamps) << stamps.error();
  EXPECT_TRUE(stamps->contains("summary")) << *stamps;
  auto queued = util::parse_json(quil::testing::scalar(conn, "SELECT data FROM sync_queue WHERE id = 'notes:m1'"));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->value("summary", ""), "二回目") << *queued;
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT summary FROM notes WHERE meeting_id = 'm1'"), "二回目");
  std::string output = (*app)->output();
  EXPECT_NE(output.find("fields_updated_at of m1 unreadable, starting afresh: JSON nested deeper than 128 levels"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("queued change unreadable, the new one replaces it: JSON nested deeper than 128 levels"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace quil::app
