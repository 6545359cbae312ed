// Shared set-up of the insight suites: a real store in a temporary folder,
// meetings with notes and transcript lines written into it, and the two
// language-model services as loopback fakes whose reply is chosen by a
// fragment of the request's system text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/store.hpp"
#include "db/db.hpp"
#include "http/client.hpp"
#include "http/shared_clients.hpp"
#include "insights/generation.hpp"
#include "insights/rules.hpp"
#include "llm/gemini.hpp"
#include "llm/sonnet.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/meeting_rows.hpp"
#include "support/temp_dir.hpp"

namespace quil::insights::test {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

inline constexpr const char* kNonce = "NONCEnonce12";

// The system text of a request to either service.
inline std::string system_text_of(const FakeRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return {};
  if (body.contains("system")) return body["system"].get<std::string>();
  if (body.contains("system_instruction")) return body["system_instruction"]["parts"][0]["text"].get<std::string>();
  return {};
}

// The user text of a request to either service.
inline std::string user_text_of(const FakeRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return {};
  if (body.contains("messages")) return body["messages"][0]["content"].get<std::string>();
  if (body.contains("contents")) return body["contents"][0]["parts"][0]["text"].get<std::string>();
  return {};
}

// A language-model service whose answers are scripted per fragment of the
// system text: the first script whose fragment occurs answers; none: 500.
class ScriptedModel {
 public:
  using Reply = std::function<FakeResponse()>;

  explicit ScriptedModel(std::string path) : path_(std::move(path)) {
    server_.on("POST", path_, [this](const FakeRequest& request) {
      std::string system = system_text_of(request);
      std::lock_guard lock(mutex_);
      for (const auto& [fragment, reply] : scripts_) {
        if (system.find(fragment) != std::string::npos) return reply();
      }
      return FakeResponse{.status = 500, .body = "{}"};
    });
  }

  void when(std::string fragment, Reply reply) {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(std::move(fragment), std::move(reply));
  }

  // Forgets every script.
  void clear() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
  }

  std::vector<FakeRequest> requests() const { return server_.requests(); }
  std::string url() const { return server_.url(); }

 private:
  std::string path_;
  FakeHttpServer server_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Reply>> scripts_;
};

inline ScriptedModel::Reply anthropic_says(std::string text) {
  return [text] { return FakeResponse{.body = testing::anthropic_text_reply(text)}; };
}
inline ScriptedModel::Reply gemini_says(std::string text) {
  return [text] { return FakeResponse{.body = testing::gemini_reply(nlohmann::json::array({{{"text", text}}}))}; };
}
inline ScriptedModel::Reply status(int code) {
  return [code] { return FakeResponse{.status = code, .body = testing::anthropic_error("busy")}; };
}

class InsightStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }

  // A meeting with a notes summary (none: no notes row) and its type.
  void add_meeting(const std::string& id, const std::string& title, std::optional<std::string> summary,
                   const std::string& meeting_type = "generic", std::optional<std::string> deleted_at = {}) {
    testing::insert_meeting_row(conn_, {.id = id, .title = title, .date = "2026-12-01T10:00:00+00:00",
                                        .deleted_at = deleted_at});
    ASSERT_TRUE(conn_.execute("UPDATE meetings SET meeting_type = ?1 WHERE id = ?2", meeting_type, id));
    if (summary) {
      ASSERT_TRUE(conn_.execute("INSERT INTO notes (id, meeting_id, summary) VALUES (?1, ?2, ?3)", "n-" + id, id,
                                *summary));
    }
  }

  // A transcript line; answers its id.
  int64_t add_segment(const std::string& meeting_id, std::optional<std::string> speaker, double start,
                      const std::string& text) {
    EXPECT_TRUE(conn_.execute("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)",
                              meeting_id, speaker, start, start + 1.0, text));
    return conn_.last_insert_rowid();
  }

  // Only the given rules, all enabled unless said otherwise.
  void only_rules(const std::vector<AutomationRule>& rules) {
    ASSERT_TRUE(conn_.execute("DELETE FROM automation_rules"));
    for (const AutomationRule& rule : rules) ASSERT_TRUE(upsert_rule(conn_, rule));
  }

  struct ResultRow {
    std::string rule_id;
    std::string items_json;
    std::string records_json;
  };
  std::vector<ResultRow> results_of(const std::string& meeting_id) {
    std::vector<ResultRow> rows;
    auto stmt = conn_.prepare(
        "SELECT automation_rule_id, items_json, records_json FROM insight_results WHERE meeting_id = ?1 "
        "ORDER BY automation_rule_id");
    stmt->bind(1, meeting_id);
    while (*stmt->step()) rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
    return rows;
  }

  testing::TempDir dir_;
  db::Connection conn_;
};

// A store plus both model services as fakes.
class InsightRunTest : public InsightStoreTest {
 protected:
  InsightModels models(bool with_anthropic = true, bool with_gemini = true) {
    InsightModels out;
    if (with_anthropic) {
      auto client = std::make_shared<const llm::SonnetClient>(llm::AnthropicDirect{"test-key"}, "claude-sonnet-4-6",
                                                              anthropic_.url(), http::client(30), http::client(30));
      out.providers.push_back(client);
      out.sonnet_json = [client](std::string_view system, std::string_view user) {
        return client->complete_json(system, user);
      };
    }
    if (with_gemini) {
      auto client =
          std::make_shared<const llm::GeminiClient>("test-key", "gemini-2.5-flash", gemini_.url(), http::client(30));
      out.providers.push_back(client);
      out.gemini = client;
    }
    return out;
  }

  std::expected<size_t, CommandError> run(const std::string& meeting_id, bool with_anthropic = true,
                                          bool with_gemini = true) {
    InsightRun run{[this]() -> std::expected<db::Connection, std::string> {
                     auto conn = app::open_store(dir_.path());
                     if (!conn) return std::unexpected(conn.error().message());
                     return std::move(*conn);
                   },
                   [=, this] { return models(with_anthropic, with_gemini); }, [] { return std::string(kNonce); }};
    return generate_insights_for_meeting(run, meeting_id);
  }

  ScriptedModel anthropic_{"/v1/messages"};
  ScriptedModel gemini_{"/v1beta/models/gemini-2.5-flash:generateContent"};
};

}  // namespace quil::insights::test
