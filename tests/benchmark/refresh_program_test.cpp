// The real program end to end, through its bridge: a timeline imported
// from a file whose links point at stand-ins of YouTube, Reddit and TikTok,
// its figures refreshed (one refused for quota), and the back-filled
// signals read back.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "benchmark_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using quil::testing::HeadlessApp;

constexpr const char* kProgramYouTubeKey = "program-yt-key-77";

class RefreshInTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.on("GET", "/yt/youtube/v3/videos", [](const FakeRequest& r) {
      if (r.param("id") == "spent") {
        return FakeResponse{.status = 403, .body = R"({"error":{"code":403,"errors":[{"reason":"quotaExceeded"}]}})"};
      }
      return FakeResponse{.body = R"({"items":[{"statistics":{"viewCount":"98765"}}]})"};
    });
    fake_.on("GET", "/rd/r/anime/comments/p1/frieren.json",
             FakeResponse{.body = R"([{"data":{"children":[{"data":{"score":321}}]}}])"});
    fake_.on("GET", "/tt/@fan/video/1",
             FakeResponse{.body = R"(<script id="__UNIVERSAL_DATA_FOR_REHYDRATION__" type="application/json">{"__DEFAULT_SCOPE__":)"
                                  R"({"webapp.video-detail":{"itemInfo":{"itemStruct":{"id":"1","author":{"uniqueId":"fan"},)"
                                  R"("stats":{"diggCount":55,"playCount":900}}}}}}</script>)",
                          .content_type = "text/html"});
    const std::string base = fake_.url();
    auto app = HeadlessApp::start(
        quil::testing::quil_binary(), {"--headless"},
        {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "XDG_RUNTIME_DIR=" + home_.path().string(),
         // The open dialog answers with the timeline file the test writes.
         "QUIL_HEADLESS_OPEN_PATHS=" + (home_.path() / "timeline.csv").string(),
         "ANTHROPIC_API_KEY=test-key", "QUIL_ANTHROPIC_BASE_URL=http://127.0.0.1:9",
         "QUIL_YOUTUBE_BASE_URL=" + base + "/yt", std::string("YOUTUBE_API_KEY=") + kProgramYouTubeKey,
         "QUIL_REDDIT_BASE_URL=" + base + "/rd", "QUIL_TIKTOK_BASE_URL=" + base + "/tt",
         fmt::format("QUIL_OUTBOUND_ALLOW_HOSTS=127.0.0.1:{}", fake_.port())});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    auto url = app_->wait_for_url(std::chrono::seconds(60));
    ASSERT_TRUE(url) << app_->output();
    url_ = *url;
  }
  void TearDown() override {
    if (app_) app_->stop(SIGTERM);
  }

  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = quil::testing::invoke_bridge(url_, cmd, args);
    EXPECT_TRUE(reply.has_value()) << cmd << ": " << (reply ? "" : reply.error());
    if (!reply) return nullptr;
    EXPECT_TRUE((*reply)["ok"].get<bool>()) << cmd << ": " << reply->dump();
    return (*reply)["value"];
  }

  FakeHttpServer fake_;
  quil::testing::TempDir home_;
  std::unique_ptr<HeadlessApp> app_;
  std::string url_;
};

TEST_F(RefreshInTheProgram, FiguresComeFromTheSourcesAndAQuotaRefusalIsAFailure) {
  const std::string base = fake_.url();
  const auto csv = home_.path() / "timeline.csv";
  std::ofstream(csv, std::ios::binary)
      << fixture::kCsvHeader
      << "2024-03-01,frieren_s1,pv,metric,PV,d,US,en,https://www.youtube.com/watch?v=pv1,1,views,10,,A1\n"
      << "2024-03-02,frieren_s1,pv,metric,PV 2,d,US,en,https://youtu.be/spent,1,views,20,,A1\n"
      << "2024-03-03,frieren_s1,reddit,reaction,Thread,d,US,en," << base << "/rd/r/anime/comments/p1/frieren/,0,,,,A1\n"
      << "2024-03-04,frieren_s1,tiktok,reaction,Clip,d,US,en," << base << "/tt/@fan/video/1,0,,,,A1\n"
      << "2024-03-05,frieren_s1,news,reaction,Article,d,US,en,https://news.example/a,0,,,,A1\n"
      << "2024-03-06,spy_family_s1,pv,metric,Other,d,US,en,https://www.youtube.com/watch?v=other,1,views,5,,B1\n";
  ASSERT_EQ(call("plugin:dialog|open", {{"options", nlohmann::json::object()}}), csv.string());
  ASSERT_EQ(call("import_benchmark_csv", {{"csvPath", csv.string()}})["inserted"], 6);

  const nlohmann::json report = call("refresh_event_metrics", {{"ipId", "frieren_s1"}});
  EXPECT_EQ(report["updated"], 3);
  EXPECT_EQ(report["skipped"], 1);
  EXPECT_EQ(report["failed"], 1);
  ASSERT_EQ(report["errors"].size(), 1u);
  const std::string line = report["errors"][0];
  EXPECT_TRUE(line.starts_with("id=2 (https://youtu.be/spent): YouTube API request failed: HTTP 403 Forbidden: ")) << line;
  EXPECT_EQ(report.dump().find(kProgramYouTubeKey), std::string::npos);

  const nlohmann::json events = call("list_benchmark_events", {{"ipId", "frieren_s1"}});
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["metric_type"], "youtube_views");
  EXPECT_EQ(events[0]["metric_value"], 98765.0);
  EXPECT_EQ(events[1]["metric_value"], 20.0);
  EXPECT_EQ(events[2]["metric_type"], "reddit_upvotes");
  EXPECT_EQ(events[2]["metric_value"], 321.0);
  EXPECT_EQ(events[3]["metric_type"], "tiktok_likes");
  EXPECT_EQ(events[3]["metric_value"], 55.0);
  EXPECT_EQ(call("list_benchmark_events", {{"ipId", "spy_family_s1"}})[0]["metric_value"], 5.0);
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.target.find(kProgramYouTubeKey), std::string::npos) << r.target;

  EXPECT_EQ(call("list_benchmark_sns_signals", {{"limit", 10}, {"topics", {"葬送のフリーレン"}}}), nlohmann::json::array());
}

}  // namespace
}  // namespace quil::benchmark
