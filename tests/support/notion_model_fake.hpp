// A loopback stand-in for the Anthropic Messages API (POST /v1/messages) as
// the Notion document features ask it, answering like a model that reads
// what it is sent:
// - the structure scan's classification: each section by a word of its
//   title (進捗 progress, 決定 decision, 課題 issue, 計画 or 予定 plan, 指標 or
//   KPI metric, 要約 or 概要 summary, 参考 or 付録 appendix; others none);
// - the mapping of an instruction such as "決定事項は「決定ログ」に、課題は
//   「課題」の下に": each 「title」 it quotes goes to the offered section
//   (or database) of that title, for the kind of content named by the words
//   before it (the same words, and アクション or タスク for action_items).
// A test may script the next answers instead (a text, or a whole reply).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace quil::testing {

class NotionModelFake {
 public:
  static constexpr const char* kApiKey = "sk-ant-notion-test";

  NotionModelFake();
  NotionModelFake(const NotionModelFake&) = delete;
  NotionModelFake& operator=(const NotionModelFake&) = delete;

  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  // The next request is answered with this text as the model's reply, or
  // with this whole response (an error status, say).
  void reply_next(std::string text);
  void answer_next(FakeResponse answer);

  // The user messages received so far, in order.
  std::vector<std::string> user_messages() const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<FakeResponse> scripted;
  };
  FakeHttpServer server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quil::testing
