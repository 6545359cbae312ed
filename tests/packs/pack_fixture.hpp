// A store of processed meetings in a private folder and a loopback Gemini
// that answers every text request with the reply the test sets, for
// running the packs as the application does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "http/shared_clients.hpp"
#include "llm/gemini.hpp"
#include "llm/registry.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "packs/base.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::packs::test {

inline constexpr const char* kGeminiPath = "/v1beta/models/gemini-2.5-flash:generateContent";

// RFC 3339 text of now minus the given hours.
inline std::string hours_ago(int hours) {
  return util::to_rfc3339_seconds(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::hours(hours)));
}

class PackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::move(*conn);
    ASSERT_TRUE(action_items::create_action_items_table(conn_));  // notes bring their tasks, as in the app
    gemini_.on("POST", kGeminiPath, [this](const testing::FakeRequest&) {
      std::lock_guard lock(mutex_);
      return testing::FakeResponse{.body = testing::gemini_reply(nlohmann::json::array({{{"text", reply_}}}))};
    });
  }

  // A ready meeting with notes whose summary is given (none: no notes row).
  void add_meeting(const std::string& id, const std::string& title, const std::string& date,
                   std::optional<std::string> summary, std::optional<std::string> participants = std::nullopt) {
    meetings::Meeting m{.id = id, .title = title, .date = date, .duration_sec = 1800, .status = "ready",
                        .participants = std::move(participants)};
    auto inserted = meetings::insert_meeting(conn_, m);
    ASSERT_TRUE(inserted) << inserted.error().message();
    if (!summary) return;
    meetings::MeetingNotes notes;
    notes.summary = *summary;
    auto stored = meetings::store_notes(conn_, id, notes, "test");
    ASSERT_TRUE(stored) << stored.error();
  }

  void set_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  // The registry with the loopback Gemini as tier 0's only provider.
  std::shared_ptr<const llm::LlmRegistry> registry() {
    auto gemini = std::make_shared<llm::GeminiClient>("gm-test", "gemini-2.5-flash", gemini_.url(), http::client(30));
    auto made = llm::LlmRegistry::from_providers(nullptr, gemini);
    EXPECT_TRUE(made);
    return std::make_shared<const llm::LlmRegistry>(std::move(*made));
  }

  PackContext context() {
    PackContext c;
    c.user_id = "u1";
    c.llm = registry();
    c.db_path = db_path();
    c.data_dir = std::make_shared<const std::filesystem::path>(dir_.path());
    c.open_store = read_only_opener(db_path());
    return c;
  }

  std::filesystem::path db_path() const { return dir_.path() / "quil.db"; }

  // What the model was sent: the request bodies, in order.
  std::vector<nlohmann::json> model_requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : gemini_.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  static std::string user_text(const nlohmann::json& body) { return body["contents"][0]["parts"][0]["text"]; }
  static std::string system_text(const nlohmann::json& body) { return body["system_instruction"]["parts"][0]["text"]; }

  testing::TempDir dir_;
  db::Connection conn_;
  testing::FakeHttpServer gemini_;
  std::mutex mutex_;
  std::string reply_ = "[]";
};

}  // namespace quil::packs::test
