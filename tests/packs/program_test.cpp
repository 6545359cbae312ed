// The packs in the real program: `quil --headless` over a library of
// processed meetings, with a loopback Gemini as its only model. The sales
// and executive packs answer through the bridge, and the same calls again
// are answered from the cache without a model call.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;
namespace t = quil::testing;

std::string program_hours_ago(int hours) {
  return util::to_rfc3339_seconds(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::hours(hours)));
}

void seed_library(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  auto conn = app::open_store(data_dir);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(action_items::create_action_items_table(*conn));
  struct Seed {
    const char* id;
    const char* title;
    int hours;
    const char* summary;
  } seeds[] = {{"p1", "Acme 商談", 3, "Acme は来期予算で導入を検討。決裁は社長。"},
               {"p2", "採用定例", 5, "エンジニア採用の進捗を確認した。"},
               {"p3", "先月の会議", 24 * 20, "古い話題。"}};
  for (const Seed& s : seeds) {
    meetings::Meeting m{.id = s.id, .title = s.title, .date = program_hours_ago(s.hours), .duration_sec = 1800, .status = "ready"};
    ASSERT_TRUE(meetings::insert_meeting(*conn, m));
    meetings::MeetingNotes notes;
    notes.summary = s.summary;
    ASSERT_TRUE(meetings::store_notes(*conn, s.id, notes, "seed"));
  }
}

TEST(PacksInTheProgram, SalesAndExecutivePacksAnswerAndAreThenServedFromTheCache) {
  std::atomic<bool> prose = false;
  t::FakeHttpServer gemini;
  gemini.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", [&](const t::FakeRequest& request) {
    const json body = json::parse(request.body);
    const std::string system = body["system_instruction"]["parts"][0]["text"];
    std::string text = R"({"date":"2026-01-01","signals":[{"rank":1,"category":"REVENUE","headline":"Acme 導入検討","detail":"来期予算","source_meetings":["Acme 商談"],"recommended_owner":"営業"}]})";
    if (system.find("Intent Signal") != std::string::npos) {
      text = prose ? "以下のとおりです。\n[]" : R"(```json
[{"category":"BUDGET","quote":"来期予算で導入を検討","confidence":0.9}]
```)";
    }
    return t::FakeResponse{.body = t::gemini_reply(json::array({{{"text", text}}}))};
  });

  t::TempDir home;
  seed_library(home.path() / "data" / "com.quil.desktop");
  auto app = t::HeadlessApp::start(
      t::quil_binary(), {"--headless"},
      {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
       "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_RUNTIME_DIR=" + home.path().string(),
       "GEMINI_API_KEY=gm-test", "QUIL_GEMINI_BASE_URL=" + gemini.url()});
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(60));
  ASSERT_TRUE(url) << (*app)->output();
  auto invoke = [&](const std::string& cmd, const json& args) {
    auto reply = t::invoke_bridge(*url, cmd, args);
    return reply ? *reply : json{{"ok", false}, {"error", reply.error()}};
  };

  const json packs = invoke("pack_available_packs", json::object());
  EXPECT_EQ(packs["value"], json::parse(R"(["marketing","sales","hr","cs","executive","product","alliance","commerce"])"));
  EXPECT_EQ(invoke("pack_available_verticals", json::object())["value"], json::parse(R"(["anime-ip"])"));

  const json sales_args = {{"userId", "u1"}, {"action", {{"name", "extract_intent_signals"}, {"params", {{"meeting_id", "p1"}}}}}};
  const json brief_args = {{"userId", "u1"}, {"action", {{"name", "daily_brief"}, {"params", json::object()}}}, {"verticals", nullptr}};
  const json sales = invoke("pack_sales_execute", sales_args);
  ASSERT_EQ(sales["ok"], true) << sales.dump();
  EXPECT_EQ(sales["value"]["data"], json::parse(R"([{"category":"BUDGET","confidence":0.8999999761581421,"quote":"来期予算で導入を検討"}])"));
  EXPECT_EQ(sales["value"]["estimated_cost_jpy"], 1.0);
  EXPECT_EQ(sales["value"]["used_tier"], "Standard");
  EXPECT_EQ(sales["value"]["used_model"], "gemini-2.5-flash");
  const json brief = invoke("pack_executive_execute", brief_args);
  ASSERT_EQ(brief["ok"], true) << brief.dump();
  EXPECT_EQ(brief["value"]["data"]["meetings_analyzed"], 2);  // the month-old meeting is outside the day
  EXPECT_EQ(brief["value"]["estimated_cost_jpy"], 1.8);
  ASSERT_EQ(gemini.requests().size(), 2u);

  // Asked again: the same answers, and no model call.
  EXPECT_EQ(invoke("pack_sales_execute", sales_args), sales);
  EXPECT_EQ(invoke("pack_executive_execute", brief_args), brief);
  EXPECT_EQ(gemini.requests().size(), 2u);
  // Bypassing the cache asks again.
  json bypass = brief_args;
  bypass["bypassCache"] = true;
  ASSERT_EQ(invoke("pack_executive_execute", bypass)["ok"], true);
  EXPECT_EQ(gemini.requests().size(), 3u);

  // A reply the pack cannot read is an error, and it is not kept for a day.
  prose = true;
  const json other = {{"userId", "u1"}, {"action", {{"name", "extract_intent_signals"}, {"params", {{"meeting_id", "p2"}}}}}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const json refused = invoke("pack_sales_execute", other);
    ASSERT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("storage: parse intent signals: ")) << refused.dump();
    EXPECT_EQ(refused["kind"], "service_failed");
  }
  EXPECT_EQ(gemini.requests().size(), 5u);

  const json reserved = invoke("pack_cs_execute", {{"userId", "u1"}, {"action", {{"name", "predict_churn"}, {"params", json::object()}}}});
  EXPECT_EQ(reserved["error"], "predict_churn not yet implemented");
  const json no_action = invoke("pack_hr_execute", {{"userId", "u1"}});
  EXPECT_EQ(no_action["error"], "invalid args `action` for command `pack_hr_execute`: command pack_hr_execute missing required key action");
  (*app)->stop(SIGTERM);
}

}  // namespace
}  // namespace quil::packs::test
