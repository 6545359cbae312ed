// Keys and start-up: the real program through its bridge, started without
// any language-model key. The analyst tools that only need the store work at
// once; a call that needs a model says which key is missing; a Gemini key
// saved through the key-saving command serves without a restart (a loopback
// Gemini stand-in).
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/headless_app.hpp"
#include "support/meeting_rows.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

using nlohmann::json;
using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using quil::testing::HeadlessApp;

constexpr const char* kEmbedPath = "/v1beta/models/gemini-embedding-001:embedContent";
constexpr const char* kGeminiMissing = "Gemini の API キーが設定されていません。設定 > API キー で登録してください。";
constexpr const char* kAnthropicMissing = "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。";

class KeysAfterStart : public ::testing::Test {
 protected:
  void SetUp() override {
    gemini_.on("POST", kEmbedPath, FakeResponse{.body = quil::testing::gemini_embedding(768)});
    data_ = home_.path() / "data" / "com.quil.desktop";
    std::filesystem::create_directories(data_);
  }
  void TearDown() override {
    if (app_) app_->stop(SIGTERM);
  }

  // A finished meeting with notes, stored before the program starts.
  void seed_meeting() {
    auto conn = app::open_store(data_);
    ASSERT_TRUE(conn) << conn.error().message();
    (void)action_items::create_action_items_table(*conn);
    quil::testing::insert_meeting_row(*conn, {.id = "m-budget", .title = "予算会議", .date = "2026-12-01T10:00:00+00:00"});
    auto saved = meetings::store_notes(*conn, "m-budget", meetings::MeetingNotes{.summary = "来期の予算を承認した"}, "test");
    ASSERT_TRUE(saved) << saved.error();
  }

  void start() {
    auto app = HeadlessApp::start(
        quil::testing::quil_binary(), {"--headless"},
        {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "XDG_RUNTIME_DIR=" + home_.path().string(),
         "QUIL_GEMINI_BASE_URL=" + gemini_.url(),
         // The open dialog's answer: the import reads only a file it chose.
         "QUIL_HEADLESS_OPEN_PATHS=" + (home_.path() / "timeline.csv").string()});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    auto url = app_->wait_for_url(std::chrono::seconds(60));
    ASSERT_TRUE(url) << app_->output();
    url_ = *url;
  }

  json reply(const std::string& cmd, const json& args) {
    auto answer = quil::testing::invoke_bridge(url_, cmd, args);
    EXPECT_TRUE(answer.has_value()) << cmd << ": " << (answer ? "" : answer.error());
    return answer ? *answer : json::object();
  }
  json call(const std::string& cmd, const json& args = json::object()) {
    json answer = reply(cmd, args);
    EXPECT_TRUE(answer.value("ok", false)) << cmd << ": " << answer.dump();
    return answer.value("value", json());
  }

  size_t embed_requests() const {
    size_t n = 0;
    for (const FakeRequest& r : gemini_.requests()) n += r.path == kEmbedPath ? 1 : 0;
    return n;
  }

  FakeHttpServer gemini_;
  quil::testing::TempDir home_;
  std::filesystem::path data_;
  std::unique_ptr<HeadlessApp> app_;
  std::string url_;
};

TEST_F(KeysAfterStart, StoreOnlyToolsWorkWithoutAModelKeyAndModelCallsNameTheirKey) {
  start();
  // The Sentinel's watches and triage.
  const json watch = call("sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "鍵なしの作品"}});
  EXPECT_EQ(watch.value("topic", ""), "鍵なしの作品");
  const json watches = call("sentinel_list_watches", {{"userId", "local"}});
  ASSERT_EQ(watches.size(), 1u) << watches.dump();
  EXPECT_EQ(watches[0]["topic"], "鍵なしの作品");
  EXPECT_TRUE(call("sentinel_classified_signals", {{"userId", "local"}}).contains("critical"));

  // The benchmark import.
  const auto csv = home_.path() / "timeline.csv";
  std::ofstream(csv, std::ios::binary)
      << "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,"
         "metric_value,metric_change,related_action_id\n"
      << "2024-03-01,frieren_s1,pv,metric,PV,d,US,en,https://www.youtube.com/watch?v=pv1,1,views,10,,A1\n";
  ASSERT_EQ(call("plugin:dialog|open", {{"options", {{"title", "CSV"}}}}), csv.string());
  EXPECT_EQ(call("import_benchmark_csv", {{"csvPath", csv.string()}})["inserted"], 1);
  EXPECT_EQ(call("benchmark_event_count"), 1);

  // The IP health score.
  const json inputs = {{"mal_members", 140000}, {"reddit_subs", 19000}, {"has_official_x", true},
                       {"has_official_instagram", false}, {"has_official_tiktok", false},
                       {"has_official_youtube", false}, {"has_reddit_ama", false}, {"cr_store_skus", 0},
                       {"funko_pop_count", 0}, {"has_apparel", false}, {"has_global_ec", false},
                       {"benchmark_ratio", 0.5}, {"threads_last_30d", 0}, {"language_count", 1}};
  const json score = call("compute_ip_health", {{"userId", "local"}, {"ipId", "frieren_s1"}, {"inputs", inputs}});
  EXPECT_TRUE(score.contains("total")) << score.dump();

  // What needs a model is refused as not configured, naming its key.
  struct ModelCall {
    const char* cmd;
    json args;
    const char* error;
  };
  const ModelCall calls[] = {
      {"rag_hybrid_search", {{"query", "予算"}}, kGeminiMissing},
      {"generate_summaries_llm", {{"ipId", "frieren_s1"}}, kAnthropicMissing},
  };
  for (const ModelCall& m : calls) {
    const json refused = reply(m.cmd, m.args);
    EXPECT_EQ(refused.value("ok", true), false) << m.cmd;
    EXPECT_EQ(refused.value("kind", ""), "not_configured") << m.cmd << ": " << refused.dump();
    EXPECT_EQ(refused.value("error", ""), m.error) << m.cmd;
  }
  EXPECT_TRUE(gemini_.requests().empty());
}

TEST_F(KeysAfterStart, AGeminiKeySavedAfterStartEmbedsTheMeetingsWithoutARestart) {
  seed_meeting();
  start();
  EXPECT_EQ(reply("rag_hybrid_search", {{"query", "予算"}}).value("kind", ""), "not_configured");
  EXPECT_EQ(embed_requests(), 0u);

  call("set_api_key", {{"name", "gemini_api_key"}, {"value", "saved-after-start"}});
  // The back-fill that had nothing to embed with starts now (after its
  // warm-up) and embeds the stored meeting with the saved key.
  ASSERT_TRUE(quil::testing::eventually([&] { return embed_requests() >= 1; }, std::chrono::seconds(90),
                                        std::chrono::milliseconds(50)))
      << app_->output();
  const FakeRequest first = gemini_.requests().front();
  EXPECT_EQ(first.header("x-goog-api-key"), "saved-after-start");
  EXPECT_NE(json::parse(first.body).dump().find("来期の予算を承認した"), std::string::npos) << first.body;

  // The search embeds the question with it too, and finds the meeting.
  ASSERT_TRUE(quil::testing::eventually(
      [&] {
        json hits = reply("rag_hybrid_search", {{"query", "予算"}});
        return hits.value("ok", false) && !hits["value"].empty() && hits["value"][0]["meeting_id"] == "m-budget";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace quil::app
