// The marketing reports in the real program: `quil --headless` over a store
// holding Sentinel watches and the signals their crawls collected, with a
// loopback Gemini as its model. The weekly pulse and the sales-to-buzz
// correlation answer through the bridge as the pages call them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/store.hpp"
#include "db/db.hpp"
#include "sentinel/store.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;
namespace t = quil::testing;

std::string marketing_days_ago(double days) {
  return util::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::duration<double, std::ratio<86400>>(days)));
}

void seed_signals(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  auto conn = app::open_store(data_dir);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string db_path = (data_dir / "quil.db").string();
  int serial = 0;
  auto add = [&](const std::string& topic, const std::string& kind, int count, const std::string& captured_at) {
    auto watch = sentinel::add_watch(db_path, "u1", "anime-ip", topic, "topic");
    ASSERT_TRUE(watch) << watch.error().message();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(conn->execute("INSERT INTO sentinel_signals (user_id, watch_id, vertical, topic, signal_kind, title,"
                                " captured_at) VALUES ('u1', ?1, 'anime-ip', ?2, ?3, ?4, ?5)",
                                watch->id, topic, kind, "post " + std::to_string(serial++), captured_at));
    }
  };
  add("Frieren", "reddit-post", 6, marketing_days_ago(2));  // this week
  add("Frieren", "mal-forum", 2, marketing_days_ago(9));    // the week before
  // Weekly buzz since 2024-01-01 (a Monday), each on the Tuesday of its week.
  const int buzz[] = {1, 5, 2, 8, 3, 9, 4, 7};
  for (int w = 0; w < 8; ++w) {
    const auto day = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::days(7 * w);
    add("Dandadan", "mal-forum", buzz[w], util::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                  std::chrono::sys_time<std::chrono::seconds>(day))));
  }
}

TEST(MarketingInTheProgram, TheWeeklyPulseAndTheCorrelationAnswerThroughTheBridge) {
  t::FakeHttpServer gemini;
  auto answer = [&](const t::FakeRequest& request) {
    const std::string system = json::parse(request.body)["system_instruction"]["parts"][0]["text"];
    std::string text = R"({"summary":"1 週遅れで売上が動く","recommended_actions":["MAL で告知"],"markdown":"# 相関"})";
    if (system.find("pulse") != std::string::npos) {
      text = "```json\n" R"({"key_movers_summary":"Frieren が急伸","recommended_focus":["Frieren"],"markdown":"# 週次パルス"})" "\n```";
    }
    return t::FakeResponse{.body = t::gemini_reply(json::array({{{"text", text}}}))};
  };
  gemini.on("POST", "/v1beta/models/gemini-2.5-pro:generateContent", answer);
  gemini.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent", answer);

  t::TempDir home;
  seed_signals(home.path() / "data" / "com.quil.desktop");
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

  const json pulse = invoke("pack_marketing_execute",
                            {{"userId", "u1"}, {"action", {{"name", "weekly_pulse_report"}, {"params", json::object()}}}});
  ASSERT_EQ(pulse["ok"], true) << pulse.dump();
  const json& report = pulse["value"]["data"];
  EXPECT_EQ(report["watch_count"], 2);
  EXPECT_EQ(report["period_days"], 7);
  ASSERT_EQ(report["ip_pulses"].size(), 2u);
  const json frieren = report["ip_pulses"][0]["topic"] == "Frieren" ? report["ip_pulses"][0] : report["ip_pulses"][1];
  EXPECT_EQ(frieren["topic"], "Frieren");
  EXPECT_EQ(frieren["signal_count_this_week"], 6);
  EXPECT_EQ(frieren["signal_count_prev_week"], 2);
  EXPECT_EQ(frieren["change_pct"], 200.0);
  EXPECT_EQ(frieren["anomaly"], "spike");
  EXPECT_EQ(frieren["top_signal_kinds"], json::parse(R"([["reddit-post",6]])"));
  EXPECT_EQ(report["markdown"], "# 週次パルス");
  EXPECT_EQ(pulse["value"]["used_tier"], "Gold");
  EXPECT_EQ(pulse["value"]["estimated_cost_jpy"], 30.0);

  std::string csv = "date,sales\n";
  const int sales[] = {10, 100, 500, 200, 800, 300, 900, 400};  // one week behind the buzz
  for (int w = 0; w < 8; ++w) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::days(7 * w)};
    csv += std::to_string(static_cast<int>(ymd.year())) + "-" + std::to_string(static_cast<unsigned>(ymd.month())) + "-" +
           std::to_string(static_cast<unsigned>(ymd.day())) + "," + std::to_string(sales[w]) + "\n";
  }
  const json correlation = invoke(
      "pack_marketing_execute",
      {{"userId", "u1"},
       {"action", {{"name", "time_series_correlation"}, {"params", {{"target_ip", "Dandadan"}, {"sales_csv", csv}}}}}});
  ASSERT_EQ(correlation["ok"], true) << correlation.dump();
  const json& found = correlation["value"]["data"];
  EXPECT_EQ(found["data_points"], 8);
  EXPECT_EQ(found["buckets"][1], json::parse(R"({"sales_value":100.0,"signal_count":5,"week_start":"2024-01-08"})"));
  EXPECT_EQ(found["correlations_by_lag"].size(), 5u);
  EXPECT_EQ(found["best_lag"]["lag_weeks"], 1);
  EXPECT_EQ(found["best_lag"]["interpretation"], "strong");
  EXPECT_EQ(found["summary"], "1 週遅れで売上が動く");
  EXPECT_EQ(correlation["value"]["estimated_cost_jpy"], 30.0);

  const json short_csv = invoke(
      "pack_marketing_execute",
      {{"userId", "u1"},
       {"action", {{"name", "time_series_correlation"}, {"params", {{"target_ip", "Frieren"}, {"sales_csv", "2024-01-01,1"}}}}}});
  EXPECT_EQ(short_csv["ok"], false);
  EXPECT_EQ(short_csv["error"],
            "invalid params: 売上データが 1 件未満。 統計分析には 6 件以上必要 (CSV format: 'YYYY-MM-DD,value')");
  (*app)->stop(SIGTERM);
}

}  // namespace
}  // namespace quil::packs::test
