#include "support/notion_model_fake.hpp"

#include <utility>
#include <vector>

#include "support/fake_llm_services.hpp"

namespace quil::testing {
namespace {

struct NotionModelWord {
  const char* word;
  const char* key;
};

// Looked for in this order, so タスク wins over a plan word in one phrase.
constexpr NotionModelWord kNotionModelWords[] = {
    {"アクション", "action_items"}, {"タスク", "action_items"}, {"進捗", "progress"}, {"決定", "decision"},
    {"課題", "issue"},             {"計画", "plan"},           {"予定", "plan"},     {"指標", "metric"},
    {"KPI", "metric"},             {"要約", "summary"},        {"概要", "summary"},  {"参考", "appendix"},
    {"付録", "appendix"}};

std::string notion_model_kind(const std::string& text, bool mapping) {
  for (const auto& w : kNotionModelWords) {
    if (!mapping && std::string(w.key) == "action_items") continue;
    if (mapping && std::string(w.key) == "appendix") continue;
    if (text.find(w.word) != std::string::npos) return w.key;
  }
  return "";
}

std::string notion_model_user_text(const nlohmann::json& body) {
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) return "";
  const nlohmann::json& content = body["messages"][0]["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& block : content) text += block.value("text", "");
  }
  return text;
}

nlohmann::json notion_model_classify(const nlohmann::json& input) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : input.value("sections", nlohmann::json::array())) {
    const std::string kind = notion_model_kind(s.value("title", ""), false);
    if (!kind.empty()) out.push_back({{"id", s.value("id", "")}, {"category", kind}});
  }
  return {{"sections", std::move(out)}};
}

nlohmann::json notion_model_map(const nlohmann::json& input) {
  const std::string instruction = input.value("instruction", "");
  nlohmann::json rules = nlohmann::json::array();
  constexpr std::string_view kOpen = "「";
  constexpr std::string_view kClose = "」";
  size_t from = 0;
  for (;;) {
    const size_t open = instruction.find(kOpen, from);
    if (open == std::string::npos) break;
    const size_t close = instruction.find(kClose, open);
    if (close == std::string::npos) break;
    const std::string words = instruction.substr(from, open - from);
    const std::string title = instruction.substr(open + kOpen.size(), close - open - kOpen.size());
    from = close + kClose.size();
    const std::string kind = notion_model_kind(words, true);
    if (kind.empty()) continue;
    for (const char* list : {"sections", "databases"}) {
      for (const auto& offered : input.value(list, nlohmann::json::array())) {
        if (offered.value("title", "") != title) continue;
        rules.push_back({{"source_type", kind},
                         {"dest_kind", std::string(list) == "sections" ? "section" : "database"},
                         {"dest_id", offered.value("id", "")},
                         {"reason", "指示で「" + title + "」が指定されたため"}});
      }
    }
  }
  return {{"rules", std::move(rules)}};
}

}  // namespace

NotionModelFake::NotionModelFake() {
  server_.on("POST", "/v1/messages", [state = state_](const FakeRequest& r) {
    if (r.header("x-api-key") != kApiKey) {
      return FakeResponse{.status = 401, .body = anthropic_error("invalid x-api-key")};
    }
    {
      std::lock_guard lock(state->mutex);
      if (!state->scripted.empty()) {
        FakeResponse answer = state->scripted.front();
        state->scripted.pop_front();
        return answer;
      }
    }
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return FakeResponse{.status = 400, .body = anthropic_error("invalid JSON body")};
    const std::string system = body.value("system", "");
    const auto input = nlohmann::json::parse(notion_model_user_text(body), nullptr, false);
    nlohmann::json answer;
    if (system.find("semantic_category を 1 つ割り当て") != std::string::npos && !input.is_discarded()) {
      answer = notion_model_classify(input);
    } else if (system.find("canonical source") != std::string::npos && !input.is_discarded()) {
      answer = notion_model_map(input);
    } else {
      return FakeResponse{.body = anthropic_text_reply("すみません、分かりません。")};
    }
    return FakeResponse{.body = anthropic_text_reply("```json\n" + answer.dump() + "\n```")};
  });
}

void NotionModelFake::reply_next(std::string text) {
  answer_next(FakeResponse{.body = anthropic_text_reply(text)});
}

void NotionModelFake::answer_next(FakeResponse answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back(std::move(answer));
}

std::vector<std::string> NotionModelFake::user_messages() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_discarded()) out.push_back(notion_model_user_text(body));
  }
  return out;
}

}  // namespace quil::testing
