// The real program end to end, through its bridge: the start-up import of
// the default file, an import through the command, the review and the
// dry-run clean-up, the health score with its history, and the executive
// one-pager exported into the Downloads folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchmark_fixture.hpp"
#include "support/eventually.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::HeadlessApp;
using quil::testing::invoke_bridge;

std::string program_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class BenchmarkInTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(downloads());
    // The default file waits in Downloads before the program starts.
    std::ofstream(downloads() / "quil_benchmark_phase2_all.csv", std::ios::binary)
        << fixture::kCsvHeader
        << "2024-03-01,frieren_s1,pv_release,action,Startup PV,d,US,en,https://start.example/1,1,,,,S1\n";
    auto app = HeadlessApp::start(
        quil::testing::quil_binary(), {"--headless"},
        {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "XDG_RUNTIME_DIR=" + home_.path().string(),
         // The open dialog answers with the timeline file the test writes.
         "QUIL_HEADLESS_OPEN_PATHS=" + (home_.path() / "timeline.csv").string(),
         // A model key makes the runtime these commands take; nothing here calls the model.
         "ANTHROPIC_API_KEY=test-key", "QUIL_ANTHROPIC_BASE_URL=http://127.0.0.1:9"});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    auto url = app_->wait_for_url(std::chrono::seconds(60));
    ASSERT_TRUE(url) << app_->output();
    url_ = *url;
  }
  void TearDown() override {
    if (app_) app_->stop(SIGTERM);
  }

  std::filesystem::path downloads() const { return home_.path() / "Downloads"; }

  // The command's value; fails the test on a rejection.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = invoke_bridge(url_, cmd, args);
    EXPECT_TRUE(reply.has_value()) << cmd << ": " << (reply ? "" : reply.error());
    if (!reply) return nullptr;
    EXPECT_TRUE((*reply)["ok"].get<bool>()) << cmd << ": " << reply->dump();
    return (*reply)["value"];
  }
  nlohmann::json refusal(const std::string& cmd, const nlohmann::json& args) {
    auto reply = invoke_bridge(url_, cmd, args);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return nullptr;
    EXPECT_FALSE((*reply)["ok"].get<bool>()) << cmd << ": " << reply->dump();
    return *reply;
  }

  quil::testing::TempDir home_;
  std::unique_ptr<HeadlessApp> app_;
  std::string url_;
};

TEST_F(BenchmarkInTheProgram, ImportReviewCleanUpAndTheOnePagerInDownloads) {
  // The start-up import stored the default file's one event.
  ASSERT_TRUE(quil::testing::eventually([&] { return call("benchmark_event_count") == 1; }, std::chrono::seconds(10)));

  const auto csv = home_.path() / "timeline.csv";
  std::ofstream(csv, std::ios::binary)
      << "\xEF\xBB\xBF" << fixture::kCsvHeader
      << "2024-03-01,frieren_s1,pv_release,action,\"PV, 第2弾\",\"二行の\n説明\",US,en,https://a.example/1,TRUE,,,,A1\n"
      << "2024-03-15,frieren_s1,views,metric,PV views,d,US,en,https://a.example/2,0,views,120000,+20%,A1\n"
      << "2024-03-16,frieren_s1,reddit,reaction,Thread,d,US,en,https://a.example/3,0,,,,A1\n"
      << "2024-03-17,nobody_s1,reddit,reaction,Stranger,d,US,en,https://a.example/4,0,,,,A1\n"
      << "2024-03-18,frieren_s1,reddit\n";
  // A path typed by hand is refused; the one the open dialog returned is read.
  const nlohmann::json typed = refusal("import_benchmark_csv", {{"csvPath", csv.string()}});
  EXPECT_EQ(typed["kind"], "not_permitted") << typed.dump();
  EXPECT_EQ(call("benchmark_event_count"), 1);
  ASSERT_EQ(call("plugin:dialog|open", {{"options", {{"title", "CSV"}}}}), csv.string());
  const nlohmann::json report = call("import_benchmark_csv", {{"csvPath", csv.string()}});
  EXPECT_EQ(report["total"], 5);
  EXPECT_EQ(report["inserted"], 3);
  EXPECT_EQ(report["skipped"], 0);
  ASSERT_EQ(report["errors"].size(), 2u);
  EXPECT_TRUE(report["errors"][0].get<std::string>().starts_with("5 行目: ip_id が正しくありません"));
  EXPECT_EQ(report["errors"][1], "6 行目: CSV として読み取れません: 値が 3 個あります（見出し行は 14 列です）");
  EXPECT_EQ(call("import_benchmark_csv", {{"csvPath", csv.string()}})["skipped"], 3);
  EXPECT_EQ(call("benchmark_event_count"), 4);

  const nlohmann::json metrics = call("list_benchmark_events", {{"ipId", "frieren_s1"}, {"layer", "metric"}});
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["metric_value"].dump(), "120000.0");
  const nlohmann::json first = call("list_benchmark_events", {{"toDate", "2024-03-01"}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["title"], "PV, 第2弾");
  EXPECT_EQ(first[1]["description"], "二行の\n説明");

  const nlohmann::json pending = call("list_unvalidated_events", {{"ipId", "frieren_s1"}});
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_TRUE(call("record_event_validation", {{"eventId", pending[1]["id"]}, {"status", "valid"}}).is_null());
  call("record_event_validation", {{"eventId", pending[2]["id"]}, {"status", "mismatch"}, {"note", "数字が違う"}});
  call("record_event_validation", {{"eventId", pending[3]["id"]}, {"status", "unreachable"}});
  EXPECT_EQ(call("list_unvalidated_events").size(), 1u);
  const nlohmann::json refused = refusal("record_event_validation", {{"eventId", 1}, {"status", "Valid"}});
  EXPECT_EQ(refused["error"], R"(invalid status (allowed: ["valid", "partial", "mismatch", "unreachable"]): Valid)");

  // The dry run is the default; it counts and keeps everything.
  EXPECT_EQ(call("delete_unverifiable_events", {{"statusIn", {"mismatch", "unreachable", "valid"}}}), 2);
  EXPECT_EQ(call("benchmark_event_count"), 4);
  EXPECT_EQ(call("delete_unverifiable_events", {{"statusIn", {"mismatch"}}, {"dryRun", false}}), 1);
  EXPECT_EQ(call("benchmark_event_count"), 3);
  EXPECT_EQ(refusal("delete_unverifiable_events", {{"statusIn", {"valid"}}})["error"],
            R"(status_in contains no allowed values (allowed: ["mismatch", "unreachable", "partial"]))");

  // The health score records the title's figures; the history shows them.
  nlohmann::json inputs = {{"mal_members", nullptr}, {"reddit_subs", 19000}, {"has_official_x", true},
                           {"has_official_instagram", false}, {"has_official_tiktok", false},
                           {"has_official_youtube", false}, {"has_reddit_ama", false}, {"cr_store_skus", 3},
                           {"funko_pop_count", 0}, {"has_apparel", false}, {"has_global_ec", false},
                           {"benchmark_ratio", 0.35}, {"threads_last_30d", 3}, {"language_count", 2}};
  const nlohmann::json score = call("compute_ip_health", {{"userId", "u1"}, {"ipId", "kaze_no_tabibito"}, {"inputs", inputs}});
  EXPECT_EQ(score, nlohmann::json::parse(
                       R"({"total":null,"recognition":6,"presence":5,"commerce":2,"heat":6,"urgency":"critical","weakest_category":"commerce"})"));
  const nlohmann::json history = call("ip_metrics_diff", {{"userId", "u1"}, {"ipId", "kaze_no_tabibito"}, {"days", 7}});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["metric_name"], "reddit_subs");
  inputs["language_count"] = 300;
  const nlohmann::json wide = refusal("compute_ip_health", {{"inputs", inputs}});
  EXPECT_NE(wide["error"].get<std::string>().find("invalid value: integer `300`, expected u8"), std::string::npos) << wide;

  // The one-pager, saved into Downloads twice without overwriting.
  const nlohmann::json exported = call("generate_executive_export",
                                       {{"req", {{"ip_ids", nlohmann::json::array()}, {"period_days", 30},
                                                 {"reader", "executive"}, {"format", "markdown"}}}});
  const std::string markdown = exported["content"];
  EXPECT_TRUE(markdown.starts_with("## 今週の承認事項(1件)\n")) << markdown;
  const std::string path = call("save_export_text", {{"filename", "executive.md"}, {"content", markdown}});
  EXPECT_EQ(path, (downloads() / "executive.md").string());
  EXPECT_EQ(program_read(path), markdown);
  const std::string again = call("save_export_binary", {{"filename", "executive.md"}, {"content", {239, 187, 191}}});
  EXPECT_EQ(again, (downloads() / "executive (2).md").string());
  EXPECT_EQ(program_read(again), "\xEF\xBB\xBF");
  EXPECT_EQ(program_read(path), markdown);
  const nlohmann::json outside = refusal("save_export_text", {{"filename", "../escape.md"}, {"content", "x"}});
  EXPECT_EQ(outside["error"], "invalid filename: ../escape.md");
  EXPECT_EQ(outside["kind"], "invalid_input");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "escape.md"));
  EXPECT_FALSE(refusal("save_export_binary", {{"filename", "x.bin"}, {"content", {256}}})["ok"].get<bool>());
}

}  // namespace
}  // namespace quil::benchmark
